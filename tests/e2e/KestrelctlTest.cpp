// kestrelctl as a user runs it: the program started as a child process,
// talking to kestrel-sim over a pseudo-terminal and veth pairs, judged by
// what it prints, its exit status and what the stations saw.
#include "station/Latin1Utf8.h"
#include "tests/e2e/SimStations.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrel::test {
namespace {

// Tests that talk to stations start with this. main tries to enter a private network namespace
// before any test runs. Where that did not happen the veth pairs cannot be made, so the test is
// skipped rather than failed.
#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

// One finished kestrelctl run. status is the exit code, or -1 when the child ended by a signal,
// the shell could not start it, or no status file was written. out and err hold all of standard
// output and standard error.
struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, and the tests
// take that to mean nothing was written, such as an upgrade image that never arrived or a status
// file a background run has not written yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What command printed, without its last line end.
std::string CommandOutput(const std::string& command) {
    // popen runs the command through /bin/sh. If it cannot start, the result stays empty.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    // Only one final line end is dropped. So "600\n" compares equal to "600", while output of
    // several lines keeps its inner line ends.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The temporary stream truncates any existing file and closes at the end of the statement. The
// text is therefore on disk before the next command reads it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A private temporary folder per test or per case. Every Ctl run writes its output files here, and
// the tests keep their password files, state files, images and captures here too.
class Scratch {
  public:
    Scratch() {
        // mkdtemp rewrites the XXXXXX in place and creates the folder with mode 0700, so the
        // pattern must be a writable array, not a string literal.
        char pattern[] = "/tmp/kestrelctl-test-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    // Removing the folder through the shell also removes everything the runs left inside,
    // including captures and the folders some tests make.
    ~Scratch() { RunCommand("rm -rf '" + dir_ + "'"); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Runs kestrelctl with the arguments (a shell word list) and the extra
// environment assignments; stdin is empty, so no prompt can wait.
CtlRun Ctl(const Scratch& scratch, const std::string& arguments,
           const std::string& environment = "") {
    // Every call on the same Scratch reuses the files out and err, so each run overwrites the
    // previous one. The returned CtlRun already holds the text, so later runs do not disturb it.
    const std::string out = scratch.Path("out"), err = scratch.Path("err");
    // environment comes before the program, so words like KESTREL_PASSWORD=admin set a variable
    // for this run only. A command word such as setpriv instead runs kestrelctl under itself.
    // KESTRELCTL_PATH is a string literal joined to its neighbours at compile time.
    const std::string command = environment + " " KESTRELCTL_PATH " " + arguments + " >" + out +
                                " 2>" + err + " </dev/null";
    // The whole command sits inside single quotes, so neither arguments nor environment may
    // contain one; double quotes and $(...) are left for the inner shell. setsid starts a new
    // session with no controlling terminal, so kestrelctl has no terminal to prompt on.
    const int raw = std::system(("setsid sh -c '" + command + "'").c_str());
    // std::system returns a wait status, and only a normal exit yields a code. A run killed by a
    // signal therefore shows as -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
}

// Runs kestrelctl once for each argument list, all at the same time.
std::vector<CtlRun> CtlAtOnce(const Scratch& scratch, const std::vector<std::string>& arguments) {
    // Builds one shell line. For run i it adds "(kestrelctl args >outI 2>errI </dev/null; echo $?
    // >statusI) & ", so every run gets its own background subshell and its own three files.
    std::string command;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string n = std::to_string(i);
        command += "(" KESTRELCTL_PATH " " + arguments[i] + " >" + scratch.Path("out" + n) + " 2>" +
                   scratch.Path("err" + n) + " </dev/null; echo $? >" + scratch.Path("status" + n) +
                   ") & ";
    }
    // The final wait, with no operand, waits for every background subshell. When system returns,
    // all status files are written.
    std::system(("setsid sh -c '" + command + "wait'").c_str());
    std::vector<CtlRun> runs;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string n = std::to_string(i);
        const std::string status = ReadFile(scratch.Path("status" + n));
        // A missing or empty status file gives -1. stoi stops at the trailing line end, so "0\n"
        // reads as 0.
        runs.push_back({status.empty() ? -1 : std::stoi(status), ReadFile(scratch.Path("out" + n)),
                        ReadFile(scratch.Path("err" + n))});
    }
    return runs;
}

// Builds an address in dash notation with two upper-case hex digits per field. For example, Mac(0,
// 0x99) gives "02-00-00-00-00-99", and Mac(3, 99) gives "02-00-00-00-03-63" because 99 is printed
// in hex. The buffer holds the 17 characters and the terminator.
std::string Mac(int fifth, int last) {
    char text[24];
    std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", fifth, last);
    return text;
}

// Splits on line feeds. A final line end adds no empty line, so "a\nb\n" gives two lines and an
// empty text gives none. A carriage return stays part of its line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The stations of the window's scan test: serial, one per adapter, one on
// both, one answering commands only at its MAC, one answering none.
SimSetup WindowScanSetup() {
    // A link is named after its adapter with an s appended, and the station sits on that end. ap2
    // sits on both links, so both adapters find it and it fills two rows. rep announces an address
    // ending in 99 but answers from its MAC ending in 03. mute takes no command at all.
    return {
        .adapters = {"kc0", "kc1"},
        .serial = true,
        .stations = {
            "name=ser,link=serial,type=2,essid=bench,channel=3,domain=FCC,"
            "manufacturer=Serial Works",
            "name=ap1,link=kc0s,mac=" + Mac(0, 1) + ",type=3,essid=north,channel=11,domain=ETSI",
            "name=ap2,link=kc0s+kc1s,mac=" + Mac(0, 2) + ",type=1,essid=south,channel=1,domain=MKK",
            "name=rep,link=kc1s,mac=" + Mac(0, 3) + ",addr=" + Mac(0, 0x99) +
                ",commands-at=mac,type=4,essid=relay,channel=6,domain=IC",
            "name=mute,link=kc1s,mac=" + Mac(0, 4) + ",commands-at=none,manufacturer=Quiet Co",
        }};
}

// Help needs no network and no station, so this test runs even without the namespace.
TEST(KestrelctlHelp, each_command_explains_its_options_and_the_exit_codes) {
    Scratch scratch;
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"scan", "--adapter"},
        {"show", "STATION"},
        {"set", "--essid"},
        {"acl", "mode"},
        {"passwd", "--new-password-file"},
        {"apply", "--check"},
        {"export", "--json"},
        {"session", "STATION"},
    };
    // Each subcommand's help must name one of its own options and carry the shared exit-code
    // lines. The leading blanks in " 11" and " 12" keep them from matching inside a longer number.
    for (const auto& [command, option] : commands) {
        const CtlRun help = Ctl(scratch, command + " --help");
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(option), std::string::npos) << command << ":\n" << help.out;
        EXPECT_NE(help.out.find("8  no right to raw frames"), std::string::npos) << command;
        EXPECT_NE(help.out.find(" 11  written, but the station does not hold every field"),
                  std::string::npos)
            << command;
        EXPECT_NE(help.out.find(" 12  written, not verified"), std::string::npos) << command;
    }
    // A password is never an argument.
    EXPECT_EQ(Ctl(scratch, "--password admin show serial").status, 2);
}

TEST(KestrelctlScan, prints_the_windows_rows_and_every_field_as_json) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(WindowScanSetup());
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    // With the simulator's serial path given as the port list, the first row of the scan is ser
    // over RS232.
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;

    const CtlRun text = Ctl(scratch, "scan");
    EXPECT_EQ(text.status, 0) << text.err;
    // The table has one row per answer, not per station. ap2 appears twice, once per adapter. rep
    // is listed under its announced address, not its MAC. mute takes no command, so its row
    // carries neither type nor ESSID.
    const std::vector<std::string> expected = {
        "Station            Link     Type           CH  Model               ESSID               "
        "Domain",
        "01 02 01 06 03 03  RS232    Ad-Hoc         3   Serial Works        bench               "
        "FCC",
        "02 00 00 00 00 01  Ethernet AP             11  Nimbus Radio        north               "
        "ETSI",
        "02 00 00 00 00 02  Ethernet Infrastructure 1   Nimbus Radio        south               "
        "MKK",
        "02 00 00 00 00 02  Ethernet Infrastructure 1   Nimbus Radio        south               "
        "MKK",
        "02 00 00 00 00 99  Ethernet Repeater       6   Nimbus Radio        relay               IC",
        "02 00 00 00 00 04  Ethernet                0   Quiet Co                                "
        "FCC",
    };
    // Lines compares whole rows, so column widths and padding are part of the check.
    EXPECT_EQ(Lines(text.out), expected);
    // Each adapter searched once, by its own worker.
    EXPECT_EQ(sim.CountLines({" ap2 kc0s rx identity-request "}), 2);
    EXPECT_EQ(sim.CountLines({" ap2 kc1s rx identity-request "}), 2);

    // Only kc1 is searched and the serial port is skipped, so ap1 (kc0 only) and ser must both be
    // absent from the JSON.
    const CtlRun json = Ctl(scratch, "scan --json --no-serial --adapter kc1");
    EXPECT_EQ(json.status, 0) << json.err;
    // ap2, then the repeater addressed at its MAC since its station address
    // took no command, then the mute station.
    const std::string out = json.out;
    EXPECT_NE(out.find("\"adapter\": \"kc1\""), std::string::npos) << out;
    EXPECT_EQ(out.find("\"adapter\": \"kc0\""), std::string::npos) << out;
    EXPECT_EQ(out.find("RS232"), std::string::npos) << out;
    // listed_as keeps the table's text for the announced address, trailing blank included. station
    // and reply_source give the MAC that commands were sent to.
    EXPECT_NE(out.find("\"listed_as\": \"02 00 00 00 00 99 \""), std::string::npos) << out;
    EXPECT_NE(out.find("\"station\": \"" + Mac(0, 3) + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"reply_source\": \"" + Mac(0, 3) + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"essid\": \"relay\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"firmware_version\": \"2.0.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"type\": \"Repeater\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"domain\": \"IC\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"manufacturer\": \"Quiet Co\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"model\": \"NR-11\""), std::string::npos) << out;
    // JSON gives mute's missing type as null, not as an empty string.
    EXPECT_NE(out.find("\"type\": null"), std::string::npos) << out;
}

// Only station a gets the extra keys. a sits at Mac(1, 1) and b at Mac(1, 2). Among the keys, only
// the serial station ser sets password=admin explicitly.
SimSetup TwoStations(const std::string& adapter, const std::string& extra = "") {
    return {.adapters = {adapter},
            .serial = true,
            .stations = {
                "name=ser,link=serial,essid=serialnet,password=admin",
                "name=a,link=" + adapter + "s,mac=" + Mac(1, 1) + ",essid=alpha,channel=3" + extra,
                "name=b,link=" + adapter + "s,mac=" + Mac(1, 2) + ",essid=beta,channel=6",
            }};
}

TEST(KestrelctlSet, writes_once_with_the_restart_then_reports_unchanged_and_writes_nothing) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(TwoStations("kd0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    // The password file ends with a line end, as an editor saves it, and the station still accepts
    // admin from it.
    WriteFile(scratch.Path("pw"), "admin\n");

    const std::string set = "--password-file " + scratch.Path("pw") + " set " + Mac(1, 2) +
                            " --essid lab --channel 11 --type ad-hoc";
    // The first run against b: the type, ESSID and channel writes each reach b exactly once,
    // followed by one store and one restart.
    const CtlRun first = Ctl(scratch, set);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "changed\n");
    EXPECT_NE(first.err.find("Configuration: Configure has been modify"), std::string::npos);
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"ATn2\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"ATESSID=\\\"lab\\\"\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"ATc=11\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"AT&w\\r\\n\""}), 1);
    // The restart was awaited: the station was polled back after it.
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"ATz\\r\\n\""}), 1);
    // Station a was never written.
    EXPECT_EQ(sim.CountLines({" a kd0s rx command \"AT&w"}), 0);

    // The same command again, this time naming the adapter. b already holds every asked value, so
    // the output is unchanged.
    const CtlRun again = Ctl(scratch, "--adapter kd0 " + set);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "unchanged\n");
    // b saw the session-opening command only once across both runs. The second run compared what
    // it read and opened no session.
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"AT#999=1"}), 1);
    // There is still one store in total, so the second run stored nothing.
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"AT&w\\r\\n\""}), 1);

    // Reading back with show needs no password. The values stored above are what b now reports.
    const CtlRun shown = Ctl(scratch, "--json show " + Mac(1, 2));
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\"essid\": \"lab\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"channel\": 11"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"type\": \"Ad-Hoc\""), std::string::npos) << shown.out;
}

