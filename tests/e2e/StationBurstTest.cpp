// A site of many stations behind one adapter: every answer of a burst is
// taken, answers lost for want of room are reported, never passed over in
// silence, and every station is read as its own. The stations are kestrel-sim's,
// answering at once without any pause between them.
#include "tests/e2e/CtlProcess.h"
#include "tests/e2e/SimStations.h"

#include "link/PacketChannel.h"
#include "platform/AdapterList.h"
#include "station/Discovery.h"
#include "station/EveryStationScan.h"
#include "station/ScanEngine.h"
#include "station/SharedState.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::test {
namespace {

using nlohmann::json;

#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

std::string Mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02-00-00-08-%02X-%02X", (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

// count stations on the adapter, station n with ESSID "s<n>" and a channel of its own.
std::vector<std::string> Site(const std::string& adapter, int count) {
    std::vector<std::string> stations;
    for (int n = 1; n <= count; ++n)
        stations.push_back("name=s" + std::to_string(n) + ",link=" + StationSide(adapter) +
                           ",mac=" + Mac(n) + ",essid=s" + std::to_string(n) +
                           ",channel=" + std::to_string(1 + n % 13));
    return stations;
}

class Report : public AdapterScanReport {
  public:
    void Found(int count) override { found = count; }
    int Taken() override { return 0; }
    void Station(const FoundStation& station) override {
        addresses.insert(StationAddressText(station.identity.StationAddress()));
    }
    void Lost(uint32_t answers) override { lost = answers; }

    int found = -1;
    std::set<std::string> addresses;
    uint32_t lost = 0;
};

// The process-wide channel that a worker of the scan sets up.
struct ChannelOfAWorker {
    ChannelOfAWorker() { PacketChannel = new TPacketChannel(); }
    ~ChannelOfAWorker() {
        ClosePacketChannel();
        delete PacketChannel;
        PacketChannel = nullptr;
    }
};

TEST(StationBurst, a_thousand_answers_at_once_are_all_listed_twice_in_a_row) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kb0"}, .stations = Site("kb0", 1000)});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ChannelOfAWorker channel;
    for (int scan = 1; scan <= 2; ++scan) {
        SCOPED_TRACE("discovery " + std::to_string(scan));
        Report report;
        DiscoverEveryStationOnAdapter("kb0", report);
        EXPECT_EQ(report.found, 1000);
        EXPECT_EQ(report.addresses.size(), 1000u);
        EXPECT_EQ(report.lost, 0u);
    }
}

TEST(StationBurst, an_adapter_lists_its_first_4096_stations_and_no_more) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kb3"}, .stations = Site("kb3", 4100)});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ChannelOfAWorker channel;
    Report report;
    DiscoverEveryStationOnAdapter("kb3", report);
    EXPECT_EQ(report.found, 4096);
    EXPECT_EQ(report.addresses.size(), 4096u);
    EXPECT_EQ(report.lost, 0u);
}

// Room for a few frames (the test option): a burst of answers overflows it
// every time.
constexpr const char* SmallRoom = "4096";

TEST(StationBurst, answers_lost_for_want_of_room_are_reported) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kb1"}, .stations = Site("kb1", 1000)});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ::setenv("KESTREL_RECEIVE_ROOM", SmallRoom, 1);
    ChannelOfAWorker channel;
    Report report;
    DiscoverEveryStationOnAdapter("kb1", report);
    ::unsetenv("KESTREL_RECEIVE_ROOM");
    // Asking again may bring every station in after all (a slower build
    // drains the room between answers); a short list is never left unsaid.
    EXPECT_LE(report.addresses.size(), 1000u);
    if (report.addresses.size() < 1000u)
        EXPECT_GT(report.lost, 0u) << report.addresses.size() << " stations listed";
    EXPECT_EQ(report.found, static_cast<int>(report.addresses.size()));
}

