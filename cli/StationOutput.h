// What kestrelctl prints of a station, as JSON and as lines for a terminal:
// the station's texts in them are its bytes, so JSON gets their UTF-8 form
// and the lines show their control characters as escapes (PrintedText.h).
#pragma once

#include "cli/Scan.h"
#include "platform/StationList.h"
#include "station/AccessControl.h"
#include "station/StationRecords.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kestrel::cli {

// A scan's row as `scan --json` lists it; number counts from 1.
nlohmann::json ScanRowJson(const ScannedRow& row, int number);
// The scan's table: the captions, and a line of cells (the window's row
// texts) without its line end.
StationRow ScanTableCaptions();
std::string ScanTableLine(const StationRow& cells);

// The station `show` reads.
struct ShownStation {
    std::string station; // its address as kestrelctl writes it
    bool serial = false;
    std::string adapter; // "" for the serial station
    FirmwareInfo info{};
    StationConfig config{};
    std::string access; // the access status line
};
nlohmann::json ShowJson(const ShownStation& shown);
// Its lines, each with its line end.
std::string ShowText(const ShownStation& shown);

// `acl list`: the mode and the entries.
nlohmann::json AccessListJson(AccessMode mode, const TAccessTable& table);
std::string AccessListText(AccessMode mode, const TAccessTable& table);

} // namespace kestrel::cli
