// The scan as the user sees its result: the station list's rows and the table
// behind them, with the program's own serial component and packet channel
// talking to kestrel-sim over a pseudo-terminal and veth pairs.
#include "tests/e2e/ScanProgram.h"
#include "tests/e2e/SimStations.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/AdapterList.h"
#include "platform/MessageBox.h"
#include "station/Discovery.h"
#include "station/ScanEngine.h"
#include "station/SharedState.h"
#include "station/StationTable.h"
#include "station/TableFullNote.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::test {
namespace {

MacAddress Mac(uint8_t fifth, uint8_t last) {
    return {0x02, 0x00, 0x00, 0x00, fifth, last};
}

std::string MacText(uint8_t fifth, uint8_t last) {
    char text[18];
    std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", fifth, last);
    return text;
}

#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

TEST(Scan, lists_the_serial_station_then_each_adapters_stations_in_answer_order) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(
        {.adapters = {"ke0", "ke1"},
         .serial = true,
         .stations = {
             "name=ser,link=serial,type=2,essid=bench,channel=3,domain=FCC,"
             "manufacturer=Serial Works",
             "name=ap1,link=ke0s,mac=" + MacText(0, 1) +
                 ",type=3,essid=north,channel=11,domain=ETSI",
             "name=ap2,link=ke0s+ke1s,mac=" + MacText(0, 2) +
                 ",type=1,essid=south,channel=1,domain=MKK",
             // Discovery answers come from the MAC; commands are taken only there.
             "name=rep,link=ke1s,mac=" + MacText(0, 3) + ",addr=" + MacText(0, 0x99) +
                 ",commands-at=mac,type=4,essid=relay,channel=6,domain=IC",
             "name=mute,link=ke1s,mac=" + MacText(0, 4) + ",commands-at=none,manufacturer=Quiet Co",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    ProgramSide program;
    ASSERT_EQ(AdapterList, (std::vector<std::string>{"ke0", "ke1"}));
    ASSERT_NE(BaudIndex, -1);

    RecordedList list;
    list.rows.push_back({"left", "from", "before"});
    const auto outcomes = ScanStations(list);

    const std::vector<StationRow> expected = {
        {"01 02 01 06 03 03 ", "RS232", "Ad-Hoc", "3", "Serial Works", "bench", "FCC"},
        {"02 00 00 00 00 01 ", "Ethernet", "AP", "11", "Nimbus Radio", "north", "ETSI"},
        {"02 00 00 00 00 02 ", "Ethernet", "Infrastructure", "1", "Nimbus Radio", "south", "MKK"},
        {"02 00 00 00 00 02 ", "Ethernet", "Infrastructure", "1", "Nimbus Radio", "south", "MKK"},
        // Shown with the address it announced, though it is now addressed at its MAC.
        {"02 00 00 00 00 99 ", "Ethernet", "Repeater", "6", "Nimbus Radio", "relay", "IC"},
        {"02 00 00 00 00 04 ", "Ethernet", "  ", "0", "Quiet Co", "", "FCC"},
    };
    EXPECT_EQ(list.rows, expected);

    EXPECT_EQ(StationTable.StationCount, 6);
    EXPECT_EQ(StationTable.CurrentStation, 6);
    const std::vector<int32_t> links(StationTable.linkIndexes.begin(),
                                     StationTable.linkIndexes.begin() + 6);
    EXPECT_EQ(links, (std::vector<int32_t>{-1, 0, 0, 1, 1, 1}));
    EXPECT_EQ(StationTable.identities[4].StationAddress(), Mac(0, 3));
    EXPECT_EQ(StationTable.configs[4].networkType, NetworkTypeRepeater);
    EXPECT_EQ(StationTable.configs[5].networkType, NetworkTypeUnknown);
    // One pair of discovery rounds per adapter, and no frame on the serial line's behalf.
    EXPECT_EQ(sim.CountLines({" ap2 ke0s rx identity-request "}), 2);
    EXPECT_EQ(sim.CountLines({" ap2 ke1s rx identity-request "}), 2);
    EXPECT_EQ(sim.CountLines({" rep ke1s tx answer "}), 5);
    // Every station listed: nothing to say under the list.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].tableFull);
    EXPECT_FALSE(outcomes[1].tableFull);
    EXPECT_EQ(TableFullNote(AdapterList, outcomes), "");
}

TEST(Scan, fills_fifteen_rows_then_adds_one_station_per_adapter) {
    SKIP_WITHOUT_NAMESPACE();
    SimSetup setup{.adapters = {"kf0", "kf1", "kf2"}, .serial = false, .stations = {}};
    const auto addStations = [&](const char* link, int first, int count) {
        for (int n = first; n < first + count; ++n)
            setup.stations.push_back("name=s" + std::to_string(n) + ",link=" + link +
                                     ",mac=" + MacText(1, static_cast<uint8_t>(n)) + ",essid=e" +
                                     std::to_string(n));
    };
    addStations("kf0s", 1, 14);
    addStations("kf1s", 15, 5);
    addStations("kf2s", 20, 2);
    SimStations sim(setup);
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    ProgramSide program;

    RecordedList list;
    const auto outcomes = ScanStations(list);

    ASSERT_EQ(StationTable.StationCount, 16);
    ASSERT_EQ(list.rows.size(), 16u);
    for (int row = 0; row < 14; ++row) {
        EXPECT_EQ(list.rows[row][5], "e" + std::to_string(row + 1)) << "row " << row;
        EXPECT_EQ(StationTable.linkIndexes[row], 0) << "row " << row;
    }
    // The first station to answer on each later adapter, and only it.
    EXPECT_EQ(list.rows[14][5], "e15");
    EXPECT_EQ(StationTable.linkIndexes[14], 1);
    EXPECT_EQ(list.rows[15][5], "e20");
    EXPECT_EQ(StationTable.linkIndexes[15], 2);
    // The stations left out were never asked anything.
    for (const char* name : {" s16 ", " s17 ", " s18 ", " s19 ", " s21 "})
        EXPECT_EQ(sim.CountLines({name, " rx command "}), 0) << name;
    // kf0's 14 all listed; the later adapters found more than they could list.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_FALSE(outcomes[0].tableFull);
    EXPECT_TRUE(outcomes[1].tableFull);
    EXPECT_TRUE(outcomes[2].tableFull);
    EXPECT_EQ(TableFullNote(AdapterList, outcomes),
              "The list is full: more stations may have answered on kf1 and kf2. "
              "kestrelctl scan lists every one.");
}

TEST(Scan, stops_at_thirty_rows_and_asks_nothing_of_adapters_met_with_the_table_full) {
    SKIP_WITHOUT_NAMESPACE();
    // 15 stations on the first adapter, two on each of the next 15 (one row
    // each), then two adapters met with the table full.
    SimSetup setup{.serial = false};
    int station = 0;
    const auto addStations = [&](const std::string& adapter, int count) {
        for (int n = 0; n < count; ++n, ++station)
            setup.stations.push_back("name=t" + std::to_string(station) + ",link=" + adapter +
                                     "s,mac=" + MacText(5, static_cast<uint8_t>(station)) +
                                     ",essid=e" + std::to_string(station));
    };
    for (int a = 0; a < 18; ++a) {
        char name[8];
        std::snprintf(name, sizeof name, "kt%02d", a);
        setup.adapters.push_back(name);
        addStations(name, a == 0 ? 15 : 2);
    }
    SimStations sim(setup);
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    ProgramSide program;
    ASSERT_EQ(AdapterList.size(), 18u);

    RecordedList list;
    const auto outcomes = ScanStations(list);

    ASSERT_EQ(StationTable.StationCount, 30);
    ASSERT_EQ(list.rows.size(), 30u);
    for (int row = 15; row < 30; ++row) {
        const int adapter = row - 14;
        EXPECT_EQ(StationTable.linkIndexes[row], adapter) << "row " << row;
        // The first of the adapter's two stations to answer.
        const std::string essid = list.rows[row][5];
        EXPECT_TRUE(essid == "e" + std::to_string(15 + 2 * (adapter - 1)) ||
                    essid == "e" + std::to_string(16 + 2 * (adapter - 1)))
            << "row " << row << ": " << essid;
    }
    // Only the listed stations were asked for their configuration.
    EXPECT_EQ(sim.CountLines({" rx command \"ATn\\r\\n\""}), 30);
    for (const char* name : {" t45 ", " t46 ", " t47 ", " t48 "})
        EXPECT_EQ(sim.CountLines({name, " rx command "}), 0) << name;
    // kt00's discovery stopped at its 15, so a sixteenth would never have been
    // heard; each later adapter found more than it could list, and the last
    // two met the table full.
    ASSERT_EQ(outcomes.size(), 18u);
    for (size_t a = 0; a < outcomes.size(); ++a)
        EXPECT_TRUE(outcomes[a].tableFull) << AdapterList[a];
}

TEST(DiscoveryCapacity, keeps_the_table_within_fifteen_then_one_per_adapter_then_thirty) {
    struct Case {
        int rows;
        int capacity;
        int found; // as discovery reports it
        int fit;
    };
    const Case cases[] = {
        {0, 15, 15, 15}, {1, 14, 14, 14}, {14, 1, 1, 1}, {15, 1, 1, 1}, {29, 1, 1, 1},
        {29, 1, 3, 1},   {30, 0, 1, 0},   {30, 0, 0, 0}, {31, 0, 1, 0}, {10, 5, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows));
        EXPECT_EQ(DiscoveryCapacity(c.rows), c.capacity);
        EXPECT_EQ(StationsThatFit(c.rows, c.found), c.fit);
    }
    // Adapter after adapter, each with many stations answering: 15, then one each, up to 30.
    int rows = 1;
    std::vector<int> added;
    for (int adapter = 0; adapter < 20; ++adapter) {
        const int stored = std::min(DiscoveryCapacity(rows), 20);
        const int fit = StationsThatFit(rows, stored);
        added.push_back(fit);
        rows += fit;
    }
    EXPECT_EQ(rows, 30);
    EXPECT_EQ(added[0], 14);
    EXPECT_EQ(std::count(added.begin() + 1, added.begin() + 16, 1), 15);
    EXPECT_EQ(std::count(added.begin() + 16, added.end(), 0), 4);
}

TEST(TableFullNote, names_each_adapter_whose_stations_the_row_limits_may_have_left_out) {
    struct Case {
        int found;
        int taken;
        bool leftOut;
    };
    const Case cases[] = {
        {0, 0, false},  {14, 14, false}, {1, 1, false},  // every station listed
        {15, 15, true}, {16, 15, true},                  // discovery stopped at its 15
        {5, 1, true},   {2, 0, true},    {14, 13, true}, // found more than the table took
    };
    for (const Case& c : cases)
        EXPECT_EQ(TableLeftStationsOut(c.found, c.taken), c.leftOut)
            << c.found << " found, " << c.taken << " taken";

    const std::vector<std::string> adapters = {"eth0", "eth1", "eth2", "eth3"};
    std::vector<AdapterOutcome> outcomes(4);
    EXPECT_EQ(TableFullNote(adapters, outcomes), "");
    outcomes[1].tableFull = true;
    EXPECT_EQ(TableFullNote(adapters, outcomes),
              "The list is full: more stations may have answered on eth1. "
              "kestrelctl scan lists every one.");
    outcomes[0].tableFull = outcomes[3].tableFull = true;
    EXPECT_EQ(TableFullNote(adapters, outcomes),
              "The list is full: more stations may have answered on eth0, eth1 and eth3. "
              "kestrelctl scan lists every one.");
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    // The scan starts this program again as its workers.
    if (const auto worker = kestrel::RunScanWorkerIfAsked(argc, argv)) return *worker;
    // Before any thread: the scan sends frames only inside a namespace of our own.
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
