// The scan under faults a desktop meets: a link that drops for a moment, a
// station that answers every command frame on the segment, an adapter with
// nothing attached, and a serial port whose cable is pulled. The program's own
// serial component and packet channel against kestrel-sim, or a stand-in on a
// pseudo-terminal where the simulator cannot play the fault.
#include "tests/e2e/ScanProgram.h"
#include "tests/e2e/SimStations.h"

#include "platform/Wait.h"
#include "station/ScanEngine.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PacketPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

// A scan of n adapters that all answer takes about n * 8 s and 1 s per station.
constexpr double AdapterScanSeconds = 8.0;

TEST(ScanUnderFaults, reads_each_station_right_while_another_answers_every_command) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kr0"},
                     .stations = {
                         "name=north,link=kr0s,mac=02-00-00-00-0A-01,type=3,essid=north,"
                         "channel=11,domain=ETSI",
                         // Plays another PC's exchanges: it answers what is sent to "north" too.
                         "name=loud,link=kr0s,mac=02-00-00-00-0A-02,commands-at=any,type=2,"
                         "essid=loudmouth,channel=4,domain=FCC",
                     }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ProgramSide program;

    RecordedList list;
    ScanStations(list);

    ASSERT_EQ(list.rows.size(), 2u);
    const std::vector<StationRow> expected = {
        {"02 00 00 00 0A 01 ", "Ethernet", "AP", "11", "Nimbus Radio", "north", "ETSI"},
        {"02 00 00 00 0A 02 ", "Ethernet", "Ad-Hoc", "4", "Nimbus Radio", "loudmouth", "FCC"},
    };
    // The answers in either order: both stations answer every question to "north".
    std::vector<StationRow> rows = list.rows;
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
    EXPECT_GT(sim.CountLines({" loud kr0s tx answer ", "dst="}), 3);
}

