// The station list as the scan sees it: rows of seven texts. The main window's
// list implements it, so the scan fills the list without knowing the widget.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr int StationListColumns = 7;
using StationRow = std::array<std::string, StationListColumns>;

class StationListSink {
  public:
    virtual ~StationListSink() = default;
    virtual void DeleteAllRows() = 0;
    virtual void AddRow(const StationRow& row) = 0;
    virtual void DeleteRow(int position) = 0;
    virtual void InsertRow(int position, const StationRow& row) = 0;
};

// For callers with no list to show rows in (the command-line tool).
class DiscardedStationList : public StationListSink {
  public:
    void DeleteAllRows() override {}
    void AddRow(const StationRow&) override {}
    void DeleteRow(int) override {}
    void InsertRow(int, const StationRow&) override {}
};

// Keeps the rows in memory, for callers that show them later or not at all.
class CollectedStationList : public StationListSink {
  public:
    void DeleteAllRows() override { rows.clear(); }
    void AddRow(const StationRow& row) override { rows.push_back(row); }
    void DeleteRow(int position) override { rows.erase(rows.begin() + position); }
    void InsertRow(int position, const StationRow& row) override {
        rows.insert(rows.begin() + position, row);
    }
    std::vector<StationRow> rows;
};

} // namespace kestrel