// The scan of every station hears of the loss from its adapter's worker.
TEST(StationBurst, the_scan_of_every_station_tells_the_answers_its_adapter_lost) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kb2"}, .stations = Site("kb2", 1000)});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ::setenv("KESTREL_RECEIVE_ROOM", SmallRoom, 1);
    AdapterList = {"kb2"};
    const EveryStationScan scan = ScanEveryStation(false, false);
    ::unsetenv("KESTREL_RECEIVE_ROOM");
    ASSERT_EQ(scan.adapters.size(), 1u);
    // As above: a slower build may hear every station after all.
    if (scan.stations.size() < 1000u)
        EXPECT_GT(scan.adapters[0].answersLost, 0) << scan.stations.size() << " stations listed";
    EXPECT_FALSE(scan.adapters[0].stationLimitReached);
    EXPECT_FALSE(scan.stations.empty());
}

// Whatever a small room loses, kestrelctl either lists every station (it
// asked again) or says that answers were lost and fails: never a short list
// in silence.
TEST(StationBurst, a_scan_lists_every_station_or_says_that_answers_were_lost) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kb4"}, .stations = Site("kb4", 300)});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ScratchDir scratch;
    const CtlRun run = RunCtl(scratch, "--no-serial --adapter kb4 --json scan",
                              std::string("KESTREL_RECEIVE_ROOM=") + SmallRoom);
    const json rows = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << run.out;
    const bool told =
        run.err.find("kestrelctl: kb4: ") != std::string::npos &&
        run.err.find(" answers to discovery were lost for want of room, even when "
                     "asked again; stations may be missing from the list") != std::string::npos;
    if (run.status == 0)
        EXPECT_EQ(rows.size(), 300u) << run.err;
    else
        EXPECT_TRUE(run.status == 9 && told) << run.status << "\n" << run.err;
}

// The commands each station heard, in the order heard.
std::map<std::string, std::vector<std::string>> CommandsHeard(const SimStations& sim) {
    std::map<std::string, std::vector<std::string>> heard;
    for (const std::string& line : sim.LogLines()) {
        std::istringstream words(line);
        std::string time, station, link, direction, event;
        words >> time >> station >> link >> direction >> event;
        if (direction != "rx" || event != "command") continue;
        std::string command;
        std::getline(words, command);
        heard[station].push_back(command.substr(command.find_first_not_of(' ')));
    }
    return heard;
}

TEST(StationBurst, every_station_of_a_site_is_read_as_its_own) {
    SKIP_WITHOUT_NAMESPACE();
    for (const int count : {1, 300, 1000}) {
        SCOPED_TRACE(std::to_string(count) + " stations");
        SimStations sim({.adapters = {"kr0"}, .stations = Site("kr0", count)});
        std::string why;
        ASSERT_TRUE(sim.Ready(&why)) << why;
        ScratchDir scratch;
        const CtlRun run = RunCtl(scratch, "--no-serial --adapter kr0 --json scan");
        ASSERT_EQ(run.status, 0) << run.err;
        const json rows = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(rows.is_array()) << run.out;
        EXPECT_EQ(rows.size(), static_cast<size_t>(count));
        std::set<std::string> listed;
        for (const json& row : rows) {
            const std::string address = row.value("station", "");
            const int n = std::stoi(address.substr(12, 2), nullptr, 16) * 256 +
                          std::stoi(address.substr(15, 2), nullptr, 16);
            listed.insert(address);
            EXPECT_EQ(row.value("essid", ""), "s" + std::to_string(n)) << row.dump();
            EXPECT_EQ(row.value("channel", -1), 1 + n % 13) << row.dump();
            EXPECT_TRUE(row["unanswered"].empty()) << row.dump();
        }
        EXPECT_EQ(listed.size(), static_cast<size_t>(count));
        // One conversation with each station: its five queries once, in order.
        const std::vector<std::string> fiveQueries = {"\"ATn\\r\\n\"", "\"ATi\\r\\n\"",
                                                      "\"ATESSID\\r\\n\"", "\"AT#c\\r\\n\"",
                                                      "\"ATdomain\\r\\n\""};
        const auto heard = CommandsHeard(sim);
        EXPECT_EQ(heard.size(), static_cast<size_t>(count));
        for (const auto& [station, commands] : heard)
            EXPECT_EQ(commands, fiveQueries) << station;
    }
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    if (const auto worker = kestrel::RunScanWorkerIfAsked(argc, argv)) return *worker;
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