TEST(ScanUnderFaults, finds_and_reads_the_stations_when_the_link_drops_during_discovery) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kd0"},
                     .stations = {
                         "name=one,link=kd0s,mac=02-00-00-00-0B-01,type=3,essid=first,channel=1",
                         "name=two,link=kd0s,mac=02-00-00-00-0B-02,type=1,essid=second,channel=6",
                     }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ProgramSide program;

    // A cable reseated in the middle of the first discovery round.
    std::atomic<bool> flapped{false};
    std::thread flap([&] {
        const auto deadline = Clock::now() + 10s;
        while (sim.CountLines({" one kd0s rx identity-request "}) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(800ms);
        RunCommand("ip link set dev kd0 down");
        std::this_thread::sleep_for(300ms);
        RunCommand("ip link set dev kd0 up");
        flapped = true;
    });
    RecordedList list;
    const auto start = Clock::now();
    ScanStations(list);
    const double seconds = SecondsSince(start);
    flap.join();

    ASSERT_TRUE(flapped);
    std::vector<StationRow> rows = list.rows;
    std::sort(rows.begin(), rows.end());
    const std::vector<StationRow> expected = {
        {"02 00 00 00 0B 01 ", "Ethernet", "AP", "1", "Nimbus Radio", "first", "ETSI"},
        {"02 00 00 00 0B 02 ", "Ethernet", "Infrastructure", "6", "Nimbus Radio", "second", "ETSI"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_LT(seconds, AdapterScanSeconds + 2 + 2);
}

TEST(ScanUnderFaults, passes_over_an_adapter_without_carrier_and_searches_it_once_it_has_one) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kc0", "kc1"},
                     .stations = {"name=a,link=kc0s,mac=02-00-00-00-0C-01,essid=alpha",
                                  "name=b,link=kc1s,mac=02-00-00-00-0C-02,essid=beta"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    // A bridge whose one port has nothing at its far end, as docker0 or
    // virbr0 on a desktop.
    ASSERT_EQ(RunCommand("ip link add kc0b type bridge && ip link add kc0p type veth peer name "
                         "kc0q && ip link set dev kc0p master kc0b && ip link set dev kc0p up && "
                         "ip link set dev kc0b up"),
              0);
    ProgramSide program;
    AdapterList = {"kc0", "kc0b", "kc1"}; // without the bridge's port and its peer
    ASSERT_FALSE(AdapterHasCarrier("kc0b"));
    ASSERT_TRUE(AdapterHasCarrier("kc0"));

    RecordedList list;
    auto start = Clock::now();
    ScanStations(list);
    const double seconds = SecondsSince(start);
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.rows[0][5], "alpha");
    EXPECT_EQ(list.rows[1][5], "beta");
    EXPECT_EQ(StationTable.linkIndexes[1], 2); // the row still names its adapter by its index
    // Two adapters searched, not three.
    EXPECT_LT(seconds, 2 * AdapterScanSeconds + 2 + 2);

    // Something plugged into the bridge: the next scan searches it.
    ASSERT_EQ(RunCommand("ip link set dev kc0q up"), 0);
    const auto deadline = Clock::now() + 5s;
    while (!AdapterHasCarrier("kc0b") && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(AdapterHasCarrier("kc0b"));
    PacketPeer plugged("kc0q");
    ASSERT_TRUE(plugged.Ok());
    AdapterList = {"kc0b"};
    ScanStations(list);
    bool askedThere = false;
    while (const auto frame = plugged.Next(100))
        askedThere = askedThere || (frame->size() >= 18 && (*frame)[16] == 0 && (*frame)[17] == 0 &&
                                    (*frame)[0] == 0xFF);
    EXPECT_TRUE(askedThere);
}

// A station on a pseudo-terminal that answers every line with "OK" until the
// test pulls its cable: the master is closed and the slave hangs up.
class PullableSerialStation {
  public:
    PullableSerialStation() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        thread_ = std::thread([this] { Answer(); });
    }
    ~PullableSerialStation() {
        Pull();
        if (thread_.joinable()) thread_.join();
    }
    const std::string& Path() const { return path_; }
    void Pull() {
        if (pulled_.exchange(true)) return;
        if (thread_.joinable()) thread_.join();
        ::close(master_);
    }

  private:
    void Answer() {
        std::string line;
        while (!pulled_) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            char byte = 0;
            if (::read(master_, &byte, 1) != 1) continue;
            if (byte != '\n') continue;
            static const char ok[] = "OK\r\n";
            if (::write(master_, ok, sizeof ok - 1) < 0) return;
        }
    }

    int master_ = -1;
    std::string path_;
    std::atomic<bool> pulled_{false};
    std::thread thread_;
};

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(ScanUnderFaults, a_serial_port_that_hangs_up_is_closed_at_once_and_the_scan_goes_on) {
    PullableSerialStation station;
    ASSERT_FALSE(station.Path().empty());
    SetAbsentComPorts();
    ::setenv("KESTREL_COM1", station.Path().c_str(), 1);
    ProgramSide program;
    ASSERT_EQ(ComPortIndex, 0);
    ASSERT_NE(BaudIndex, -1);
    AdapterList.clear();

    station.Pull();
    RecordedList list;
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = Clock::now();
    ScanStations(list);
    const double seconds = SecondsSince(start);
    const double cpu = ProcessCpuSeconds() - cpuBefore;

    // The queries of the serial row find a port that is no longer there: no
    // output timeouts, no spinning reads, and no later frame goes anywhere.
    EXPECT_FALSE(SerialDrv->Connected());
    EXPECT_LT(seconds, 1.0);
    EXPECT_LT(cpu, 0.3);
    EXPECT_EQ(SerialDrv->SendData("AT\r\n", 4), 0);
    char reply[8];
    EXPECT_EQ(SerialDrv->ReadData(reply, sizeof reply), 0);
}

TEST(SerialHangUp, a_read_under_way_ends_when_the_line_hangs_up) {
    PullableSerialStation station;
    ASSERT_FALSE(station.Path().empty());
    SetAbsentComPorts();
    ::setenv("KESTREL_COM1", station.Path().c_str(), 1);
    TSerialPortDriver port;
    port.SetComPort(pnCOM1);
    ASSERT_TRUE(port.Connect());
    std::thread puller([&] {
        std::this_thread::sleep_for(100ms);
        station.Pull();
    });
    // Asked for more than comes: without the hang-up it would wait for silence.
    port.SetInputTimeout(2000);
    char reply[64];
    const auto start = Clock::now();
    EXPECT_EQ(port.SendString("AT\r\n"), true);
    const int got = port.ReadData(reply, sizeof reply);
    const double seconds = SecondsSince(start);
    puller.join();
    EXPECT_EQ(std::string(reply, static_cast<size_t>(std::max(got, 0))), "OK\r\n");
    EXPECT_LT(seconds, 1.0); // not the 2 s of silence the read would wait for
    EXPECT_FALSE(port.Connected());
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
