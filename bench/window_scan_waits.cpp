// The real program's window during its first scan, as a process: kestrel is
// started (on whatever Qt platform the environment names: offscreen, or an X
// server) against kestrel-sim with two quiet adapters (one silent station on
// each, which hears the discovery requests and answers nothing). Prints the
// process's CPU time over wall time while the scan waits, read from
// /proc/<pid>/stat (target: at most 0.02), and how far the discovery receives
// of 200 ms overran their time (target: within 5 ms each).
// Usage: bench_window_scan_waits KESTREL_SIM KESTREL (run by bench/scan_waits; needs root).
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

// Seconds (simulator clock) of the log lines that hold every text.
std::vector<double> LineTimes(const kestrel::test::SimStations& sim,
                              const std::vector<std::string>& texts) {
    std::vector<double> times;
    for (const std::string& line : sim.LogLines()) {
        bool all = true;
        for (const std::string& text : texts)
            all = all && line.find(text) != std::string::npos;
        if (all) times.push_back(std::stod(line));
    }
    return times;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KESTREL_SIM KESTREL\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!kestrel::test::EnterPrivateNetNamespace(&why)) {
        std::fprintf(stderr, "window_scan_waits: %s\n", why.c_str());
        return 77;
    }
    kestrel::test::SetAbsentComPorts();
    kestrel::test::SimStations sim({.adapters = {"kwin0", "kwin1"},
                                    .stations = {"name=quiet,link=kwin0s+kwin1s,fault=silent"},
                                    .simulator = argv[1]});
    if (!sim.Ready(&why)) {
        std::fprintf(stderr, "window_scan_waits: %s\n", why.c_str());
        return 1;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(argv[2], argv[2], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The scan's waits have begun once the first discovery request is out.
    const auto deadline = Clock::now() + 20s;
    while (sim.CountLines({" kwin0s rx identity-request "}) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (sim.CountLines({" kwin0s rx identity-request "}) == 0) {
        std::fprintf(stderr, "window_scan_waits: the window started no scan\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }
    // Two rounds of 15 receives on each adapter and a 2 s pause behind each:
    // 16 s of waiting in all. The measure takes 14 s of it.
    const double cpuBefore = kestrel::bench::ProcessCpu(pid).own;
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(14s);
    const double cpu = kestrel::bench::ProcessCpu(pid).own - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    std::this_thread::sleep_for(3s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);

    const char* platform = std::getenv("QT_QPA_PLATFORM");
    std::printf("window_scan_cpu_over_wall %.4f (platform %s, cpu %.0f ms over %.1f s of a quiet "
                "scan; target <= 0.02)\n",
                cpu / wall, platform ? platform : "default", cpu * 1000, wall);
    // Each adapter's second round starts 15 receives of 200 ms after its first.
    for (const char* adapter : {"kwin0s", "kwin1s"}) {
        const auto rounds = LineTimes(sim, {" " + std::string(adapter) + " rx identity-request "});
        if (rounds.size() != 2) {
            std::printf("discovery_receive_overrun_ms %s: %zu rounds seen (expected 2)\n", adapter,
                        rounds.size());
            continue;
        }
        const double overrun = ((rounds[1] - rounds[0]) * 1000 - 15 * 200) / 15;
        std::printf("discovery_receive_overrun_ms %.2f (%s, per 200 ms receive; target <= 5)\n",
                    overrun, adapter);
    }
    return 0;
}
