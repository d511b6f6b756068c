// Programs that talk to one station at the same moment, judged by what the
// simulated station stored and by what each of them read: every read is the
// station's true configuration, and what is stored is exactly what was asked.
// Then a station that another program holds: kestrelctl waits, names the
// holder and ends with status 10, and a serial port in use is busy at once.
#include "platform/StationLock.h"
#include "platform/SerialDevice.h"
#include "tests/e2e/SimStations.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Used as the first statement of every test, so a run outside the private network namespace that
// main tries to enter reports the tests as skipped rather than failed.
#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

// Reads the whole file. A file that cannot be opened gives an empty string, which the json::parse
// calls below (exceptions off) turn into a discarded value rather than a throw.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary directory that holds each kestrelctl run's output files and the JSON files handed to
// apply. It is removed with everything in it when the object goes out of scope.
class Scratch {
  public:
    Scratch() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/kestrel-lock-test-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~Scratch() { RunCommand("rm -rf '" + dir_ + "'"); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
    }

  private:
    std::string dir_;
};

// status is kestrelctl's exit code, or -1 when the process did not exit normally, for example when
// a signal ended it.
struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};

// kestrelctl started in the background; Finish waits for it.
class Ctl {
  public:
    // The command goes through /bin/sh so that the redirections in the string apply. Its leading
    // exec makes the shell replace itself, so waitpid sees kestrelctl's own status. Standard input
    // is /dev/null, so nothing can wait on a prompt. Each run gets its own .out and .err files
    // named after name.
    Ctl(const Scratch& scratch, const std::string& name, const std::string& arguments)
        : out_(scratch.Path(name + ".out")), err_(scratch.Path(name + ".err")) {
        const std::string command =
            "exec " KESTRELCTL_PATH " " + arguments + " >" + out_ + " 2>" + err_ + " </dev/null";
        pid_ = ::fork();
        // This is the child. _exit(127) is reached only when execl fails, and it skips the
        // parent's destructors and atexit handlers.
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Blocks until the child ends. The output files are read only after that, so they hold
    // everything the child wrote.
    CtlRun Finish() {
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        // A run that a signal ended shows as -1, which fails every status check below.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out_), ReadFile(err_)};
    }

  private:
    std::string out_, err_;
    pid_t pid_ = -1;
};

// A synchronous run. Every call writes to the same single.out and single.err, so each run
// overwrites the previous one.
CtlRun RunCtl(const Scratch& scratch, const std::string& arguments) {
    return Ctl(scratch, "single", arguments).Finish();
}

// The tests take LockName themselves and expect kestrelctl to find this station busy, so it must
// be the name under which kestrelctl locks Station.
constexpr const char* Station = "02-00-00-00-07-01";
constexpr const char* LockName = "02-00-00-00-07-01.lock";

// The station's true configurations: as it starts, and after each change a
// case may make.
struct Truth {
    std::string essid;
    int channel;
};

// The identity fields must be exact: mac_id, type AP and domain FCC. The ESSID and channel must
// then match one Truth as a pair. With truths {alpha,3} and {beta,6}, a read of alpha with channel
// 6 fails, which catches a read taken halfway through a change. Missing fields fall back to "" or
// 0 and so never match. A non-object, such as a failed parse, is false.
bool IsTrue(const json& shown, const std::vector<Truth>& truths) {
    if (!shown.is_object() || shown.value("mac_id", "") != Station ||
        shown.value("type", json()) != "AP" || shown.value("domain", "") != "FCC")
        return false;
    for (const Truth& truth : truths)
        if (shown.value("essid", "") == truth.essid && shown.value("channel", 0) == truth.channel)
            return true;
    return false;
}

// Every configuration the station was told to take, from its log: type,
// ESSID and channel commands.
std::vector<std::string> Writes(const SimStations& sim) {
    std::vector<std::string> writes;
    // Matches the log's quoted, backslash-escaped form of each received command and captures it
    // without the escaped CR LF. A line containing rx command "ATc=6\r\n" yields ATc=6. ESSID
    // quotes stay escaped as \" both here and in allowedWrites.
    const std::regex write(R"re( rx command "(ATn\d|ATESSID=\\".*\\"|ATc=\d+)\\r\\n")re");
    for (const std::string& line : sim.LogLines()) {
        std::smatch match;
        if (std::regex_search(line, match, write)) writes.push_back(match[1]);
    }
    return writes;
}

// Each write found in the log must be in allowedWrites. An empty set means the station must not be
// written at all.
struct ConcurrentCase {
    std::string name;
    std::vector<std::string> commands; // started at the same moment
    std::vector<Truth> truths;         // what a read may find
    Truth stored;                      // what the station holds at the end
    std::set<std::string> allowedWrites;
};

// The station is an access point (ATn3) on a veth, or on a bridge and its port
// when shared is true: both adapters then have one address and each hears
// the other's answers.
void RunConcurrentCase(const ConcurrentCase& c, bool shared) {
    SimStations sim({.adapters = {"kq0"},
                     .serial = false,
                     .stations = {"name=st,link=kq0s,mac=" + std::string(Station) +
                                  ",type=3,essid=alpha,channel=3,domain=FCC,restart-ms=50"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    // Puts kq0 under the bridge kqbr, so both adapters hear the station. The pause gives the
    // bridge time before the first run.
    if (shared) {
        ASSERT_EQ(RunCommand("ip link add kqbr type bridge && ip link set kq0 master kqbr && "
                             "ip link set kqbr up"),
                  0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Scratch scratch;
    // The commands name these files bare. The loop below swaps in the full scratch path, replacing
    // only the first occurrence of each name.
    scratch.Write("channel6.json", std::string("{\"") + Station + "\": {\"channel\": 6}}");
    scratch.Write("beta.json", std::string("{\"") + Station + "\": {\"essid\": \"beta\"}}");
    // Three rounds give the race more chances to show. Each round starts every command before
    // waiting for any of them.
    for (int round = 0; round < 3; ++round) {
        std::vector<Ctl> runs;
        for (size_t n = 0; n < c.commands.size(); ++n) {
            std::string command = c.commands[n];
            for (const char* file : {"channel6.json", "beta.json"}) {
                const size_t at = command.find(file);
                if (at != std::string::npos)
                    command.replace(at, std::strlen(file), scratch.Path(file));
            }
            // --wait 60 makes a run that finds the station held wait for it. Without a wait it
            // would end with status 10, as the busy-station test shows.
            runs.emplace_back(scratch, "run" + std::to_string(n), "--json --wait 60 " + command);
        }
        // Every run was started before the first Finish, so the runs overlap. Collecting them in
        // order does not serialise them.
        for (size_t n = 0; n < runs.size(); ++n) {
            const CtlRun run = runs[n].Finish();
            // An ASSERT here returns only from RunConcurrentCase, which is why the caller checks
            // HasFatalFailure.
            ASSERT_EQ(run.status, 0) << c.name << ": " << c.commands[n] << "\n" << run.err;
            const json out = json::parse(run.out, nullptr, false);
            if (c.commands[n].find("show") != std::string::npos) {
                EXPECT_TRUE(IsTrue(out, c.truths))
                    << c.name << ", round " << round << ": " << c.commands[n] << " read\n"
                    << run.out;
            }
            // Only the bridge case scans. Both adapters hear the station there, so the scan lists
            // it twice. Scan rows carry no mac_id, so Station is filled in to let IsTrue check the
            // rest of each row.
            if (c.commands[n].find("scan") != std::string::npos) {
                ASSERT_TRUE(out.is_array()) << run.out;
                EXPECT_EQ(out.size(), 2u) << run.out;
                for (const json& row : out) {
                    json asShown = row;
                    asShown["mac_id"] = Station;
                    EXPECT_TRUE(IsTrue(asShown, c.truths))
                        << c.name << ", round " << round << ": the scan read\n"
                        << row.dump(2);
                }
            }
        }
    }
    // Runs after all three rounds. It must find exactly c.stored, so an update that one program
    // lost to another fails here.
    const CtlRun last = RunCtl(scratch, "--json show " + std::string(Station));
    EXPECT_TRUE(IsTrue(json::parse(last.out, nullptr, false), {c.stored}))
        << c.name << ": the station stored\n"
        << last.out;
    // Only membership is checked, so a command sent several times over the rounds passes.
    for (const std::string& write : Writes(sim))
        EXPECT_TRUE(c.allowedWrites.count(write)) << c.name << ": the station was told " << write;
}

TEST(StationLock, programs_talking_to_one_station_at_once_read_and_store_it_truly) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string show = std::string("show ") + Station;
    // In show + set, the set may resend the unchanged type and ESSID along with the new channel.
    // In apply + apply, each apply may resend the field it does not change, as it read it, so
    // alpha and channel 3 are allowed. Only beta with channel 6 may be stored, meaning both
    // changes landed.
    const std::vector<ConcurrentCase> cases = {
        {"show + show", {show, show}, {{"alpha", 3}}, {"alpha", 3}, {}},
        {"show + set --channel",
         {show, "set " + std::string(Station) + " --channel 6"},
         {{"alpha", 3}, {"alpha", 6}},
         {"alpha", 6},
         {"ATn3", "ATESSID=\\\"alpha\\\"", "ATc=6"}},
        {"apply + apply",
         {"apply channel6.json", "apply beta.json", show},
         {{"alpha", 3}, {"alpha", 6}, {"beta", 3}, {"beta", 6}},
         {"beta", 6},
         {"ATn3", "ATESSID=\\\"alpha\\\"", "ATESSID=\\\"beta\\\"", "ATc=3", "ATc=6"}},
    };
    for (const ConcurrentCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunConcurrentCase(c, false);
        // Stops at the first case that failed fatally, since its station and namespace state are
        // no longer known.
        if (HasFatalFailure()) return;
    }
}

TEST(StationLock, a_bridge_and_its_port_share_an_address_and_meet_on_the_stations_lock) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string station = Station;
    // The scan searches both adapters at once; the two shows each take one.
    RunConcurrentCase({"bridge and port",
                       {"scan", "--adapter kq0 show " + station, "--adapter kqbr show " + station},
                       {{"alpha", 3}},
                       {"alpha", 3},
                       {}},
                      true);
}

// The holder as kestrelctl names it: this test program, by the name it wrote
// into the lock file or was started with (a serial port's holder).
std::string ThisProgram() {
    // program_invocation_short_name is GNU libc's base name of argv[0], which is the form in which
    // kestrelctl is expected to name this process.
    return std::string(program_invocation_short_name) + " (process " + std::to_string(::getpid()) +
           ")";
}

TEST(StationLock, a_busy_station_is_waited_for_then_ends_with_status_10_naming_its_holder) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kr0"},
                     .serial = false,
                     .stations = {"name=st,link=kr0s,mac=" + std::string(Station) +
                                  ",type=3,essid=alpha,channel=3,domain=FCC"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    Scratch scratch;
    // Taken by this process, so kestrelctl sees the station held by another program, with this
    // test's pid as the holder.
    StationLock held;
    ASSERT_EQ(held.TryTake(LockName), StationLock::State::Taken) << held.Error();

    const auto start = Clock::now();
    // With --wait 1, the run should give up after about a second. The 5 s bound leaves room for
    // startup.
    const CtlRun busy = RunCtl(scratch, "--json --wait 1 show " + std::string(Station));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(busy.status, 10) << busy.err;
    EXPECT_LT(seconds, 5.0);
    // Said once, however many times the lock was tried.
    const std::string told = "kestrelctl: the station " + std::string(Station) + " is in use by " +
                             ThisProgram() + "; waiting up to 1 s\n";
    EXPECT_NE(busy.err.find(told), std::string::npos) << busy.err;
    // find equal to rfind means "in use" occurs at most once. Together with the check above, the
    // message appears exactly once.
    EXPECT_EQ(busy.err.find("in use"), busy.err.rfind("in use")) << busy.err;
    const json out = json::parse(busy.out, nullptr, false);
    EXPECT_EQ(out.value("result", ""), "busy") << busy.out;
    EXPECT_EQ(out.value("holder_pid", 0), ::getpid()) << busy.out;
    EXPECT_EQ(out.value("exit_code", 0), 10) << busy.out;
    // Found by its identity, never asked a configuration query.
    EXPECT_EQ(sim.CountLines({" st kr0s rx command "}), 0);

    scratch.Write("state.json", std::string("{\"") + Station + "\": {\"channel\": 6}}");
    const auto applyStart = Clock::now();
    // apply as a whole ends with 9, while its single row carries the station's own 10.
    const CtlRun apply = RunCtl(scratch, "--json --wait 0 apply " + scratch.Path("state.json"));
    // Its station's job keeps to --wait 0, not to the default 30 s.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - applyStart).count(), 10.0);
    EXPECT_EQ(apply.status, 9) << apply.err;
    const json rows = json::parse(apply.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << apply.out;
    EXPECT_EQ(rows[0].value("exit_code", 0), 10);
    EXPECT_EQ(rows[0].value("error", ""), "busy: in use by " + ThisProgram());
    EXPECT_EQ(sim.CountLines({" st kr0s rx command "}), 0);

    // Let go while a show waits: it goes on and reads the station.
    Ctl waiting(scratch, "waiting", "--json --wait 20 show " + std::string(Station));
    // 1.5 s is longer than a start-up, so the show has found the lock held and said so before it
    // is released. The message check below relies on that.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    held.Release();
    const CtlRun shown = waiting.Finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(IsTrue(json::parse(shown.out, nullptr, false), {{"alpha", 3}})) << shown.out;
    EXPECT_NE(shown.err.find("is in use by " + ThisProgram()), std::string::npos) << shown.err;
}

TEST(StationLock, a_scan_reads_a_busy_station_once_its_holder_lets_go) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"ks0"},
                     .serial = false,
                     .stations = {"name=st,link=ks0s,mac=" + std::string(Station) +
                                  ",type=3,essid=alpha,channel=3,domain=FCC"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    Scratch scratch;
    StationLock held;
    ASSERT_EQ(held.TryTake(LockName), StationLock::State::Taken) << held.Error();
    Ctl scan(scratch, "scan", "--json scan");
    // The scan has no --wait and must outlast the 2.5 s that the lock is held without having
    // queried the station.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(sim.CountLines({" st ks0s rx command "}), 0);
    held.Release();
    const CtlRun run = scan.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    const json rows = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << run.out;
    EXPECT_EQ(rows[0].value("essid", ""), "alpha");
    EXPECT_EQ(rows[0].value("channel", 0), 3);
}

TEST(StationLock, a_serial_port_in_use_is_busy_at_once_naming_its_holder) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.serial = true, .stations = {"name=ser,link=serial,essid=lab"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    // Points kestrelctl's serial-port lookup at the simulated port only.
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    {
        const auto port = SerialDevice::Open(sim.SerialPath());
        ASSERT_TRUE(port);
        const auto start = Clock::now();
        const CtlRun busy = RunCtl(scratch, "--json show serial");
        // A serial port in use is reported without waiting, so the run ends well inside 5 s.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
        EXPECT_EQ(busy.status, 10) << busy.err;
        EXPECT_NE(busy.err.find("the serial port " + sim.SerialPath() + " is busy: in use by " +
                                ThisProgram()),
                  std::string::npos)
            << busy.err;
        EXPECT_EQ(json::parse(busy.out, nullptr, false).value("holder_pid", 0), ::getpid())
            << busy.out;
        EXPECT_EQ(sim.CountLines({" ser serial rx command "}), 0);
    }
    const CtlRun free = RunCtl(scratch, "--json show serial");
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_NE(free.out.find("\"essid\": \"lab\""), std::string::npos) << free.out;
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    // Entered before GoogleTest starts, so every test and every forked kestrelctl runs inside the
    // namespace. Real serial ports are hidden, and the password is inherited by each child.
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::setenv("KESTREL_PASSWORD", "admin", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
