// The real program's window scanning 1, 4 and 8 adapters at once, two
// simulator stations on each: the time from the program's start until the
// last listed row has its configuration (the station's fifth configuration
// query answered), divided by that time for 1 adapter (target at 8: at most
// 1.15); the window process's CPU over the wall time of its scan (target: at
// most 0.02), and its scan workers' CPU over the same wall time, all of them
// together (target: at most 0.05).
// Usage: bench_window_parallel_scan KESTREL_SIM KESTREL (run by bench/scan_waits; needs root).
#include "bench/ProcessCpu.h"
#include "tests/support/NetNamespace.h"

// The simulator fixture of the end-to-end tests, built into this program.
#include "tests/e2e/SimStations.cpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrel::bench::CpuSeconds;
using kestrel::bench::ProcessCpu;

// The rows a scan lists with two stations on each adapter: up to 15, then
// one more per adapter.
int ExpectedRows(int adapters) {
    int rows = 0;
    for (int a = 0; a < adapters; ++a)
        rows += std::min(std::max(15 - rows, 1), 2);
    return rows;
}

struct Figures {
    double lastRowSeconds = 0;
    double windowCpuOverWall = 0;
    double workersCpuOverWall = 0;
    bool ok = false;
};

Figures RunWindow(const char* simulator, const char* program, int adapters) {
    Figures figures;
    kestrel::test::SimSetup setup{.simulator = simulator};
    for (int a = 0; a < adapters; ++a) {
        const std::string adapter = "kpar" + std::to_string(a);
        setup.adapters.push_back(adapter);
        for (int s = 1; s <= 2; ++s) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02-00-00-00-%02X-%02X", a & 0xFF, s & 0xFF);
            setup.stations.push_back("name=s" + std::to_string(a) + "-" + std::to_string(s) +
                                     ",link=" + adapter + "s,mac=" + mac);
        }
    }
    kestrel::test::SimStations sim(setup);
    std::string why;
    if (!sim.Ready(&why)) {
        std::fprintf(stderr, "window_parallel_scan: %s\n", why.c_str());
        return figures;
    }
    const int rows = ExpectedRows(adapters);
    const auto started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = started + 60s;
    while (sim.CountLines({" rx identity-request "}) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const CpuSeconds before = ProcessCpu(pid);
    const auto scanStart = Clock::now();
    while (sim.CountLines({" rx command \"ATdomain"}) < rows && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const auto lastRow = Clock::now();
    figures.ok = sim.CountLines({" rx command \"ATdomain"}) == rows;
    const CpuSeconds atLastRow = ProcessCpu(pid);
    // The workers end and are reaped right after their last report.
    std::this_thread::sleep_for(500ms);
    const CpuSeconds reaped = ProcessCpu(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    const double wall = std::chrono::duration<double>(lastRow - scanStart).count();
    figures.lastRowSeconds = std::chrono::duration<double>(lastRow - started).count();
    figures.windowCpuOverWall = (atLastRow.own - before.own) / wall;
    figures.workersCpuOverWall = reaped.children / wall;
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KESTREL_SIM KESTREL\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!kestrel::test::EnterPrivateNetNamespace(&why)) {
        std::fprintf(stderr, "window_parallel_scan: %s\n", why.c_str());
        return 77;
    }
    kestrel::test::SetAbsentComPorts();
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::printf("window scan, two stations per adapter, adapters searched at once (platform %s)\n",
                platform ? platform : "default");
    double one = 0, ratio = 0;
    for (const int adapters : {1, 4, 8}) {
        const Figures figures = RunWindow(argv[1], argv[2], adapters);
        if (!figures.ok) {
            std::printf("  %d adapter(s): the window did not read every row\n", adapters);
            return 1;
        }
        if (adapters == 1) one = figures.lastRowSeconds;
        ratio = figures.lastRowSeconds / one;
        std::printf("  %d adapter(s): last row configured at %6.2f s, ratio to 1 adapter %.3f, "
                    "window cpu/wall %.4f, workers' cpu/wall %.4f\n",
                    adapters, figures.lastRowSeconds, ratio, figures.windowCpuOverWall,
                    figures.workersCpuOverWall);
    }
    std::printf("window_scan_ratio_at_8_adapters %.3f (target <= 1.15)\n", ratio);
    return 0;
}
