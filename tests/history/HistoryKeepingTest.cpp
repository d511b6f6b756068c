// Which stations a metrics run records: a host answering under new
// addresses cannot grow the history without bound. The runs are driven
// through the stations' memory and the real history, with synthetic
// stations in place of a simulated site.
#include "fleet/HistoryKeeping.h"
#include "history/History.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;
using kestrel::fleet::HistoryKeepingInput;
using kestrel::fleet::RememberedAfterRun;
using kestrel::fleet::RememberedStation;
using kestrel::fleet::StationsWorthKeeping;
using kestrel::history::History;
using kestrel::history::Learnt;
using kestrel::history::StationRecord;

namespace {

std::string Address(unsigned n) {
    char text[18];
    std::snprintf(text, sizeof text, "02-00-%02X-%02X-%02X-%02X", (n >> 24) & 255, (n >> 16) & 255,
                  (n >> 8) & 255, n & 255);
    return text;
}

class HistoryKeepingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-history-keeping-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        std::string why;
        history = History::Open(root + "/history", why);
        ASSERT_TRUE(history) << why;
    }
    void TearDown() override { fs::remove_all(root); }

    // One metrics run that found these addresses on ka0: what it records,
    // then what it remembers. The stations recorded by this run.
    std::set<std::string> Run(const std::vector<unsigned>& found,
                              const std::set<std::string>& desired = {}) {
        HistoryKeepingInput input;
        for (const unsigned n : found)
            input.found.push_back({Address(n), "ka0", 0, {}});
        input.earlier = memory;
        input.desired = desired;
        input.held = history->HeldStations();
        const std::set<std::string> keep = StationsWorthKeeping(input);
        std::vector<StationRecord> records;
        for (const std::string& station : keep)
            records.push_back({station, {{"type", "ap"}, {"channel", 1}}});
        int commits = 0;
        std::string why;
        EXPECT_TRUE(history->Record(records, {Learnt::Read, "metrics", "m"}, commits, why)) << why;
        now += 300;
        memory = RememberedAfterRun(memory, input.found, now, 7 * 24 * 3600);
        return keep;
    }
    size_t StationFiles() {
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(root + "/history"))
            files += entry.path().extension() == ".json";
        return files;
    }

    std::string root;
    std::unique_ptr<History> history;
    std::vector<RememberedStation> memory;
    int64_t now = 1765684800;
};

// 5,500 addresses over five runs: each new every run, or each answering two
// runs in a row (so remembered, and worth keeping by that alone).
TEST_F(HistoryKeepingTest, FreshAddressesOverFiveRunsLeaveAtMostAsManyStationFilesAsTheMemory) {
    const struct {
        const char* name;
        unsigned repeated; // addresses of the run before answering again
        size_t files;      // the memory's 4,096 reached in the fifth run
    } cases[] = {{"new every run", 0, 0}, {"each answering twice", 1100, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        memory.clear();
        unsigned next = 0;
        for (int run = 0; run < 5; ++run) {
            std::vector<unsigned> found;
            for (unsigned k = 0; k < c.repeated && next >= c.repeated; ++k)
                found.push_back(next - c.repeated + k);
            for (unsigned k = 0; k < 1100; ++k)
                found.push_back(next++);
            Run(found);
        }
        EXPECT_EQ(next, 5500u);
        EXPECT_EQ(StationFiles(), c.files);
        EXPECT_EQ(history->HeldStations().size(), StationFiles());
    }
}

// A station is kept from the first run for the desired state's, from its
// second for any other; one the history holds is kept even when no memory
// remembers it (a state file removed).
TEST_F(HistoryKeepingTest, DesiredAtOnceRememberedAtTheSecondRunHeldAlways) {
    const std::string named = Address(1), other = Address(2);
    EXPECT_EQ(Run({1, 2}, {named}), std::set<std::string>{named});
    EXPECT_EQ(Run({1, 2}), (std::set<std::string>{named, other}));
    memory.clear();
    EXPECT_EQ(Run({1, 2, 3}), (std::set<std::string>{named, other}));
}

// When a run last recorded is kept with the remembered stations; a time that
// cannot be is not known.
TEST(HistoryRecordMemory, TheLastRecordTimeIsKeptAndOneThatCannotBeIsUnknown) {
    const std::vector<RememberedStation> stations = {{Address(1), "ka0", 1765684800, {}}};
    const int64_t now = 1765684900;
    const struct {
        std::string text;
        int64_t known;
    } cases[] = {
        {kestrel::fleet::RememberedStationsText(stations, 1765684700), 1765684700},
        {kestrel::fleet::RememberedStationsText(stations), 0},
        {R"({"version": 2, "stations": [], "history_recorded": -5})", 0},
        {R"({"version": 2, "stations": [], "history_recorded": 99999999999999999999})", 0},
        {R"({"version": 2, "stations": [], "history_recorded": 1865684900})", 0},
        {R"({"version": 2, "stations": [], "history_recorded": "1765684700"})", 0},
    };
    for (const auto& c : cases) {
        std::vector<RememberedStation> read;
        std::string note, why;
        int64_t recorded = -1;
        EXPECT_TRUE(kestrel::fleet::RememberedStationsOfText(c.text, "state.json", now, read, note,
                                                             why, &recorded))
            << why;
        EXPECT_EQ(recorded, c.known) << c.text;
    }
}

} // namespace
