// kestrelctl as a user runs it: the program started as a child process,
// talking to kestrel-sim over a pseudo-terminal and veth pairs, judged by
// what it prints, its exit status and what the stations saw.
#include "tests/e2e/SimStations.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test {
namespace {

#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/kestrelctl-test-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~Scratch() { RunCommand("rm -rf '" + dir_ + "'"); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Runs kestrelctl with the arguments (a shell word list) and the extra
// environment assignments; stdin is empty, so no prompt can wait.
CtlRun Ctl(const Scratch& scratch, const std::string& arguments,
           const std::string& environment = "") {
    const std::string out = scratch.Path("out"), err = scratch.Path("err");
    const std::string command = environment + " " KESTRELCTL_PATH " " + arguments + " >" + out +
                                " 2>" + err + " </dev/null";
    const int raw = std::system(("setsid sh -c '" + command + "'").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
}

std::string Mac(int fifth, int last) {
    char text[18];
    std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", fifth, last);
    return text;
}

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
    for (const auto& [command, option] : commands) {
        const CtlRun help = Ctl(scratch, command + " --help");
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find(option), std::string::npos) << command << ":\n" << help.out;
        EXPECT_NE(help.out.find("8  no right to raw frames"), std::string::npos) << command;
    }
    // A password is never an argument.
    EXPECT_EQ(Ctl(scratch, "--password admin show serial").status, 2);
}

TEST(KestrelctlScan, prints_the_windows_rows_and_every_field_as_json) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(WindowScanSetup());
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;

    const CtlRun text = Ctl(scratch, "scan");
    EXPECT_EQ(text.status, 0) << text.err;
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
    EXPECT_EQ(Lines(text.out), expected);
    // Each adapter searched once, by its own worker.
    EXPECT_EQ(sim.CountLines({" ap2 kc0s rx identity-request "}), 2);
    EXPECT_EQ(sim.CountLines({" ap2 kc1s rx identity-request "}), 2);

    const CtlRun json = Ctl(scratch, "scan --json --no-serial --adapter kc1");
    EXPECT_EQ(json.status, 0) << json.err;
    // ap2, then the repeater addressed at its MAC since its station address
    // took no command, then the mute station.
    const std::string out = json.out;
    EXPECT_NE(out.find("\"adapter\": \"kc1\""), std::string::npos) << out;
    EXPECT_EQ(out.find("\"adapter\": \"kc0\""), std::string::npos) << out;
    EXPECT_EQ(out.find("RS232"), std::string::npos) << out;
    EXPECT_NE(out.find("\"listed_as\": \"02 00 00 00 00 99 \""), std::string::npos) << out;
    EXPECT_NE(out.find("\"station\": \"" + Mac(0, 3) + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"reply_source\": \"" + Mac(0, 3) + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"essid\": \"relay\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"firmware_version\": \"2.0.0\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"type\": \"Repeater\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"domain\": \"IC\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"manufacturer\": \"Quiet Co\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"model\": \"NR-11\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"type\": null"), std::string::npos) << out;
}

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
    WriteFile(scratch.Path("pw"), "admin\n");

    const std::string set = "--password-file " + scratch.Path("pw") + " set " + Mac(1, 2) +
                            " --essid lab --channel 11 --type ad-hoc";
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

    const CtlRun again = Ctl(scratch, "--adapter kd0 " + set);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "unchanged\n");
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"AT#999=1"}), 1);
    EXPECT_EQ(sim.CountLines({" b kd0s rx command \"AT&w\\r\\n\""}), 1);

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
    const std::string station = " acl 02:00:00:00:01:01 ";

    const CtlRun add = Ctl(scratch, station + "add 00-11-22-33-44-aa 0011223344BB", env);
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(sim.CountLines({" a ke0s rx command \"ATs+0011223344AA\\r\\n\""}), 1);
    EXPECT_EQ(sim.CountLines({" a ke0s rx command \"AT&w\\r\\n\""}), 1);

    const CtlRun del = Ctl(scratch, station + "del 00:11:22:33:44:AA", env);
    EXPECT_EQ(del.status, 0) << del.err;
    const CtlRun mode = Ctl(scratch, station + "mode include", env);
    EXPECT_EQ(mode.status, 0) << mode.err;
    EXPECT_EQ(sim.CountLines({" a ke0s rx command \"AT&w\\r\\n\""}), 3);

    const CtlRun list = Ctl(scratch, station + "list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "mode include\n0011223344BB\n");
    const CtlRun json = Ctl(scratch, "--json" + station + "list");
    EXPECT_NE(json.out.find("\"entries\": [\n    \"0011223344BB\"\n  ]"), std::string::npos)
        << json.out;

    // A delete of an address that is not listed sends nothing and says so.
    const CtlRun missing = Ctl(scratch, station + "del 001122334499", env);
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
    WriteFile(scratch.Path("old"), "admin\n");
    WriteFile(scratch.Path("new"), "s3cret\n");

    const CtlRun change = Ctl(scratch, "--password-file " + scratch.Path("old") +
                                           " passwd serial "
                                           "--new-password-file " +
                                           scratch.Path("new"));
    EXPECT_EQ(change.status, 0) << change.err;
    EXPECT_NE(change.err.find("Password: New passwd vaild"), std::string::npos) << change.err;
    EXPECT_EQ(sim.CountLines({" ser serial rx command \"AT#pwadmin/s3cret\\r\\n\""}), 1);

    const CtlRun refused = Ctl(scratch, "set serial --essid x", "KESTREL_PASSWORD=admin");
    EXPECT_EQ(refused.status, 5) << refused.err;
    EXPECT_NE(refused.err.find("Open Session [warning]: Error Password"), std::string::npos);
    const CtlRun accepted = Ctl(scratch, "set serial --essid x", "KESTREL_PASSWORD=s3cret");
    EXPECT_EQ(accepted.status, 0) << accepted.err;
}