TEST(KestrelctlAcl, adds_lists_deletes_and_sets_the_mode_each_stored_with_one_restart) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(TwoStations("ke0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    const std::string env = "KESTREL_PASSWORD=admin";
    // The station is given in colon notation, with blanks on both sides so it can sit between the
    // global flags and the acl words.
    const std::string station = " acl 02:00:00:00:01:01 ";

    // Two addresses in two notations and letter cases. The station receives the first as twelve
    // upper-case hex digits with no separators.
    const CtlRun add = Ctl(scratch, station + "add 00-11-22-33-44-aa 0011223344BB", env);
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(sim.CountLines({" a ke0s rx command \"ATs+0011223344AA\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" a ke0s rx command \"AT&w\\r\\n\""}), 1);

    const CtlRun del = Ctl(scratch, station + "del 00:11:22:33:44:AA", env);
    EXPECT_EQ(del.status, 0) << del.err;
    const CtlRun mode = Ctl(scratch, "--json" + station + "mode include", env);
    EXPECT_EQ(mode.status, 0) << mode.err;
    // With allow_exceptions false, text that is not JSON gives a discarded value instead of
    // throwing, so the checks below report it.
    const auto modeJson = nlohmann::json::parse(mode.out, nullptr, false);
    EXPECT_EQ(modeJson.value("result", ""), "changed") << mode.out;
    EXPECT_EQ(modeJson.value("verified", false), true) << mode.out;
    EXPECT_EQ(modeJson["after"]["access"],
              (nlohmann::json{{"mode", "include"}, {"list", {"0011223344BB"}}}))
        << mode.out;
    // add, del and mode were three runs, and each stored once, so the count is three.
    EXPECT_EQ(sim.CountLines({" a ke0s rx command \"AT&w\\r\\n\""}), 3);

    // list runs with no password in its environment and still succeeds.
    const CtlRun list = Ctl(scratch, station + "list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "mode include\n0011223344BB\n");
    const CtlRun json = Ctl(scratch, "--json" + station + "list");
    // The indentation of the pretty-printed JSON is part of the match.
    EXPECT_NE(json.out.find("\"entries\": [\n    \"0011223344BB\"\n  ]"), std::string::npos)
        << json.out;

    // A delete of an address that is not listed sends nothing and says so.
    const CtlRun missing = Ctl(scratch, station + "del 001122334499", env);
    // An address not in the list is refused with 2, before any removal command reaches a.
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("not in the access list"), std::string::npos) << missing.err;
    EXPECT_EQ(sim.CountLines({" a ke0s rx command \"ATs-001122334499"}), 0);
}

TEST(KestrelctlPasswd, changes_the_password_the_old_one_then_fails_with_its_own_exit_code) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(TwoStations("kf0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    // The old and new passwords each go into a file with a trailing line end, so neither appears
    // on the command line.
    WriteFile(scratch.Path("old"), "admin\n");
    WriteFile(scratch.Path("new"), "s3cret\n");

    const CtlRun change = Ctl(scratch, "--password-file " + scratch.Path("old") +
                                           " passwd serial "
                                           "--new-password-file " +
                                           scratch.Path("new"));
    EXPECT_EQ(change.status, 0) << change.err;
    EXPECT_NE(change.err.find("Password: New passwd vaild"), std::string::npos) << change.err;
    // The change command carries the old and new passwords separated by a slash.
    EXPECT_EQ(sim.CountLines({" ser serial rx command \"AT#pwadmin/s3cret\\r\\n\""}), 1);

    // After the change, admin no longer opens a session: the run exits 5 with the station's own
    // refusal, while the new password works.
    const CtlRun refused = Ctl(scratch, "set serial --essid x", "KESTREL_PASSWORD=admin");
    EXPECT_EQ(refused.status, 5) << refused.err;
    EXPECT_NE(refused.err.find("Open Session [warning]: Error Password"), std::string::npos);
    const CtlRun accepted = Ctl(scratch, "set serial --essid x", "KESTREL_PASSWORD=s3cret");
    EXPECT_EQ(accepted.status, 0) << accepted.err;
}

TEST(KestrelctlExit, each_failure_has_its_code_and_message) {
    SKIP_WITHOUT_NAMESPACE();
    // The extra key goes to station a only, which answers discovery but takes no command.
    SimStations sim(TwoStations("kg0", ",commands-at=none"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    const std::string env = "KESTREL_PASSWORD=admin";

    // Three fields are no station address. This is a usage error, 2, raised before any search.
    const CtlRun badStation = Ctl(scratch, "show 02-00-00", env);
    EXPECT_EQ(badStation.status, 2);
    EXPECT_NE(badStation.err.find("is no station"), std::string::npos);

    // A well-formed address that nobody answers for gives 3.
    const CtlRun absent = Ctl(scratch, "show 02-00-00-00-09-09", env);
    EXPECT_EQ(absent.status, 3);
    EXPECT_NE(absent.err.find("no station 02-00-00-00-09-09 found"), std::string::npos);

    // An @ form that matches no listed station also gives 3, and show needs no password for it.
    const CtlRun row = Ctl(scratch, "show @9");
    EXPECT_EQ(row.status, 3);

    // Station a answers discovery but takes no command.
    const CtlRun silent = Ctl(scratch, "set " + Mac(1, 1) + " --essid x", env);
    EXPECT_EQ(silent.status, 4) << silent.err;

    const CtlRun wrong = Ctl(scratch, "set serial --essid x", "KESTREL_PASSWORD=nimda");
    EXPECT_EQ(wrong.status, 5);
    EXPECT_NE(wrong.err.find("Open Session [warning]: Error Password"), std::string::npos);

    // With no password at all the run still exits 5, but with kestrelctl's own words rather than
    // the station's.
    const CtlRun none = Ctl(scratch, "set serial --essid x");
    EXPECT_EQ(none.status, 5);
    EXPECT_NE(none.err.find("no password"), std::string::npos) << none.err;

    // The station refuses a new password of 1 to 10 characters only when it
    // cannot keep it: here it refuses the empty one.
    const CtlRun refused = Ctl(scratch, "passwd serial", env + " KESTREL_NEW_PASSWORD=");
    // The station refused the change, and that has its own exit code, 6.
    EXPECT_EQ(refused.status, 6);
    EXPECT_NE(refused.err.find("Password: Chnage Fail"), std::string::npos) << refused.err;

    const CtlRun badChannel = Ctl(scratch, "set serial --channel 14", env);
    EXPECT_EQ(badChannel.status, 2);
    // The sessions counted on ser are the ones opened by the runs above. The channel-14 run,
    // refused as a usage error, added none.
    EXPECT_EQ(sim.CountLines({" ser serial rx command \"AT#999=1"}), 2);

    // setpriv drops CAP_NET_RAW from the bounding set, so kestrelctl cannot open its raw channel
    // and exits 8. --no-serial leaves the Ethernet search as the only one.
    const CtlRun noRights = Ctl(scratch, "--no-serial scan", "setpriv --bounding-set=-net_raw");
    EXPECT_EQ(noRights.status, 8) << noRights.err;
    // The line names the adapter whose channel did not open.
    EXPECT_NE(noRights.err.find("kg0: Kestrel: Unable to open VxD, Error code:1"),
              std::string::npos)
        << noRights.err;

    // An unknown network type name is a usage error.
    const CtlRun usage = Ctl(scratch, "set serial --type mesh");
    EXPECT_EQ(usage.status, 2);
}

TEST(KestrelctlPassword, never_shows_in_the_process_list) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(TwoStations("kh0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    // A string found nowhere else, so a hit in /proc can only come from this run.
    const std::string secret = "Zq7admin";
    WriteFile(scratch.Path("pw"), "admin\n");
    WriteFile(scratch.Path("new"), secret + "\n");

    // fork and execl replace Ctl here, so the child's argument list is exactly these words: file
    // paths, but never a password.
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string pw = scratch.Path("pw"), fresh = scratch.Path("new");
        ::execl(KESTRELCTL_PATH, "kestrelctl", "--password-file", pw.c_str(), "passwd",
                Mac(1, 1).c_str(), "--new-password-file", fresh.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    // looks counts process entries whose command line names kestrelctl. seen counts those holding
    // the secret.
    int looks = 0, seen = 0, status = 0;
    // Polls until the child exits. WNOHANG returns 0 while it is still running.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        DIR* proc = ::opendir("/proc");
        // Every /proc entry is tried. Entries that are not processes give an empty command line
        // and count for nothing. find also works across the NUL bytes that separate the arguments.
        while (dirent* entry = ::readdir(proc)) {
            const std::string cmdline =
                ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
            if (cmdline.find("kestrelctl") != std::string::npos) ++looks;
            if (cmdline.find(secret) != std::string::npos) ++seen;
        }
        ::closedir(proc);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // More than ten sightings show the sweeps really overlapped the run, which gives the zero
    // below its meaning.
    EXPECT_GT(looks, 10);
    EXPECT_EQ(seen, 0);
    // The new password did reach a, inside the change command.
    EXPECT_EQ(sim.CountLines({" a kh0s rx command \"AT#pwadmin/" + secret}), 1);
}

TEST(KestrelctlApply, checks_then_applies_with_the_fewest_writes) {
    SKIP_WITHOUT_NAMESPACE();
    // a starts with exclude mode, b already lists 001122334455, and c has type 3, which the state
    // file calls ap.
    SimStations sim(
        {.adapters = {"ki0"},
         .serial = false,
         .stations = {
             "name=a,link=ki0s,mac=" + Mac(2, 1) + ",essid=alpha,channel=3,acl-mode=exclude",
             "name=b,link=ki0s,mac=" + Mac(2, 2) + ",essid=beta,channel=6,acl=001122334455",
             "name=c,link=ki0s,mac=" + Mac(2, 3) + ",essid=gamma,channel=6,type=3",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    // a asks only a new ESSID, since its channel is 3 already. b asks include mode and a list in
    // two notations whose first entry it already holds. c asks exactly what it has.
    WriteFile(
        scratch.Path("state.json"),
        R"({
  ")" + Mac(2, 1) +
            R"(": {"essid": "alpha2", "channel": 3},
  ")" + Mac(2, 2) +
            R"(": {"access": {"mode": "include", "list": ["00:11:22:33:44:55", "0011223344AA"]}},
  ")" + Mac(2, 3) +
            R"(": {"type": "ap", "essid": "gamma", "channel": 6}
})");
    const std::string env = "KESTREL_PASSWORD=admin";
    // --check runs without a password. Below it is shown to open no session on any station.
    const CtlRun check = Ctl(scratch, "apply --check " + scratch.Path("state.json"));
    EXPECT_EQ(check.status, 0) << check.err;
    const auto lines = Lines(check.out);
    // Four lines: one before the stations, then one per station in the file's order.
    ASSERT_EQ(lines.size(), 4u) << check.out;
    EXPECT_EQ(lines[1], Mac(2, 1) + "   would change  essid alpha -> alpha2");
    EXPECT_EQ(lines[2],
              Mac(2, 2) + "   would change  access mode -> include; access add 0011223344AA");
    EXPECT_EQ(lines[3], Mac(2, 3) + "   unchanged");
    EXPECT_EQ(sim.CountLines({"AT#999=1"}), 0);

    // Applying for real: a gets one ESSID write and one store. b gets only the missing entry and
    // the mode, with no removal, no ESSID write and one store. c is never opened.
    const CtlRun apply = Ctl(scratch, "--json apply " + scratch.Path("state.json"), env);
    EXPECT_EQ(apply.status, 0) << apply.err;
    EXPECT_NE(apply.out.find("\"result\": \"changed\""), std::string::npos) << apply.out;
    EXPECT_NE(apply.out.find("\"result\": \"unchanged\""), std::string::npos) << apply.out;
    EXPECT_EQ(sim.CountLines({" a ki0s rx command \"ATESSID=\\\"alpha2\\\"\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" a ki0s rx command \"AT&w"}), 1);
    EXPECT_EQ(sim.CountLines({" b ki0s rx command \"ATs+0011223344AA\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" b ki0s rx command \"ATsa1\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" b ki0s rx command \"ATs-"}), 0);
    EXPECT_EQ(sim.CountLines({" b ki0s rx command \"ATESSID="}), 0);
    EXPECT_EQ(sim.CountLines({" b ki0s rx command \"AT&w"}), 1);
    EXPECT_EQ(sim.CountLines({" c ki0s rx command \"AT#999=1"}), 0);

    // A second check finds nothing left to change.
    const CtlRun again = Ctl(scratch, "apply --check " + scratch.Path("state.json"));
    EXPECT_EQ(Lines(again.out).size(), 4u);
    EXPECT_EQ(again.out.find("would change"), std::string::npos) << again.out;
}

TEST(KestrelctlLookup, finds_a_named_station_by_its_own_address_on_any_adapter_without_a_scan) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(
        {.adapters = {"kl0", "kl1", "kl2"},
         .serial = false,
         .stations = {
             "name=near,link=kl0s,mac=" + Mac(4, 1) + ",essid=near",
             // Announces an address that is not the one it answers from.
             "name=alias,link=kl1s,mac=" + Mac(4, 3) + ",addr=" + Mac(4, 0x99) + ",essid=alias",
             "name=far,link=kl2s,mac=" + Mac(4, 2) + ",essid=far,channel=9",
             "name=other,link=kl2s,mac=" + Mac(4, 4) + ",essid=other",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;

    // far is asked for by its own MAC and found on kl2, the third adapter.
    const CtlRun show = Ctl(scratch, "--json show " + Mac(4, 2));
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("\"adapter\": \"kl2\""), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("\"essid\": \"far\""), std::string::npos) << show.out;
    // Asked by its own address: no broadcast reached the other stations.
    EXPECT_GE(sim.CountLines({" far kl2s rx identity-request "}), 1);
    EXPECT_EQ(sim.CountLines({" other ", " rx "}), 0);
    EXPECT_EQ(sim.CountLines({" near ", " rx "}), 0);

    // The address a scan lists it under is found among the discovery answers.
    const CtlRun listed = Ctl(scratch, "--json show " + Mac(4, 0x99));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"adapter\": \"kl1\""), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\"essid\": \"alias\""), std::string::npos) << listed.out;

    const CtlRun absent = Ctl(scratch, "show " + Mac(4, 9));
    EXPECT_EQ(absent.status, 3) << absent.err;
    EXPECT_NE(absent.err.find("no station " + Mac(4, 9) + " found"), std::string::npos);
}

TEST(KestrelctlExport, prints_what_apply_takes_and_applying_it_back_changes_nothing) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(
        {.adapters = {"ke0"},
         .serial = false,
         .stations = {
             "name=a,link=ke0s,mac=" + Mac(3, 2) +
                 ",essid=Caf\xe9,channel=11,acl-mode=include,acl=0011223344AA+001122334455",
             "name=r,link=ke0s,mac=" + Mac(3, 1) + ",type=4,essid=relay,channel=1",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    // export reads only, so it needs no password.
    const CtlRun exported = Ctl(scratch, "export");
    EXPECT_EQ(exported.status, 0) << exported.err;
    // Addresses in order; a repeater's type is one apply cannot set, so it
    // is left out; the list as the station keeps it; no password.
    EXPECT_EQ(exported.out, "{\n  \"" + Mac(3, 1) + R"(": {
    "access": {
      "list": [],
      "mode": "exclude"
    },
    "channel": 1,
    "essid": "relay",
    "firmware_version": "2.0.0"
  },
  ")" + Mac(3, 2) + R"(": {
    "access": {
      "list": [
        "0011223344AA",
        "001122334455"
      ],
      "mode": "include"
    },
    "channel": 11,
    "essid": "Café",
    "firmware_version": "2.0.0",
    "type": "ap"
  }
}
)");
    // Export opened no session on either station.
    EXPECT_EQ(sim.CountLines({"AT#999=1"}), 0);
    WriteFile(scratch.Path("backup.json"), exported.out);
    const CtlRun back =
        Ctl(scratch, "apply " + scratch.Path("backup.json"), "KESTREL_PASSWORD=admin");
    EXPECT_EQ(back.status, 0) << back.err;
    const auto rows = Lines(back.out);
    // Three lines: one before the stations, then both stations unchanged.
    ASSERT_EQ(rows.size(), 3u) << back.out;
    EXPECT_EQ(rows[1], Mac(3, 1) + "   unchanged");
    EXPECT_EQ(rows[2], Mac(3, 2) + "   unchanged");
    // Applying the backup needed no write, so it opened no session either.
    EXPECT_EQ(sim.CountLines({"AT#999=1"}), 0);
}

// A site where nothing answers (a power cut, a switch down) must not pass
// for an empty fleet: a backup taken from it would wipe the last good one.
TEST(KestrelctlExport, of_a_site_where_nothing_answered_says_so_and_fails) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kx0"}, .serial = false, .stations = {}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    const CtlRun exported = Ctl(scratch, "--no-serial export");
    // The run exits 4 but still prints an empty object, and the reason goes to standard error.
    EXPECT_EQ(exported.status, 4) << exported.err;
    EXPECT_EQ(exported.out, "{}\n");
    EXPECT_NE(exported.err.find("kestrelctl: no station answered: nothing exported"),
              std::string::npos)
        << exported.err;
}

TEST(KestrelctlCapture, writes_frames_of_every_adapter_and_serial_bursts_that_tshark_decodes) {
    SKIP_WITHOUT_NAMESPACE();
    // The capture is checked by decoding it, so the test is skipped where tshark is not installed.
    if (RunCommand("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "no tshark";
    SimStations sim(TwoStations("kj0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    const std::string capture = scratch.Path("all.pcapng");
    const CtlRun scan = Ctl(scratch, "--capture " + capture + " scan");
    ASSERT_EQ(scan.status, 0) << scan.err;

    const std::string decoded = scratch.Path("decoded.txt");
    // KESTREL_DISSECTOR is a Lua dissector loaded with -X lua_script. Each frame gives one line:
    // its interface name, a tab, then its Info column.
    ASSERT_EQ(RunCommand("tshark -X lua_script:" KESTREL_DISSECTOR " -r " + capture +
                         " -T fields -e frame.interface_name -e _ws.col.Info >" + decoded +
                         " 2>/dev/null"),
              0);
    const std::string text = ReadFile(decoded);
    // Both Ethernet stations' identity replies, received on the adapter.
    EXPECT_NE(text.find("kj0\tIdentity reply " + std::string("02:00:00:00:01:01")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kj0\tIdentity reply 02:00:00:00:01:02"), std::string::npos) << text;
    EXPECT_NE(text.find("kj0\tCommand \"ATESSID\\13\\"), std::string::npos) << text;
    // The serial line: AT text each way, and the SLIP-framed identity reply.
    EXPECT_NE(text.find("serial\tCommand ATESSID\\r\\n"), std::string::npos) << text;
    EXPECT_NE(text.find("serial\tText serialnet\\r\\n"), std::string::npos) << text;
    EXPECT_NE(text.find("serial\tIdentity reply"), std::string::npos) << text;
    // The workers' parts are merged away.
    EXPECT_EQ(RunCommand("ls " + capture + ".part.* >/dev/null 2>&1"), 2);
}

TEST(KestrelctlLookup, each_kind_of_address_finds_its_station_with_its_firmware_information) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(
        {.adapters = {"km0", "km1"},
         .serial = true,
         .stations = {
             "name=ser,link=serial,essid=bench,model=SER-1,version=3.4",
             "name=own,link=km0s,mac=" + Mac(6, 1) + ",essid=own,model=OWN-1,version=1.7",
             // Answers discovery from its MAC, commands at the address it announces.
             "name=alias,link=km1s,mac=" + Mac(6, 3) + ",addr=" + Mac(6, 0x99) +
                 ",essid=alias,model=ALI-2,version=2.5",
             // Takes commands only at its MAC.
             "name=relay,link=km1s,mac=" + Mac(6, 4) + ",addr=" + Mac(6, 0x98) +
                 ",commands-at=mac,essid=relay,model=REL-3,version=4.2",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    // adapter holds the JSON text of the field: a quoted name for an Ethernet station, and null
    // for the serial one.
    struct Case {
        std::string station;
        int status;
        std::string adapter, essid, model, version;
    };
    const Case cases[] = {
        // The version bytes as the information dialog shows them.
        {Mac(6, 1), 0, "\"km0\"", "own", "OWN-1", "49.3.7"},
        {Mac(6, 0x99), 0, "\"km1\"", "alias", "ALI-2", "50.3.5"},
        {Mac(6, 0x98), 0, "\"km1\"", "relay", "REL-3", "52.3.2"},
        {"serial", 0, "null", "bench", "SER-1", "51.3.4"},
        {Mac(6, 9), 3, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.station);
        const CtlRun show = Ctl(scratch, "--json show " + c.station);
        EXPECT_EQ(show.status, c.status) << show.err;
        // A failed lookup prints no document, so only its exit status is checked.
        if (c.status != 0) continue;
        const auto out = nlohmann::json::parse(show.out, nullptr, false);
        ASSERT_TRUE(out.is_object()) << show.out;
        // dump turns the field back into JSON text, so "\"km0\"" matches a string and "null"
        // matches null.
        EXPECT_EQ(out["adapter"].dump(), c.adapter);
        EXPECT_EQ(out["essid"], c.essid);
        EXPECT_EQ(out["model"], c.model);
        EXPECT_EQ(out["firmware_version"], c.version);
    }
}

// Stations 1..n on the first adapter and the rest on the second.
std::vector<std::string> ManyStations(int count, int onFirst, const std::string& extra = "") {
    std::vector<std::string> stations;
    for (int n = 1; n <= count; ++n)
        stations.push_back("name=s" + std::to_string(n) +
                           ",link=" + (n <= onFirst ? "kn0s" : "kn1s") + ",mac=" + Mac(7, n) +
                           ",essid=fleet,channel=6" + extra);
    return stations;
}

// Each address from Mac(7, 1) to Mac(7, count) gets its own parsed copy of settings. dump writes
// compact JSON with the keys in nlohmann's default sorted order.
std::string ApplyFile(int count, const std::string& settings) {
    nlohmann::json file = nlohmann::json::object();
    for (int n = 1; n <= count; ++n)
        file[Mac(7, n)] = nlohmann::json::parse(settings);
    return file.dump();
}

// A fleet for the scan table: station n has settings of its own, so that a
// row holding another station's answers shows.
struct FleetStation {
    // Station n gets MAC Mac(8, n), name f followed by n, and ESSID net followed by n.
    int number;
    std::string adapter; // near end
    std::string extra;   // more simulator keys
};

// Entry k is the name the scan gives type k + 1, as the window scan's rows show for types 1 to 4.
// So FleetTypes[n % 4] names type 1 + n % 4.
const char* const FleetTypes[] = {"Infrastructure", "Ad-Hoc", "AP", "Repeater"};

// For example, station 30 gets channel 1 + 30 % 13 = 5 and type 1 + 30 % 4 = 3, which shows as
// FleetTypes[2], AP. Channels stay within 1 to 13.
std::string FleetStationKeys(const FleetStation& station) {
    const int n = station.number;
    return "name=f" + std::to_string(n) + ",link=" + station.adapter + "s,mac=" + Mac(8, n) +
           ",essid=net" + std::to_string(n) + ",channel=" + std::to_string(1 + n % 13) +
           ",type=" + std::to_string(1 + n % 4) + station.extra;
}

// Numbers run from first to first + count - 1, and every station gets the same extra keys.
std::vector<FleetStation> FleetOn(const std::string& adapter, int first, int count,
                                  const std::string& extra = "") {
    std::vector<FleetStation> stations;
    for (int n = first; n < first + count; ++n)
        stations.push_back({n, adapter, extra});
    return stations;
}

// The stations of a link in the order their first discovery answers left.
std::vector<std::string> AnswerOrder(const SimStations& sim, const std::string& link) {
    // Each log line is read as time, station, link, direction and event. Only identity replies
    // sent on the given link count. A station keeps the place of its first reply, so repeated
    // replies do not move it.
    std::vector<std::string> order;
    for (const std::string& line : sim.LogLines()) {
        std::istringstream words(line);
        std::string seconds, station, on, dir, event;
        words >> seconds >> station >> on >> dir >> event;
        if (on != link || dir != "tx" || event != "identity-reply") continue;
        if (std::find(order.begin(), order.end(), station) == order.end()) order.push_back(station);
    }
    return order;
}

TEST(KestrelctlScan, lists_every_station_that_answers_once_with_its_own_configuration) {
    SKIP_WITHOUT_NAMESPACE();
    struct Case {
        const char* name;
        std::vector<std::string> adapters;
        std::vector<FleetStation> stations;
        std::vector<int> silentAfterDiscovery; // answer discovery, then no query
        bool exportToo = false;                // export reads every station as well
    };
    // Six stations on one adapter whose answer-ms keys differ, so the order of their answers need
    // not follow their numbers.
    std::vector<FleetStation> slowAndQuick = FleetOn("kf0", 1, 6);
    const char* const delays[] = {
        "", ",answer-ms=900", ",answer-ms=60", ",answer-ms=2500", ",answer-ms=300", ""};
    for (size_t k = 0; k < slowAndQuick.size(); ++k)
        slowAndQuick[k].extra = delays[k];
    std::vector<FleetStation> withSilent = FleetOn("kf0", 1, 5);
    // Index 2 is station 3. It answers discovery, then stays silent to the five listed read
    // commands.
    withSilent[2].extra = ",silent-to=ATn+ATi+ATESSID+AT#c+ATdomain";
    // Sixty stations: 1 to 30 on kf0 and 31 to 60 on kf1.
    std::vector<FleetStation> sixty = FleetOn("kf0", 1, 30);
    for (const FleetStation& station : FleetOn("kf1", 31, 30))
        sixty.push_back(station);
    const Case cases[] = {
        {"one station", {"kf0"}, FleetOn("kf0", 1, 1), {}},
        {"30 on one adapter", {"kf0"}, FleetOn("kf0", 1, 30), {}, true},
        {"60 over two adapters", {"kf0", "kf1"}, sixty, {}},
        {"answers slow and quick", {"kf0"}, slowAndQuick, {}},
        {"one silent after discovery", {"kf0"}, withSilent, {3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> keys;
        for (const FleetStation& station : c.stations)
            keys.push_back(FleetStationKeys(station));
        // Each case builds its own simulator from its stations' keys.
        SimStations sim({.adapters = c.adapters, .stations = keys});
        std::string why;
        ASSERT_TRUE(sim.Ready(&why)) << why;
        SetAbsentComPorts();
        Scratch scratch;
        const CtlRun scan = Ctl(scratch, "--no-serial --json scan");
        EXPECT_EQ(scan.status, 0) << scan.err;
        const auto rows = nlohmann::json::parse(scan.out, nullptr, false);
        ASSERT_TRUE(rows.is_array()) << scan.out << scan.err;
        // One row per station: none missed and none listed twice.
        ASSERT_EQ(rows.size(), c.stations.size()) << scan.out;
        // Adapters in their order, each one's stations in answer order.
        std::vector<std::string> expectedOrder;
        // The expected order comes from the simulator's log: adapters in setup order, and on each
        // adapter the stations in the order their replies went out.
        for (const std::string& adapter : c.adapters)
            for (const std::string& name : AnswerOrder(sim, adapter + "s"))
                expectedOrder.push_back(name);
        ASSERT_EQ(expectedOrder.size(), c.stations.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            const auto& row = rows[r];
            // A name such as f12 gives station number 12.
            const int n = std::stoi(expectedOrder[r].substr(1));
            const auto station = std::find_if(c.stations.begin(), c.stations.end(),
                                              [&](const FleetStation& s) { return s.number == n; });
            ASSERT_NE(station, c.stations.end());
            SCOPED_TRACE(row.dump());
            // Row numbers start at 1.
            EXPECT_EQ(row["row"], r + 1);
            EXPECT_EQ(row["station"], Mac(8, n));
            EXPECT_EQ(row["adapter"], station->adapter);
            const bool silent =
                std::find(c.silentAfterDiscovery.begin(), c.silentAfterDiscovery.end(), n) !=
                c.silentAfterDiscovery.end();
            if (silent) {
                // The silent station keeps its row, lists all five reads as unanswered, and has a
                // null type.
                EXPECT_EQ(row["unanswered"], nlohmann::json::array({"network type", "MAC ID",
                                                                    "ESSID", "channel", "domain"}));
                EXPECT_EQ(row["type"], nullptr);
                continue;
            }
            EXPECT_EQ(row["unanswered"], nlohmann::json::array());
            EXPECT_EQ(row["essid"], "net" + std::to_string(n));
            EXPECT_EQ(row["channel"], 1 + n % 13);
            EXPECT_EQ(row["type"], FleetTypes[n % 4]);
        }
        if (!c.exportToo) continue;
        const CtlRun exported = Ctl(scratch, "--no-serial --json export");
        // Export exits 9 when a station left reads unanswered, and 0 otherwise. The object then
        // holds only the stations that answered.
        EXPECT_EQ(exported.status, c.silentAfterDiscovery.empty() ? 0 : 9) << exported.err;
        const auto entries = nlohmann::json::parse(exported.out, nullptr, false);
        ASSERT_TRUE(entries.is_object()) << exported.out << exported.err;
        EXPECT_EQ(entries.size(), c.stations.size() - c.silentAfterDiscovery.size());
        for (const FleetStation& station : c.stations) {
            const std::string key = Mac(8, station.number);
            SCOPED_TRACE(key);
            if (std::find(c.silentAfterDiscovery.begin(), c.silentAfterDiscovery.end(),
                          station.number) != c.silentAfterDiscovery.end()) {
                EXPECT_FALSE(entries.contains(key));
                // The report on the silent station is the last line of standard error: a compact
                // JSON object naming it and what it left unanswered.
                const std::string report = Lines(exported.err).back();
                EXPECT_NE(
                    report.find("{\"station\":\"" + key + "\",\"unanswered\":[\"network type\""),
                    std::string::npos)
                    << report;
                continue;
            }
            ASSERT_TRUE(entries.contains(key)) << exported.out;
            EXPECT_EQ(entries[key]["essid"], "net" + std::to_string(station.number));
            EXPECT_EQ(entries[key]["channel"], 1 + station.number % 13);
        }
    }
}

TEST(KestrelctlApply, finds_and_applies_every_station_of_a_fleet_larger_than_a_scan_lists) {
    SKIP_WITHOUT_NAMESPACE();
    // Thirty-one stations: 16 on kn0 and 15 on kn1.
    SimStations sim({.adapters = {"kn0", "kn1"}, .stations = ManyStations(31, 16)});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    const std::string file = scratch.Path("fleet.json");
    WriteFile(file, ApplyFile(31, R"({"channel": 11})"));
    WriteFile(scratch.Path("password"), "admin\n");
    const CtlRun apply =
        Ctl(scratch, "--json --password-file " + scratch.Path("password") + " apply " + file);
    EXPECT_EQ(apply.status, 0) << apply.err;
    const auto rows = nlohmann::json::parse(apply.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << apply.out;
    ASSERT_EQ(rows.size(), 31u);
    for (const auto& row : rows) {
        // Every row reads changed, with exactly one change, channel 6 to 11.
        EXPECT_EQ(row["result"], "changed") << row.dump();
        EXPECT_EQ(row["changes"], nlohmann::json::array({"channel 6 -> 11"})) << row.dump();
    }
    // The last station stored as the first was.
    EXPECT_GE(sim.CountLines({" s1 ", "AT&w"}), 1);
    EXPECT_EQ(sim.CountLines({" s31 ", "AT&w"}), sim.CountLines({" s1 ", "AT&w"}));
    const CtlRun again = Ctl(scratch, "apply --check " + file);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("would change"), std::string::npos) << again.out;
}

// A capture may hold passwords: it is made new, never over a file that is
// there nor through a link, readable by its owner alone, and so are the parts
// its workers write while it runs.
TEST(KestrelctlCapture, is_made_new_for_its_owner_alone_never_over_a_file_or_through_a_link) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(
        {.adapters = {"kx0", "kx1"},
         .stations = {"name=a,link=kx0s,mac=" + Mac(8, 1), "name=b,link=kx1s,mac=" + Mac(8, 2)}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    const std::string capture = scratch.Path("both.pcapng");
    // The slow run (a scan of kx1, with its pauses) goes on while the others
    // try the same file.
    const std::string slow = scratch.Path("slow.status");
    // The trailing & lets RunCommand return at once. Under umask 022, new files would get 644 and
    // folders 755, so the 600 and 700 seen below come from kestrelctl itself.
    RunCommand("setsid sh -c 'umask 022; " KESTRELCTL_PATH " --no-serial --adapter kx1 --capture " +
               capture + " scan >/dev/null 2>&1; echo $? >" + slow + "' &");
    // 700 ms into the slow scan, its part folders and files already exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(CommandOutput(("stat -c %a " + capture + ".part.*")), "700");
    // sort -u folds the modes of all part files into one line, so "600" means every one of them.
    EXPECT_EQ(CommandOutput(("stat -c %a " + capture + ".part.*/* | sort -u")), "600");

    WriteFile(scratch.Path("target"), "kept");
    RunCommand("ln -s " + scratch.Path("target") + " " + scratch.Path("link.pcapng"));
    // The first name is the file the slow run is still writing. The second is a symbolic link to
    // target. Both are refused with exit 1.
    for (const std::string& taken : {capture, scratch.Path("link.pcapng")}) {
        const CtlRun refused =
            Ctl(scratch, "--no-serial --adapter kx0 --capture " + taken + " show " + Mac(8, 1));
        EXPECT_EQ(refused.status, 1) << taken;
        EXPECT_NE(refused.err.find("kestrelctl: cannot make the capture " + taken + ": "),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("(a capture is always written to a new file)"),
                  std::string::npos)
            << refused.err;
    }
    // Nothing was written through the link: target still has its text.
    EXPECT_EQ(ReadFile(scratch.Path("target")), "kept");
    // Nor through a link to its folder, nor (as root) in a folder another
    // user can change.
    RunCommand("mkdir " + scratch.Path("real") + " " + scratch.Path("open") + " && ln -s " +
               scratch.Path("real") + " " + scratch.Path("via") + " && chmod 0777 " +
               scratch.Path("open"));
    std::vector<std::pair<std::string, std::string>> folders = {
        {scratch.Path("via/c.pcapng"), "the way to it goes through a symbolic link"}};
    // The folder another user can change is refused only when running as root, so that case is
    // added only then.
    if (::geteuid() == 0)
        folders.push_back({scratch.Path("open/c.pcapng"), "another user than root can change"});
    for (const auto& [taken, said] : folders) {
        const CtlRun refused =
            Ctl(scratch, "--no-serial --adapter kx0 --capture " + taken + " show " + Mac(8, 1));
        EXPECT_EQ(refused.status, 1) << taken;
        EXPECT_NE(refused.err.find(said), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("nothing was written"), std::string::npos) << refused.err;
    }
    // No file appeared in real, reached through via, or in open.
    EXPECT_EQ(CommandOutput("find " + scratch.Path("real") + " " + scratch.Path("open") +
                            " -mindepth 1 | wc -l"),
              "0");
    // The refused runs sent no frame to station a.
    EXPECT_EQ(sim.CountLines({" a kx0s rx "}), 0) << "a refused run sent frames";

    // Waits up to 300 × 100 ms for the slow run to write its status.
    for (int waited = 0; waited < 300 && ReadFile(slow).empty(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadFile(slow), "0\n");
    // The finished capture holds only kx1's traffic, has mode 600, and its part folders are gone.
    const std::string slowCapture = ReadFile(capture);
    EXPECT_NE(slowCapture.find("kx1"), std::string::npos);
    EXPECT_EQ(slowCapture.find("kx0"), std::string::npos);
    EXPECT_EQ(CommandOutput(("stat -c %a " + capture)), "600");
    EXPECT_EQ(RunCommand("ls -d " + capture + ".part.* >/dev/null 2>&1"), 2);
}

// Every pcapng block's length, at its start and its end, agrees.
bool WholeBlocks(const std::string& capture) {
    // Each byte goes through uint8_t so a signed char does not carry sign bits into the higher
    // bytes. The four bytes are read little-endian.
    auto le32 = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(static_cast<uint8_t>(capture[at + i])) << (8 * i);
        return value;
    };
    size_t at = 0;
    // Walks the blocks from the start. Each block holds its total length at offset 4 and again in
    // its last four bytes. For example, a 28-byte first block passes when le32(4) and le32(24)
    // both read 28, and the walk resumes at 28.
    while (at + 12 <= capture.size()) {
        const uint32_t total = le32(at + 4);
        if (total < 12 || at + total > capture.size() || le32(at + total - 4) != total)
            return false;
        at += total;
    }
    // Fails on an empty file, or on tail bytes too few to hold a block header.
    return at == capture.size() && at > 0;
}

TEST(KestrelctlCapture, an_interrupted_run_still_writes_what_it_sent) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"ky0"}, .stations = {"name=a,link=ky0s,mac=" + Mac(9, 1)}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    // One simulator serves both signals, and each signal gets a fresh Scratch and capture.
    for (const char* signal : {"TERM", "INT"}) {
        SCOPED_TRACE(signal);
        Scratch scratch;
        const std::string capture = scratch.Path("cut.pcapng");
        // Stopped in the pause after discovery, before any configuration read.
        const std::string script = KESTRELCTL_PATH " --no-serial --capture " + capture +
                                   " scan >/dev/null 2>&1 & pid=$!; sleep 1.5; kill -" + signal +
                                   " $pid; wait $pid; echo $? >" + scratch.Path("status");
        // wait $pid reports how the backgrounded kestrelctl ended, and echo writes that to the
        // status file.
        RunCommand("setsid sh -c '" + script + "'");
        const std::string status = ReadFile(scratch.Path("status"));
        // A shell reports death by a signal as 128 plus the signal number: 143 for TERM (15) and
        // 130 for INT (2).
        EXPECT_EQ(status, std::string(signal) == "TERM" ? "143\n" : "130\n");
        const std::string written = ReadFile(capture);
        EXPECT_TRUE(WholeBlocks(written)) << written.size();
        // The discovery request went out on the adapter, and was written.
        EXPECT_NE(written.find("ky0"), std::string::npos);
        EXPECT_EQ(RunCommand("ls " + capture + ".part.* >/dev/null 2>&1"), 2);
    }
}

// An image of the given size: bytes, then their CRC-16/CCITT-FALSE, low byte first.
std::string FirmwareImage(size_t size, unsigned seed) {
    // The bytes depend on seed, so images built with different seeds differ. The (i >> 7) term
    // shifts the pattern every 128 bytes. ImageWithCrc adds two bytes, so FirmwareImage(3000, 3)
    // is 3002 bytes, the size the upgrade messages count.
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return ImageWithCrc(std::move(body));
}

TEST(KestrelctlUpgrade, transfer_ended_before_the_whole_image_is_a_failure) {
    SKIP_WITHOUT_NAMESPACE();
    Scratch scratch;
    // With end-after=1 the station ends the transfer early. image-out names the file where it
    // stores a finished image.
    SimStations sim(
        {.adapters = {},
         .serial = true,
         .stations = {"name=ser,link=serial,end-after=1,image-out=" + scratch.Path("serial.bin")}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    WriteFile(scratch.Path("image.bin"), FirmwareImage(3000, 3));

    const CtlRun run =
        Ctl(scratch, "upgrade serial " + scratch.Path("image.bin"), "KESTREL_PASSWORD=admin");
    // A transfer cut short is a plain failure, exit 1, not a success with a warning.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Upgrade Task [error]: The station ended the transfer before it had "
                           "the whole firmware image: 1024 of its 3002 bytes were sent."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Upgrade [error]: Firmware Upgrade Fail"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Firmware Upgrade Finish"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("upgraded"), std::string::npos) << run.out;
    // No end acknowledgement was exchanged, and the station stored nothing.
    EXPECT_EQ(sim.CountLines({"transfer-end-ack"}), 0);
    EXPECT_EQ(ReadFile(scratch.Path("serial.bin")), "");
}

TEST(KestrelctlUpgrade, serves_every_station_on_one_veth_its_own_intact_image_in_parallel) {
    SKIP_WITHOUT_NAMESPACE();
    Scratch scratch;
    // More stations than the window's table takes from one adapter.
    constexpr int Stations = 17;
    SimSetup setup{.adapters = {"kk0"}, .serial = false, .stations = {}};
    // Stations u1 to u17 use 512-byte blocks, and each writes what it receives to its own got
    // file.
    for (int n = 1; n <= Stations; ++n)
        setup.stations.push_back(
            "name=u" + std::to_string(n) + ",link=kk0s,mac=" + Mac(3, n) +
            ",block-size=512,image-out=" + scratch.Path("got" + std::to_string(n)));
    // A station of another model is left alone.
    setup.stations.push_back("name=other,link=kk0s,mac=" + Mac(3, 99) +
                             ",model=XR-99,image-out=" + scratch.Path("other"));
    SimStations sim(setup);
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    const std::string image = FirmwareImage(20000, 1);
    WriteFile(scratch.Path("image.bin"), image);

    // --model restricts --all to that model, so the station with another model is never addressed.
    const CtlRun all = Ctl(scratch, "upgrade --all --model NR-11 " + scratch.Path("image.bin"),
                           "KESTREL_PASSWORD=admin");
    EXPECT_EQ(all.status, 0) << all.err;
    for (int n = 1; n <= Stations; ++n) {
        // Every station holds the whole file, CRC bytes included, byte for byte.
        EXPECT_EQ(ReadFile(scratch.Path("got" + std::to_string(n))), image) << "station " << n;
        EXPECT_NE(all.out.find(Mac(3, n) + " 100%"), std::string::npos) << all.out;
        EXPECT_NE(all.out.find(Mac(3, n) + "   kk0       upgraded        2.0.0    "),
                  std::string::npos)
            << all.out;
    }
    EXPECT_EQ(ReadFile(scratch.Path("other")), "");
    EXPECT_EQ(all.out.find(Mac(3, 99)), std::string::npos) << all.out;
}

TEST(KestrelctlUpgrade, upgrades_one_station_with_progress_lines_and_refuses_a_bad_image) {
    SKIP_WITHOUT_NAMESPACE();
    Scratch scratch;
    // ser stores what it receives. Station no has the fault refuse-upgrade.
    SimStations sim({.adapters = {"kl0"},
                     .serial = true,
                     .stations = {"name=ser,link=serial,image-out=" + scratch.Path("serial.bin"),
                                  "name=no,link=kl0s,mac=" + Mac(4, 1) + ",fault=refuse-upgrade"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    const std::string image = FirmwareImage(6000, 2);
    WriteFile(scratch.Path("image.bin"), image);
    std::string broken = image;
    // XOR with 1 flips the lowest bit of byte 100, so the image's CRC no longer matches.
    broken[100] ^= 1;
    WriteFile(scratch.Path("broken.bin"), broken);
    const std::string env = "KESTREL_PASSWORD=admin";

    const CtlRun one = Ctl(scratch, "upgrade serial " + scratch.Path("image.bin"), env);
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(ReadFile(scratch.Path("serial.bin")), image);
    // 6000 body bytes plus the 2 CRC bytes make 6002.
    EXPECT_NE(one.out.find("100%  6002 / 6002 bytes"), std::string::npos) << one.out;
    EXPECT_NE(one.err.find("Upgrade: Firmware Upgrade Finish"), std::string::npos) << one.err;
    // The end acknowledgement reached the station before the re-reads
    // discarded the line's queues, so it finished; back in command mode it
    // answers the re-reads and the session's close.
    EXPECT_EQ(sim.CountLines({"upgrade-finished"}), 1);
    EXPECT_EQ(one.err.find("No Response"), std::string::npos) << one.err;

    const CtlRun bad = Ctl(scratch, "upgrade serial " + scratch.Path("broken.bin"), env);
    EXPECT_EQ(bad.status, 7);
    EXPECT_NE(bad.err.find("Upgrade [error]: Bad CRC16"), std::string::npos) << bad.err;
    const CtlRun missing = Ctl(scratch, "upgrade serial " + scratch.Path("absent.bin"), env);
    EXPECT_EQ(missing.status, 7);
    EXPECT_NE(missing.err.find("Upgrade [error]: Open ERROR"), std::string::npos) << missing.err;

    // --no-serial --all reaches only station no, which refuses, so the run exits 9 with a refused
    // row.
    const CtlRun refused =
        Ctl(scratch, "upgrade --no-serial --all " + scratch.Path("image.bin"), env);
    EXPECT_EQ(refused.status, 9) << refused.err;
    EXPECT_NE(refused.out.find(Mac(4, 1) + "   kl0       refused"), std::string::npos)
        << refused.out;
}

// ------------------------------------------------------------ passwords in captures

TEST(KestrelctlCapture, writes_passwords_as_stars_unless_asked_to_keep_them) {
    SKIP_WITHOUT_NAMESPACE();
    if (RunCommand("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "no tshark";
    SimStations sim({.adapters = {"kp0"},
                     .serial = true,
                     .stations = {"name=ser,link=serial,password=Qx7pw1",
                                  "name=eth,link=kp0s,mac=" + Mac(5, 1) + ",password=Qx7pw1"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    // Old and new passwords travel in the environment. The capture flags go in front of the
    // subcommand.
    auto passwd = [&](const std::string& capture, const std::string& station,
                      const std::string& from, const std::string& to) {
        return Ctl(scratch, capture + " passwd " + station,
                   "KESTREL_PASSWORD=" + from + " KESTREL_NEW_PASSWORD=" + to);
    };
    // -Y keeps only frames that carry a password field. Each gives one line: interface, password,
    // old and new, with tabs kept for empty fields.
    auto decoded = [&](const std::string& capture) {
        const std::string out = scratch.Path("decoded.txt");
        RunCommand("tshark -X lua_script:" KESTREL_DISSECTOR " -r " + capture +
                   " -Y 'kestrel.password or kestrel.password.new' -T fields -e "
                   "frame.interface_name -e kestrel.password -e kestrel.password.old -e "
                   "kestrel.password.new >" +
                   out + " 2>/dev/null");
        return ReadFile(out);
    };

    // Over the serial line and in Ethernet frames: the station gets the
    // passwords, the capture none of their bytes.
    for (const std::string& station : {std::string("serial"), Mac(5, 1)}) {
        // A capture is always a new file.
        const std::string capture = scratch.Path("hidden-" + station + ".pcapng");
        // Both stations start with Qx7pw1, so each run changes Qx7pw1 to Zr9pw2.
        const CtlRun run = passwd("--capture " + capture, station, "Qx7pw1", "Zr9pw2");
        ASSERT_EQ(run.status, 0) << station << ": " << run.err;
        const std::string bytes = ReadFile(capture);
        EXPECT_EQ(bytes.find("Qx7pw1"), std::string::npos) << station;
        EXPECT_EQ(bytes.find("Zr9pw2"), std::string::npos) << station;
        // Not even the last three characters of the old password appear.
        EXPECT_EQ(bytes.find("pw1"), std::string::npos) << station;
        // Each password is written as eight stars, so a six-character one does not show even its
        // length.
        EXPECT_NE(bytes.find("AT#999=1/********\r\n"), std::string::npos) << station;
        EXPECT_NE(bytes.find("AT#pw********/********\r\n"), std::string::npos) << station;
        const std::string link = station == "serial" ? "serial" : "kp0";
        const std::string redacted = "(redacted in the capture)";
        // The old password's session, the change, then the session that
        // proves the new one.
        EXPECT_EQ(decoded(capture), link + "\t" + redacted + "\t\t\n" + link + "\t\t" + redacted +
                                        "\t" + redacted + "\n" + link + "\t" + redacted + "\t\t\n")
            << station;
    }
    // Two change commands in all, one for each station.
    EXPECT_EQ(sim.CountLines({" rx command \"AT#pwQx7pw1/Zr9pw2\\r\\n\""}), 2);

    // After the loop ser holds Zr9pw2, so this run changes it back to Qx7pw1, with the secrets
    // kept.
    const std::string kept = scratch.Path("kept.pcapng");
    const CtlRun secrets =
        passwd("--capture-secrets --capture " + kept, "serial", "Zr9pw2", "Qx7pw1");
    ASSERT_EQ(secrets.status, 0) << secrets.err;
    const std::string bytes = ReadFile(kept);
    EXPECT_NE(bytes.find("AT#999=1/Zr9pw2\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("AT#pwZr9pw2/Qx7pw1\r\n"), std::string::npos);
    EXPECT_EQ(decoded(kept), "serial\tZr9pw2\t\t\nserial\t\tZr9pw2\tQx7pw1\nserial\tQx7pw1\t\t\n");

    const CtlRun help = Ctl(scratch, "--help");
    EXPECT_NE(help.out.find("--capture-secrets"), std::string::npos) << help.out;
}

// ------------------------------------------------------------ one name for one field

TEST(KestrelctlJson, scan_and_show_name_the_same_fields_alike) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"km0"},
                     .serial = false,
                     .stations = {"name=a,link=km0s,mac=" + Mac(6, 1) +
                                  ",manufacturer=Skyward,product=SW-24 Outdoor,model=SW-24R"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    const CtlRun scan = Ctl(scratch, "--json scan");
    const CtlRun show = Ctl(scratch, "--json show " + Mac(6, 1));
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_EQ(show.status, 0) << show.err;
    // Takes the first row of the scan. This simulator holds only station a.
    const auto scanned = nlohmann::json::parse(scan.out).at(0);
    const auto shown = nlohmann::json::parse(show.out);
    const std::map<std::string, std::string> expected = {{"manufacturer", "Skyward"},
                                                         {"product", "SW-24 Outdoor"},
                                                         {"model", "SW-24R"},
                                                         {"firmware_version", "2.0.0"},
                                                         {"station", Mac(6, 1)}};
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(scanned.at(key), value) << key;
        EXPECT_EQ(shown.at(key), value) << key;
    }
    // The older field names must not appear beside the shared ones.
    EXPECT_FALSE(scanned.contains("model_name"));
    EXPECT_FALSE(shown.contains("version"));
}

// ------------------------------------------------------------ versions after an upgrade

TEST(KestrelctlUpgrade, all_reports_the_version_read_after_the_transfer_as_json_rows) {
    SKIP_WITHOUT_NAMESPACE();
    Scratch scratch;
    SimStations sim({.adapters = {"kn0"},
                     .serial = false,
                     .stations = {
                         // Restarts into 2.3.1 and answers again after 300 ms.
                         "name=new,link=kn0s,mac=" + Mac(7, 1) + ",upgraded-version=0x02.0x31",
                         // Restarts and stays silent longer than the program asks.
                         "name=slow,link=kn0s,mac=" + Mac(7, 2) +
                             ",upgraded-version=0x02.0x31,restart-ms=30000",
                         // Keeps running what it had.
                         "name=same,link=kn0s,mac=" + Mac(7, 3),
                     }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    WriteFile(scratch.Path("image.bin"), FirmwareImage(3000, 3));

    const CtlRun all =
        Ctl(scratch, "--json upgrade --all " + scratch.Path("image.bin"), "KESTREL_PASSWORD=admin");
    EXPECT_EQ(all.status, 0) << all.err;
    // Standard output is the document alone; the progress went to stderr.
    const auto rows = nlohmann::json::parse(all.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << all.out;
    EXPECT_NE(all.err.find(Mac(7, 1) + " 100%"), std::string::npos) << all.err;
    std::map<std::string, nlohmann::json> versions;
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("result"), "upgraded") << row;
        EXPECT_EQ(row.at("adapter"), "kn0") << row;
        // slow counts as upgraded, but since it is not back yet its version is null.
        versions[row.at("station")] = row.at("firmware_version");
    }
    EXPECT_EQ(versions, (std::map<std::string, nlohmann::json>{
                            {Mac(7, 1), "2.3.1"}, {Mac(7, 2), nullptr}, {Mac(7, 3), "2.0.0"}}));

    // One station: the version read once it is back.
    const CtlRun json =
        Ctl(scratch, "--json upgrade " + Mac(7, 1) + " " + scratch.Path("image.bin"),
            "KESTREL_PASSWORD=admin");
    EXPECT_EQ(json.status, 0) << json.err;
    const auto row = nlohmann::json::parse(json.out, nullptr, false);
    EXPECT_EQ(row.value("firmware_version", ""), "2.3.1") << json.out;
    EXPECT_EQ(row.value("station", ""), Mac(7, 1)) << json.out;
}

// ------------------------------------------------------------ password files

TEST(KestrelctlPassword, warns_when_a_password_file_is_readable_by_others) {
    SKIP_WITHOUT_NAMESPACE();
    Scratch scratch;
    const std::string warning = "readable by group or others";
    struct Case {
        mode_t mode;
        bool warned;
    };
    // 0600 and 0400 are readable by the owner alone, so no warning. 0640 adds the group and 0604
    // adds others, so both warn.
    for (const Case& c :
         {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true}}) {
        const std::string file = scratch.Path("pw");
        WriteFile(file, "admin\n");
        ::chmod(file.c_str(), c.mode);
        // No station answers; the files are read before any search.
        const CtlRun old =
            Ctl(scratch, "--password-file " + file + " passwd serial", "KESTREL_NEW_PASSWORD=x");
        EXPECT_EQ(old.err.find(warning) != std::string::npos, c.warned)
            << std::oct << c.mode << ": " << old.err;
        // Then the same file is read as the new password.
        const CtlRun fresh =
            Ctl(scratch, "passwd serial --new-password-file " + file, "KESTREL_PASSWORD=admin");
        EXPECT_EQ(fresh.err.find(warning) != std::string::npos, c.warned)
            << std::oct << c.mode << ": " << fresh.err;
    }
}

TEST(KestrelctlPasswd, refuses_a_new_password_the_window_could_not_type_before_sending) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(TwoStations("kq0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    // Refused before any search: eleven characters, a euro sign outside Latin-1, a byte that is no
    // UTF-8, and a carriage return.
    const std::vector<std::pair<std::string, std::string>> untypable = {
        {"abcdefghijk", "Password [warning]: The new password can hold at most 10 characters"},
        {"cl\xC3\xA9\xE2\x82\xAC", "Password [warning]: The new password can hold only Latin-1"},
        {"ab\xFF", "the new password is not UTF-8 text"},
        {"two\rlines", "Password [warning]: A password must not contain a carriage return"},
    };
    for (const auto& [password, refusal] : untypable) {
        WriteFile(scratch.Path("new"), password + "\n");
        const CtlRun run = Ctl(scratch, "passwd serial --new-password-file " + scratch.Path("new"),
                               "KESTREL_PASSWORD=admin");
        EXPECT_EQ(run.status, 2) << password << ": " << run.err;
        EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
    }
    // None of the refusals let a frame or line reach a station.
    EXPECT_EQ(sim.CountLines({" rx "}), 0);

    // Ten Latin-1 characters typed in UTF-8 reach the station as ten bytes,
    // and open it afterwards.
    const std::string umlauts = "gr\xC3\xBC\xC3\x9F"
                                "e12345";
    const CtlRun done =
        Ctl(scratch, "passwd serial", "KESTREL_PASSWORD=admin KESTREL_NEW_PASSWORD=" + umlauts);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(sim.CountLines({"rx command \"AT#pwadmin/gr\\xFC\\xDFe12345\\r\\n\""}), 1);
    const CtlRun opened = Ctl(scratch, "set serial --essid again", "KESTREL_PASSWORD=" + umlauts);
    EXPECT_EQ(opened.status, 0) << opened.err;
}

// ------------------------------------------------------------ check: refusals with no station
// asked

TEST(KestrelctlCheck, refuses_what_the_commands_refuse_with_their_words_and_asks_no_station) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(TwoStations("kc0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    const std::string image = FirmwareImage(3000, 1);
    WriteFile(scratch.Path("image.bin"), image);
    std::string broken = image;
    broken[10] ^= 1;
    WriteFile(scratch.Path("broken.bin"), broken);
    // The state files name 02-00-00-00-00-01, which no station in this simulator has. check judges
    // them without looking for the station.
    WriteFile(scratch.Path("good.json"),
              R"({"02-00-00-00-00-01": {"essid": "lab", "channel": 6}})");
    WriteFile(scratch.Path("channel.json"), R"({"02-00-00-00-00-01": {"channel": 99}})");
    // A list entry of only five fields.
    WriteFile(scratch.Path("list.json"),
              R"({"02-00-00-00-00-01": {"access": {"list": ["00-11-22-33-44"]}}})");
    struct Case {
        std::string arguments, environment;
        int status;
        std::string said; // on standard error; empty: nothing
    };
    const std::vector<Case> cases = {
        {"--image " + scratch.Path("image.bin"), "", 0, ""},
        {"--image " + scratch.Path("broken.bin"), "", 7, "Upgrade [error]: Bad CRC16"},
        {"--image " + scratch.Path("absent.bin"), "", 7, "Upgrade [error]: Open ERROR"},
        {"--new-password", "KESTREL_NEW_PASSWORD=Nw5pass", 0, ""},
        {"--new-password", "KESTREL_NEW_PASSWORD=abcdefghijk", 2,
         "Password [warning]: The new password can hold at most 10 characters"},
        {"--state " + scratch.Path("good.json"), "", 0, ""},
        {"--state " + scratch.Path("channel.json"), "", 2,
         "02-00-00-00-00-01: channel: 99 is not a whole channel number from 1 to 14"},
        {"--state " + scratch.Path("list.json"), "", 2, "02-00-00-00-00-01: access"},
    };
    for (const Case& c : cases) {
        // The commands themselves refuse the same input with the same words.
        const CtlRun run = Ctl(scratch, "check " + c.arguments, c.environment);
        EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.err;
        // An empty said means standard error must be empty too.
        if (c.said.empty())
            EXPECT_EQ(run.err, "") << c.arguments;
        else
            EXPECT_NE(run.err.find(c.said), std::string::npos) << c.arguments << ": " << run.err;
    }
    EXPECT_EQ(sim.CountLines({" rx "}), 0);
}

// ------------------------------------------------------------ input refused before sending

TEST(KestrelctlApply, refuses_a_loose_desired_state_naming_station_and_key_sending_nothing) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"kr0"},
                     .serial = false,
                     .stations = {"name=a,link=kr0s,mac=" + Mac(8, 1) +
                                  ",essid=alpha,channel=3,acl=001122334455"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    const std::string a = Mac(8, 1);
    const std::string env = "KESTREL_PASSWORD=admin";
    struct Case {
        std::string settings; // the station's value in the file
        std::string key;      // named in the refusal
    };
    // 4294967303 is 2^32 + 7 and -4294967289 is 7 - 2^32, so both reduce to 7 modulo 2^32, yet
    // both must be refused. The ESSID cases: Cyrillic text outside Latin-1, twenty characters, a
    // quote, a line feed, a NUL, and null.
    const std::vector<Case> cases = {
        {R"({"channel": 1e10})", "channel"},
        {R"({"channel": 4294967303})", "channel"},
        {R"({"channel": -4294967289})", "channel"},
        {R"({"channel": 7.9})", "channel"},
        {R"({"channel": true})", "channel"},
        {R"({"channel": "7"})", "channel"},
        {R"({"channel": 15})", "channel"},
        {R"({"access": {"list": null}})", "access.list"},
        {R"({"access": {"list": "0011223344AA"}})", "access.list"},
        {R"({"access": {"list": ["0011223344AA", 7]}})", "access.list"},
        {R"({"access": {"list": ["00112233"]}})", "access.list"},
        {R"({"access": {"mode": "allow"}})", "access.mode"},
        {R"({"access": {"mod": "include"}})", "access.mod"},
        {R"({"access": null})", "access"},
        {R"({"chanel": 6})", "chanel"},
        {R"({"type": "mesh"})", "type"},
        {R"({"type": 3})", "type"},
        {R"({"essid": "кот"})", "essid"},
        {R"({"essid": "twenty characters!!!"})", "essid"},
        {R"({"essid": "say \"hi\""})", "essid"},
        {R"({"essid": "a\nb"})", "essid"},
        {R"({"essid": "a\u0000b"})", "essid"},
        {R"({"essid": null})", "essid"},
        {R"({"channel": 6, "channel": 7})", "channel"},
        {R"({"firmware_version": "2.x"})", "firmware_version"},
        {R"({"firmware_version": 2.3})", "firmware_version"},
        {R"({"firmware_version": "1.2.3.4"})", "firmware_version"},
        {R"({"firmware_version": "2.256"})", "firmware_version"},
    };
    const std::string file = scratch.Path("state.json");
    for (const Case& c : cases) {
        // Each case makes a file holding the one station a.
        WriteFile(file, "{\"" + a + "\": " + c.settings + "}");
        // Both apply and apply --check refuse with 2, naming the address and the key followed by a
        // colon.
        for (const char* command : {"apply ", "apply --check "}) {
            const CtlRun run = Ctl(scratch, command + file, env);
            EXPECT_EQ(run.status, 2) << c.settings << ": " << run.err;
            EXPECT_NE(run.err.find(a + ": " + c.key + ":"), std::string::npos)
                << c.settings << ": " << run.err;
        }
    }
    // One station twice, in two notations or in one; and a good station
    // beside a bad one is not written either.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"{\"" + a + R"(": {"channel": 6}, "02:00:00:00:08:01": {"channel": 7}})",
         "02:00:00:00:08:01: names the same station as " + a},
        {"{\"" + a + R"(": {"channel": 6}, ")" + a + R"(": {"channel": 7}})", a + ": given twice"},
        {"{\"" + a + R"(": {"essid": "fine"}, "02-00-00-00-08-02": {"channel": 99}})",
         "02-00-00-00-08-02: channel:"},
        {R"({"no-address": {}})", "no-address: is no station address"},
        {"{\"firmware\": {\"2.3\": 7}, \"" + a + "\": {}}",
         "firmware: 2.3: the path of an image file"},
        {"{\"firmware\": {\"two\": \"a.bin\"}, \"" + a + "\": {}}", "firmware: a firmware version"},
        {"{\"firmware\": {\"2.3\": \"a.bin\", \"2.3.0\": \"b.bin\"}, \"" + a + "\": {}}",
         "firmware: 2.3.0: given twice"},
        {"{\"models\": {\"NR-11\": {\"channel\": 6}}, \"" + a + "\": {}}",
         "models: NR-11: channel: unknown key"},
    };
    for (const auto& [text, refusal] : files) {
        WriteFile(file, text);
        const CtlRun run = Ctl(scratch, "apply " + file, env);
        EXPECT_EQ(run.status, 2) << text << ": " << run.err;
        EXPECT_NE(run.err.find(refusal), std::string::npos) << text << ": " << run.err;
    }
    // set takes the same checks.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"--channel 7.9", "channel"},   {"--channel 4294967303", "channel"},
        {"--channel seven", "channel"}, {"--essid кот", "essid"},
        {"--essid x\\\"y", "essid"},
    };
    for (const auto& [option, key] : options) {
        const CtlRun run = Ctl(scratch, "set " + a + " " + option, env);
        EXPECT_EQ(run.status, 2) << option << ": " << run.err;
        EXPECT_NE(run.err.find(a + ": " + key + ":"), std::string::npos)
            << option << ": " << run.err;
    }
    // Not a frame reached the stations, not even a search.
    EXPECT_EQ(sim.CountLines({" rx "}), 0);

    // What the window would take goes through: a Latin-1 ESSID as its bytes,
    // a whole channel written as 6.0, an empty list that empties the list.
    WriteFile(file, "{\"" + a + R"(": {"essid": "café", "channel": 6.0, "access": {"list": []}}})");
    const CtlRun good = Ctl(scratch, "apply " + file, env);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(sim.CountLines({" a kr0s rx command \"ATESSID=\\\"caf\\xE9\\\"\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" a kr0s rx command \"ATc=6\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" a kr0s rx command \"ATs-001122334455\\r\\n\""}), 1);
}

// kestrelctl installed without a working raw-frame helper beside it: the
// scan is a failure that names where the helper was looked for, never an
// empty network.
TEST(KestrelctlHelper, a_missing_or_broken_helper_is_a_failure_that_names_its_path) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string station = Mac(7, 2);
    SimStations sim(
        {.adapters = {"kz0"}, .serial = false, .stations = {"name=z,link=kz0s,mac=" + station}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    // The test expects kestrelctl to look for its helper at this path relative to the copied
    // binary in scratch/bin.
    const std::string helper = scratch.Path("libexec/kestrel/kestrel-rawframes");
    ASSERT_EQ(RunCommand("mkdir -p " + scratch.Path("bin") + " && cp " KESTRELCTL_PATH " " +
                         scratch.Path("bin/kestrelctl")),
              0);
    // Missing comes first, with nothing made. The second case's setUp creates a script that exits
    // 0 at once. The order matters because that file stays in place afterwards.
    const struct {
        const char* what;
        std::string setUp;
        std::string told;
    } cases[] = {
        {"missing", "", "The raw-frame helper was not found at " + helper + ": "},
        {"ending at once",
         "mkdir -p " + scratch.Path("libexec/kestrel") + " && printf '#!/bin/sh\\nexit 0\\n' >" +
             helper + " && chmod 755 " + helper,
         "The raw-frame helper " + helper +
             " does not work (it ended without answering as it should): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.setUp.empty()) {
            ASSERT_EQ(RunCommand(c.setUp), 0);
        }
        for (const std::string& command : {std::string("scan --json"), "show " + station}) {
            const std::string run = scratch.Path("bin/kestrelctl") + " " + command + " >" +
                                    scratch.Path("out") + " 2>" + scratch.Path("err");
            // The run uses the copied binary, so it calls the shell directly instead of Ctl.
            const int raw = std::system(("sh -c '" + run + "'").c_str());
            const std::string err = ReadFile(scratch.Path("err"));
            EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << command << ": " << err;
            EXPECT_NE(err.find(c.told), std::string::npos) << command << ": " << err;
            if (command == "scan --json") {
                // Even as it fails with 1, scan --json still prints an empty array.
                EXPECT_EQ(ReadFile(scratch.Path("out")), "[]\n");
            }
        }
    }
}

// Whether a terminal shown the text would take any of it as a command: a
// byte that is no UTF-8, or a control character (C0 but the line feed, DEL,
// C1). Empty when none, else what was found first and where.
std::string ControlFound(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // Sequence length from the lead byte: below 0x80 is 1, 0xF0 and up is 4, 0xE0 and up is 3,
        // anything else is 2. For example, é is C3 A9, length 2, decoding to U+00E9.
        const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        const std::optional<std::u32string> decoded = DecodeUtf8(text.substr(at, length));
        // 0x80 to 0xBF cannot start a sequence, and C0 and C1 would start an overlong one, so all
        // are reported by value.
        if (byte >= 0x80 && byte < 0xC2)
            return "byte " + std::to_string(byte) + " at " + std::to_string(at);
        // The slice must decode to exactly one code point. A sequence cut short by the end of the
        // text, or with a bad continuation byte, fails here.
        if (!decoded || decoded->size() != 1) return "no UTF-8 at " + std::to_string(at);
        const char32_t c = (*decoded)[0];
        // Tab and carriage return count as control characters too. Only the line feed passes.
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c < 0xA0))
            return "control " + std::to_string(static_cast<unsigned>(c)) + " at " +
                   std::to_string(at);
        at += length;
    }
    return {};
}

// A station whose every text carries an escape sequence (a title, a
// clipboard write, a screen clear), markup and bytes that are no UTF-8:
// each command ends as usual, its JSON parses with the station's bytes as
// their characters, and neither output stream carries a control character.
TEST(KestrelctlStationText, texts_of_any_bytes_reach_the_terminal_as_visible_escapes) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string station = Mac(7, 1);
    // Doubled backslashes hand the simulator literal \xNN text in its keys, which it turns into
    // those bytes.
    SimStations sim({.adapters = {"kx0"},
                     .serial = false,
                     .stations = {
                         "name=x,link=kx0s,mac=" + station +
                             ",essid=\\x1b]2;pwn\\x07<b>e</b>\\xe9\\x9b"
                             ",manufacturer=<i>Evil</i>\\x1b[2J\\x7f"
                             ",product=\\xff\\xfe\\x85 prod"
                             ",model=M\\x1b]52;c;eA==\\x07"
                             ",version=0xFF.0x9B,acl=0011223344AA"
                             ",acl-text=\\x1b]0;x\\x07<b>\\xff\\x9bA",
                     }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    // The table text shows control bytes, and bytes that are no UTF-8, as \x with upper-case hex.
    // The printable Latin-1 byte E9 appears as é in UTF-8.
    const struct {
        std::string arguments;
        bool json;
        std::string shown; // in the output, as the terminal shows it
    } commands[] = {
        {"scan", false, "\\x1B]2;pwn\\x07<b>e</b>\xC3\xA9\\x9B"},
        {"scan --json", true, ""},
        {"show " + station, false, "<i>Evil</i>\\x1B[2J\\x7F"},
        {"show --json " + station, true, ""},
        {"acl " + station + " list", false, "\\x1B]0;x\\x07<b>\xC3\xBF\\x9BA"},
        {"acl " + station + " list --json", true, ""},
        {"export", true, ""},
    };
    // All at once: each scan takes its full waits, the station lock keeps
    // their conversations with the station apart.
    std::vector<std::string> arguments;
    for (const auto& command : commands)
        arguments.push_back(command.arguments);
    const std::vector<CtlRun> runs = CtlAtOnce(scratch, arguments);
    std::map<std::string, nlohmann::json> documents;
    for (const auto& command : commands) {
        SCOPED_TRACE(command.arguments);
        // The pointer difference gives the command's index, which is also the index of its run.
        const CtlRun& run = runs[static_cast<size_t>(&command - commands)];
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ControlFound(run.out), "");
        EXPECT_EQ(ControlFound(run.err), "") << run.err;
        if (!command.shown.empty()) {
            EXPECT_NE(run.out.find(command.shown), std::string::npos) << run.out;
        }
        if (command.json) {
            EXPECT_NO_THROW(documents[command.arguments] = nlohmann::json::parse(run.out))
                << run.out;
        }
    }
    const std::string essid = "\x1b]2;pwn\x07<b>e</b>\u00e9\u009b";
    ASSERT_TRUE(documents["scan --json"].is_array());
    ASSERT_EQ(documents["scan --json"].size(), 1u);
    const nlohmann::json& row = documents["scan --json"][0];
    EXPECT_EQ(row["essid"], essid);
    EXPECT_EQ(row["model"], "M\x1b]52;c;eA==\x07");
    EXPECT_EQ(row["version_bytes"], "\u00ff.\u009b");
    const nlohmann::json& shown = documents["show --json " + station];
    EXPECT_EQ(shown["manufacturer"], "<i>Evil</i>\x1b[2J\x7f");
    EXPECT_EQ(shown["product"], "\u00ff\u00fe\u0085 prod");
    EXPECT_EQ(documents["acl " + station + " list --json"]["entries"][1],
              "\x1b]0;x\x07<b>\u00ff\u009bA");
    EXPECT_EQ(documents["export"][station]["essid"], essid);
}

// The kernel takes any byte but '/', ':' and blanks in an adapter's name:
// kestrelctl shows a name's bytes that are no UTF-8 (here a lone C1 CSI) and
// its control bytes as escapes, as it shows a station's texts, and a name that
// is no UTF-8 travels to the adapter's worker intact.
TEST(KestrelctlAdapterName, bytes_of_an_adapters_name_reach_the_terminal_as_escapes) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string station = Mac(7, 2);
    SimStations sim(
        {.adapters = {"ky0"}, .serial = false, .stations = {"name=y,link=ky0s,mac=" + station}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    // printf's octal \233 is byte 0x9B and \377 is 0xFF. The link goes down for the rename and
    // comes back up under the new name.
    ASSERT_EQ(RunCommand("n=$(printf 'ky\\233[1m\\377') && ip link set ky0 down && "
                         "ip link set ky0 name \"$n\" && ip link set \"$n\" up"),
              0);
    SetAbsentComPorts();
    Scratch scratch;
    const struct {
        std::string arguments;
        std::string told; // on standard output or error, as the terminal shows it
    } commands[] = {
        {"--no-serial show " + station, "Ethernet (ky\\x9B[1m\\xFF)"},
        {"--no-serial --json scan", "\"adapter\": \"ky\xEF\xBF\xBD[1m\xEF\xBF\xBD\""},
        {"--no-serial --adapter \"$(printf \"kz\\001\\033[2J\\376\")\" scan",
         "kestrelctl: no adapter named kz\\x01\\x1B[2J\\xFE\n"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.arguments);
        const CtlRun run = Ctl(scratch, command.arguments);
        EXPECT_EQ(ControlFound(run.out), "") << run.out;
        EXPECT_EQ(ControlFound(run.err), "") << run.err;
        EXPECT_NE((run.out + run.err).find(command.told), std::string::npos) << run.out << run.err;
    }
}

// A station that answers "OK" to every write and to the store, and comes
// back from its restart without a field (keeps=), beside sound ones: each
// write is read back and only what the station holds counts as done.
SimSetup StationsThatKeep(const std::string& adapter) {
    // Shared prefix of each station's link and MAC keys. Stations are numbered Mac(9, 1) to Mac(9,
    // 5).
    const std::string link = ",link=" + adapter + "s,mac=";
    return {.adapters = {adapter},
            .stations = {
                "name=worn" + link + Mac(9, 1) + ",channel=6,keeps=channel",
                "name=sound" + link + Mac(9, 2) + ",channel=6",
                // Not back from its restart before the wait and the read
                // back have given up.
                "name=slow" + link + Mac(9, 3) + ",channel=6,restart-ms=40000",
                "name=acl" + link + Mac(9, 4) + ",acl=001122334455,keeps=acl+acl-mode",
                "name=pw" + link + Mac(9, 5) + ",keeps=password",
            }};
}

TEST(KestrelctlVerify, a_write_the_station_does_not_hold_fails_naming_the_field_and_its_value) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(StationsThatKeep("kt0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    const std::string env = "KESTREL_PASSWORD=admin";
    // A null value stands for an absent or null key in the comparisons below.
    const nlohmann::json none;
    struct Case {
        std::string arguments;
        std::string environment;
        int status;
        nlohmann::json expected; // the keys of the JSON document that are checked
        std::string errorLine;   // a line standard error holds, or ""
    };
    const std::vector<Case> cases = {
        {"--json set " + Mac(9, 1) + " --channel 11",
         env,
         11,
         {{"result", "not held"},
          {"verified", false},
          {"not_held", {{{"field", "channel"}, {"asked", "11"}, {"holds", "6"}}}},
          {"after",
           {{"type", "ap"},
            {"essid", "kestrel"},
            {"channel", 6},
            {"access", {{"mode", "exclude"}, {"list", nlohmann::json::array()}}}}}},
         "kestrelctl: channel: asked 11, the station holds 6 after its restart"},
        {"--json set " + Mac(9, 2) + " --channel 11 --essid lab",
         env,
         0,
         {{"result", "changed"},
          {"verified", true},
          {"after",
           {{"type", "ap"},
            {"essid", "lab"},
            {"channel", 11},
            {"access", {{"mode", "exclude"}, {"list", nlohmann::json::array()}}}}}},
         ""},
        {"--json set " + Mac(9, 3) + " --channel 11",
         env,
         12,
         {{"result", "written, not verified"}, {"verified", false}, {"after", none}},
         "kestrelctl: written, not verified: the station did not answer the read back after "
         "its restart (unanswered: network type, MAC ID, ESSID, channel, domain)"},
        {"--json acl " + Mac(9, 4) + " mode include",
         env,
         11,
         {{"result", "not held"},
          {"verified", false},
          {"not_held", {{{"field", "access.mode"}, {"asked", "include"}, {"holds", "exclude"}}}}},
         "kestrelctl: access.mode: asked include, the station holds exclude after its restart"},
        {"--json passwd " + Mac(9, 5),
         env + " KESTREL_NEW_PASSWORD=Fresh9",
         11,
         {{"result", "not held"},
          {"verified", false},
          {"not_held",
           {{{"field", "password"}, {"asked", "a new password"}, {"holds", "another password"}}}}},
         "kestrelctl: password: asked a new password, the station opens no session with it"},
        {"--json passwd " + Mac(9, 2),
         env + " KESTREL_NEW_PASSWORD=Fresh9",
         0,
         {{"result", "changed"}, {"verified", true}},
         ""},
    };
    for (const Case& c : cases) {
        const CtlRun run = Ctl(scratch, c.arguments, c.environment);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        const auto out = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(out.is_object()) << c.arguments << ": " << run.out;
        // A missing key is compared as null, so an expected {"after", none} passes whether after
        // is absent or null.
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(out.contains(key) ? out[key] : none, value) << c.arguments << ": " << key;
        if (!c.errorLine.empty()) {
            // The line end is appended so the whole line is matched, not just a prefix of it.
            EXPECT_NE(run.err.find(c.errorLine + "\n"), std::string::npos) << c.arguments << ":\n"
                                                                           << run.err;
        }
        // A password is proved, never printed.
        EXPECT_EQ((run.out + run.err).find("Fresh9"), std::string::npos) << c.arguments;
    }
    // The new password was proved by a session opened with it.
    EXPECT_EQ(sim.CountLines({" sound kt0s rx command \"AT#999=1/Fresh9\\r\\n\""}), 1);
    // pw was tried with the new password too. Its exit 11 above shows that the session did not
    // open.
    EXPECT_EQ(sim.CountLines({" pw kt0s rx command \"AT#999=1/Fresh9\\r\\n\""}), 1);

    // In words: the result on standard output, the field on standard error.
    const CtlRun words = Ctl(scratch, "acl " + Mac(9, 4) + " add 00:11:22:33:44:aa", env);
    EXPECT_EQ(words.status, 11) << words.err;
    EXPECT_EQ(words.out, "not held\n");
    // asked gives the whole list after the add. holds gives the list the station came back with.
    EXPECT_NE(words.err.find("kestrelctl: access.list: asked 001122334455 0011223344AA, the "
                             "station holds 001122334455 after its restart\n"),
              std::string::npos)
        << words.err;
}

TEST(KestrelctlVerify, apply_reports_each_station_as_it_holds_and_goes_on_with_the_others) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(StationsThatKeep("ku0"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    Scratch scratch;
    const std::string env = "KESTREL_PASSWORD=admin";
    const std::string file = scratch.Path("state.json");
    // worn is asked for channel 3, which it drops across its restart. sound is asked for channel 3
    // and an ESSID.
    WriteFile(file, "{\"" + Mac(9, 1) + "\": {\"channel\": 3}, \"" + Mac(9, 2) +
                        "\": {\"channel\": 3, \"essid\": \"kestrel\"}}");
    const CtlRun apply = Ctl(scratch, "--json apply " + file, env);
    // Every station that failed holds a field it was not asked for: 11.
    EXPECT_EQ(apply.status, 11) << apply.err;
    const auto rows = nlohmann::json::parse(apply.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 2) << apply.out;
    EXPECT_EQ(rows[0]["result"], "not held") << rows[0];
    EXPECT_EQ(rows[0]["verified"], false);
    // Only a failing row carries exit_code and not_held, as the sound row below shows.
    EXPECT_EQ(rows[0]["exit_code"], 11);
    EXPECT_EQ(rows[0]["changes"], nlohmann::json::array({"channel 6 -> 3"}));
    EXPECT_EQ(rows[0]["not_held"],
              (nlohmann::json{{{"field", "channel"}, {"asked", "3"}, {"holds", "6"}}}));
    EXPECT_EQ(rows[0]["after"]["channel"], 6);
    EXPECT_EQ(rows[0]["error"], "channel: asked 3, the station holds 6 after its restart");
    EXPECT_EQ(rows[1]["result"], "changed") << rows[1];
    EXPECT_EQ(rows[1]["verified"], true);
    EXPECT_EQ(rows[1]["after"]["channel"], 3);
    EXPECT_FALSE(rows[1].contains("not_held"));
    EXPECT_FALSE(rows[1].contains("exit_code"));

    // A station silent after its restart is written, not verified; the one
    // beside it that needs nothing is unchanged, and so nothing is read back.
    WriteFile(file,
              "{\"" + Mac(9, 3) + "\": {\"channel\": 1}, \"" + Mac(9, 2) + "\": {\"channel\": 3}}");
    const CtlRun silent = Ctl(scratch, "apply " + file, env);
    EXPECT_EQ(silent.status, 12) << silent.err;
    const auto lines = Lines(silent.out);
    // Three lines: one before the stations, then one per station in the file's order.
    ASSERT_EQ(lines.size(), 3u) << silent.out;
    EXPECT_EQ(lines[1],
              Mac(9, 3) +
                  "   written, not verified the station did not answer the read back "
                  "after its restart (unanswered: network type, MAC ID, ESSID, channel, domain) "
                  "(channel 6 -> 1)");
    EXPECT_EQ(lines[2], Mac(9, 2) + "   unchanged");
    // slow was written and stored once, even though it never answered the read back.
    EXPECT_EQ(sim.CountLines({" slow ku0s rx command \"AT&w\\r\\n\""}), 1);
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    // Entered before Google Test starts, so every test runs inside the namespace or is skipped.
    // The port default follows, and tests with a serial station replace it with SetComPortsTo.
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
