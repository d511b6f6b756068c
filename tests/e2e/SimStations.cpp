/*
 * Runs a simulator for the end-to-end tests in a network namespace of its own. The constructor
 * makes a temporary directory and one veth pair per adapter, then forks a child that unshares its
 * network namespace. The child and parent handshake over two pipes so the parent can move each
 * station-side end into the child's namespace before the child execs the shell script, which then
 * execs the simulator. Start waits up to ten seconds for the log and serial path, recording either
 * readiness or a problem. The destructor ends the simulator, waits for the host ends to disappear
 * and removes the directory; log queries reread the whole file on each call.
 */
#include "tests/e2e/SimStations.h"

#include "tests/support/NetNamespace.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrel::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The far ends come up inside the simulator's namespace, then the shell
// becomes the simulator (same process, so the namespace lives as long as it).
std::string ChildScript(const SimSetup& setup) {
    // For adapters {"ke0"} this gives "ip link set lo up && ip link set dev ke0s up && exec …".
    std::string script = "ip link set lo up";
    for (const auto& adapter : setup.adapters)
        script += " && ip link set dev " + StationSide(adapter) + " up";
    // With sh -c, the argument after the script becomes $0 (the simulator path) and the rest
    // become "$@".
    return script + " && exec \"$0\" \"$@\"";
}

std::string SimulatorOf(const SimSetup& setup) {
    // A simulator named in the setup wins over the build-time path and the bare name.
    if (!setup.simulator.empty()) return setup.simulator;
#ifdef KESTREL_SIM_PATH
    return KESTREL_SIM_PATH;
#else
    return "kestrel-sim";
#endif
}

} // namespace

std::string ImageWithCrc(std::string body) {
    // CRC-16 with polynomial 0x1021, start value 0xFFFF, most significant bit first. An empty body
    // keeps 0xFFFF, so two 0xFF bytes are appended.
    uint16_t crc = 0xFFFF;
    for (unsigned char byte : body) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    // The low byte goes first.
    return body + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

std::string StationSide(const std::string& adapter) {
    return adapter + "s";
}

SimStations::SimStations(const SimSetup& setup) {
    char pattern[] = "/tmp/kestrel-e2e-XXXXXX";
    // On failure nothing is started, so Ready stays false and reports this problem.
    if (!::mkdtemp(pattern)) {
        problem_ = "cannot create a temporary directory";
        return;
    }
    dir_ = pattern;
    logPath_ = dir_ + "/sim.log";
    if (setup.serial) serialPath_ = dir_ + "/tty";
    Start(setup);
}

void SimStations::Start(const SimSetup& setup) {
    adapters_ = setup.adapters;
    for (const auto& adapter : setup.adapters) {
        // AddVethPair fills problem_ itself, and Start stops at the first pair it cannot make.
        if (!AddVethPair(adapter, StationSide(adapter), &problem_)) return;
    }
    std::vector<std::string> args = {"/bin/sh",          "-c",    ChildScript(setup),
                                     SimulatorOf(setup), "--log", logPath_};
    if (setup.serial) {
        args.push_back("--serial");
        args.push_back(serialPath_);
    }
    for (const auto& station : setup.stations) {
        args.push_back("--station");
        args.push_back(station);
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int toParent[2];
    int toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) {
        problem_ = "cannot create pipes";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on: the test may have threads.
        char byte = 0;
        // The child signals only once it is in the new namespace, then blocks until the parent has
        // moved the station ends in. Without that wait, the script's "ip link set dev … up" would
        // not find them.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(126);
        if (::write(toParent[1], &byte, 1) != 1) ::_exit(126);
        if (::read(toChild[0], &byte, 1) != 1) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    char byte = 0;
    // pid_ > 0 rules out a failed fork. A child that exits before writing leaves read at
    // end-of-file, returning 0.
    const bool unshared = pid_ > 0 && ::read(toParent[0], &byte, 1) == 1;
    bool moved = unshared;
    for (const auto& adapter : setup.adapters) {
        if (!moved) break;
        moved = RunCommand("ip link set dev " + StationSide(adapter) + " netns " +
                           std::to_string(pid_) + " >/dev/null 2>&1") == 0;
    }
    // If any step failed, closing toChild[1] without writing gives the child end-of-file, so it
    // exits with 126 instead of running the simulator.
    if (moved) moved = ::write(toChild[1], &byte, 1) == 1;
    ::close(toParent[0]);
    ::close(toChild[1]);
    if (!moved) {
        problem_ = "cannot start the simulator in a namespace of its own";
        return;
    }
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < limit) {
        // With no stations configured, the log line is not awaited.
        const bool started = setup.stations.empty() ||
                             ReadWholeFile(logPath_).find(" -- started ") != std::string::npos;
        if (started && (!setup.serial || Exists(serialPath_))) {
            ready_ = true;
            return;
        }
        int status = 0;
        // Reaping here sets pid_ to -1, so the destructor sends no signal to a pid that may have
        // been reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            problem_ = "the simulator ended at start: " + ReadWholeFile(logPath_);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    problem_ = "the simulator did not start in time";
}

SimStations::~SimStations() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The pairs die with the simulator's namespace; a later fixture may reuse the names.
    for (const auto& adapter : adapters_) {
        DeleteLink(adapter);
        const auto limit = Clock::now() + std::chrono::seconds(2);
        // Each adapter gets at most two seconds to disappear before the next one is handled.
        while (!MacAddressOf(adapter).empty() && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!dir_.empty()) RunCommand("rm -rf '" + dir_ + "'");
}

std::vector<std::string> SimStations::LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(logPath_));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A line counts only when it contains every given text; an empty list counts every line.
int SimStations::CountLines(const std::vector<std::string>& texts) const {
    int count = 0;
    for (const auto& line : LogLines()) {
        bool all = true;
        for (const auto& text : texts)
            all = all && line.find(text) != std::string::npos;
        count += all ? 1 : 0;
    }
    return count;
}

void SetComPortsTo(const std::string& path) {
    SetAbsentComPorts();
    ::setenv("KESTREL_COM1", path.c_str(), 1);
}

} // namespace kestrel::test