TEST(KestrelctlExit, each_failure_has_its_code_and_message) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(TwoStations("kg0", ",commands-at=none"));
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetComPortsTo(sim.SerialPath());
    Scratch scratch;
    const std::string env = "KESTREL_PASSWORD=admin";

    const CtlRun badStation = Ctl(scratch, "show 02-00-00", env);
    EXPECT_EQ(badStation.status, 2);
    EXPECT_NE(badStation.err.find("is no station"), std::string::npos);

    const CtlRun absent = Ctl(scratch, "show 02-00-00-00-09-09", env);
    EXPECT_EQ(absent.status, 3);
    EXPECT_NE(absent.err.find("no station 02-00-00-00-09-09 found"), std::string::npos);

    const CtlRun row = Ctl(scratch, "show @9");
    EXPECT_EQ(row.status, 3);

    // Station a answers discovery but takes no command.
    const CtlRun silent = Ctl(scratch, "set " + Mac(1, 1) + " --essid x", env);
    EXPECT_EQ(silent.status, 4) << silent.err;

    const CtlRun wrong = Ctl(scratch, "set serial --essid x", "KESTREL_PASSWORD=nimda");
    EXPECT_EQ(wrong.status, 5);
    EXPECT_NE(wrong.err.find("Open Session [warning]: Error Password"), std::string::npos);

    const CtlRun none = Ctl(scratch, "set serial --essid x");
    EXPECT_EQ(none.status, 5);
    EXPECT_NE(none.err.find("no password"), std::string::npos) << none.err;

    // The station takes no password of more than 10 characters.
    WriteFile(scratch.Path("long"), "abcdefghijklm\n");
    const CtlRun refused =
        Ctl(scratch, "passwd serial --new-password-file " + scratch.Path("long"), env);
    EXPECT_EQ(refused.status, 6);
    EXPECT_NE(refused.err.find("Password: Chnage Fail"), std::string::npos) << refused.err;

    const CtlRun badChannel = Ctl(scratch, "set serial --channel 14", env);
    EXPECT_EQ(badChannel.status, 2);
    EXPECT_EQ(sim.CountLines({" ser serial rx command \"AT#999=1"}), 2);

    const CtlRun noRights = Ctl(scratch, "--no-serial scan", "setpriv --bounding-set=-net_raw");
    EXPECT_EQ(noRights.status, 8) << noRights.err;
    EXPECT_NE(noRights.err.find("Unable to open VxD"), std::string::npos) << noRights.err;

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
    const std::string secret = "Zq7admin";
    WriteFile(scratch.Path("pw"), "admin\n");
    WriteFile(scratch.Path("new"), secret + "\n");

    const pid_t child = ::fork();
    if (child == 0) {
        const std::string pw = scratch.Path("pw"), fresh = scratch.Path("new");
        ::execl(KESTRELCTL_PATH, "kestrelctl", "--password-file", pw.c_str(), "passwd",
                Mac(1, 1).c_str(), "--new-password-file", fresh.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    int looks = 0, seen = 0, status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        DIR* proc = ::opendir("/proc");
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
    EXPECT_GT(looks, 10);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(sim.CountLines({" a kh0s rx command \"AT#pwadmin/" + secret}), 1);
}

TEST(KestrelctlApply, checks_then_applies_with_the_fewest_writes) {
    SKIP_WITHOUT_NAMESPACE();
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
    const CtlRun check = Ctl(scratch, "apply --check " + scratch.Path("state.json"));
    EXPECT_EQ(check.status, 0) << check.err;
    const auto lines = Lines(check.out);
    ASSERT_EQ(lines.size(), 4u) << check.out;
    EXPECT_EQ(lines[1], Mac(2, 1) + "   would change  essid alpha -> alpha2");
    EXPECT_EQ(lines[2],
              Mac(2, 2) + "   would change  access mode -> include; access add 0011223344AA");
    EXPECT_EQ(lines[3], Mac(2, 3) + "   unchanged");
    EXPECT_EQ(sim.CountLines({"AT#999=1"}), 0);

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

    const CtlRun again = Ctl(scratch, "apply --check " + scratch.Path("state.json"));
    EXPECT_EQ(Lines(again.out).size(), 4u);
    EXPECT_EQ(again.out.find("would change"), std::string::npos) << again.out;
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
    "essid": "relay"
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
    "type": "ap"
  }
}
)");
    EXPECT_EQ(sim.CountLines({"AT#999=1"}), 0);
    WriteFile(scratch.Path("backup.json"), exported.out);
    const CtlRun back =
        Ctl(scratch, "apply " + scratch.Path("backup.json"), "KESTREL_PASSWORD=admin");
    EXPECT_EQ(back.status, 0) << back.err;
    const auto rows = Lines(back.out);
    ASSERT_EQ(rows.size(), 3u) << back.out;
    EXPECT_EQ(rows[1], Mac(3, 1) + "   unchanged");
    EXPECT_EQ(rows[2], Mac(3, 2) + "   unchanged");
    EXPECT_EQ(sim.CountLines({"AT#999=1"}), 0);
}

