// How close a scan comes to the waits it must make, and how much processor it
// takes meanwhile: the program's own scan against kestrel-sim, on one adapter
// with no station and one with two stations. Each adapter's part must wait two
// rounds of 15 receives of 200 ms (less the receives that got a frame),
// 2000 ms, 1000 ms per station and 3000 ms per unanswered query; the adapters
// are searched at once, so the scan must wait as long as its longest part;
// everything beyond that is overhead. The CPU is the scanning process's own,
// and its workers' together.
// Usage: bench_scan_waits KESTREL_SIM (run by bench/scan_waits; needs root).
#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/AdapterList.h"
#include "station/Discovery.h"
#include "station/ScanEngine.h"
#include "station/SharedState.h"
#include "station/StationTable.h"
#include "tests/support/NetNamespace.h"

// The simulator fixture of the end-to-end tests, built into this program.
#include "tests/e2e/SimStations.cpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace {

using namespace kestrel;

class NoList : public StationListSink {
  public:
    void DeleteAllRows() override {}
    void AddRow(const StationRow&) override {}
    void DeleteRow(int) override {}
    void InsertRow(int, const StationRow&) override {}
};

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ReapedChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The waits one adapter's part of the scan must make.
int RequiredWaitsMs(const test::SimStations& sim, const std::string& stationSide, int stations) {
    const int framesReceived = sim.CountLines({" " + stationSide + " tx identity-reply "});
    const int unanswered = sim.CountLines({" " + stationSide + " rx command "}) -
                           sim.CountLines({" " + stationSide + " tx answer "});
    return 2 * 15 * 200 + 2000 - framesReceived * 200 + stations * 1000 + unanswered * 3000;
}

} // namespace

int main(int argc, char** argv) {
    // The scan starts this program again as its workers.
    if (const auto worker = kestrel::RunScanWorkerIfAsked(argc, argv)) return *worker;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s KESTREL_SIM\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!test::EnterPrivateNetNamespace(&why)) {
        std::fprintf(stderr, "scan_waits: %s\n", why.c_str());
        return 77;
    }
    test::SetAbsentComPorts();
    test::SimStations sim({.adapters = {"kscan0", "kscan1"},
                           .serial = false,
                           .stations = {"name=a1,link=kscan1s", "name=a2,link=kscan1s"},
                           .simulator = argv[1]});
    if (!sim.Ready(&why)) {
        std::fprintf(stderr, "scan_waits: %s\n", why.c_str());
        return 1;
    }

    TSerialPortDriver serial;
    SerialDrv = &serial;
    serial.PausePolling();
    ComPortIndex = DetectComPort(serial);
    BaudIndex = DetectBaudRate(serial);
    TPacketChannel channel;
    PacketChannel = &channel;
    AdapterList = ReadAdapterList();
    if (AdapterList != std::vector<std::string>{"kscan0", "kscan1"}) {
        std::fprintf(stderr, "scan_waits: unexpected adapters\n");
        return 1;
    }

    NoList list;
    const double cpuBefore = ProcessCpuSeconds();
    const double workersBefore = ReapedChildrenCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    ScanStations(list);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double workersCpu = ReapedChildrenCpuSeconds() - workersBefore;

    const int requiredMs =
        std::max(RequiredWaitsMs(sim, "kscan0s", 0), RequiredWaitsMs(sim, "kscan1s", 2));
    std::printf("scan_stations_found %d (expected 2)\n", StationTable.StationCount);
    std::printf("scan_wall_over_required_waits %.4f (wall %.0f ms, required waits %d ms; "
                "target <= 1.02)\n",
                wall * 1000 / requiredMs, wall * 1000, requiredMs);
    std::printf("scan_cpu_over_wall %.4f (cpu %.0f ms; target <= 0.02)\n", cpu / wall, cpu * 1000);
    std::printf("scan_workers_cpu_over_wall %.4f (cpu %.0f ms, both workers together; target <= "
                "0.05)\n",
                workersCpu / wall, workersCpu * 1000);
    PacketChannel = nullptr;
    SerialDrv = nullptr;
    return 0;
}