TEST(KestrelctlCapture, writes_frames_of_every_adapter_and_serial_bursts_that_tshark_decodes) {
    SKIP_WITHOUT_NAMESPACE();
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

// An image of the given size: bytes, then their CRC-16/CCITT-FALSE, low byte first.
std::string FirmwareImage(size_t size, unsigned seed) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    uint16_t crc = 0xFFFF;
    for (unsigned char byte : body) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    return body + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

TEST(KestrelctlUpgrade, serves_every_station_on_one_veth_its_own_intact_image_in_parallel) {
    SKIP_WITHOUT_NAMESPACE();
    Scratch scratch;
    SimSetup setup{.adapters = {"kk0"}, .serial = false, .stations = {}};
    for (int n = 1; n <= 3; ++n)
        setup.stations.push_back(
            "name=u" + std::to_string(n) + ",link=kk0s,mac=" + Mac(3, n) +
            ",block-size=512,image-out=" + scratch.Path("got" + std::to_string(n)));
    // A station of another model is left alone.
    setup.stations.push_back("name=other,link=kk0s,mac=" + Mac(3, 9) +
                             ",model=XR-99,image-out=" + scratch.Path("other"));
    SimStations sim(setup);
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    const std::string image = FirmwareImage(20000, 1);
    WriteFile(scratch.Path("image.bin"), image);

    const CtlRun all = Ctl(scratch, "upgrade --all --model NR-11 " + scratch.Path("image.bin"),
                           "KESTREL_PASSWORD=admin");
    EXPECT_EQ(all.status, 0) << all.err;
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(ReadFile(scratch.Path("got" + std::to_string(n))), image) << "station " << n;
        EXPECT_NE(all.out.find(Mac(3, n) + " 100%"), std::string::npos) << all.out;
        EXPECT_NE(all.out.find(Mac(3, n) + "   kk0       upgraded"), std::string::npos) << all.out;
    }
    EXPECT_EQ(ReadFile(scratch.Path("other")), "");
    EXPECT_EQ(all.out.find(Mac(3, 9)), std::string::npos) << all.out;
}

TEST(KestrelctlUpgrade, upgrades_one_station_with_progress_lines_and_refuses_a_bad_image) {
    SKIP_WITHOUT_NAMESPACE();
    Scratch scratch;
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
    broken[100] ^= 1;
    WriteFile(scratch.Path("broken.bin"), broken);
    const std::string env = "KESTREL_PASSWORD=admin";

    const CtlRun one = Ctl(scratch, "upgrade serial " + scratch.Path("image.bin"), env);
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(ReadFile(scratch.Path("serial.bin")), image);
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

    const CtlRun refused =
        Ctl(scratch, "upgrade --no-serial --all " + scratch.Path("image.bin"), env);
    EXPECT_EQ(refused.status, 9) << refused.err;
    EXPECT_NE(refused.out.find(Mac(4, 1) + "   kl0       refused"), std::string::npos)
        << refused.out;
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
