// The station lock against a hostile user on the same machine: one user
// outside the lock folder's group and two members, each a real user of this
// test's own (their names live in a private copy of the user database). The
// members run kestrelctl through a raw-frame helper copy that the group may
// run, as a packaged install has it. Whatever the outsider does, the station
// never hears two conversations at once, the members' lock files come and go
// with their locks, and a lock folder or file the outsider could have placed
// is refused with its message before anything is sent.
#include "tests/e2e/SimStations.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel::test {
namespace {

using nlohmann::json;

constexpr gid_t LockGroup = 61000;
constexpr uid_t Outsider = 61001;
constexpr uid_t MemberA = 61002;
constexpr uid_t MemberB = 61003;
constexpr const char* Station = "02-00-00-00-0C-01";
constexpr const char* LockName = "02-00-00-00-0C-01.lock";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's users and group in copies of /etc/passwd and /etc/group mounted
// over the real ones in a mount namespace of this process alone.
bool UseOwnUsers(const std::string& scratch, std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        *why = "cannot make a private mount namespace";
        return false;
    }
    const std::string passwd = scratch + "/passwd", group = scratch + "/group";
    std::ofstream(passwd) << ReadFile("/etc/passwd")
                          << "kco-out:x:61001:61001::/nonexistent:/usr/sbin/nologin\n"
                             "kco-a:x:61002:61002::/nonexistent:/usr/sbin/nologin\n"
                             "kco-b:x:61003:61003::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(group) << ReadFile("/etc/group")
                         << "kco-locks:x:61000:kco-a,kco-b\nkco-out:x:61001:\n"
                            "kco-a:x:61002:\nkco-b:x:61003:\n";
    ::chmod(passwd.c_str(), 0644);
    ::chmod(group.c_str(), 0644);
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
        *why = "cannot mount the test's user database";
        return false;
    }
    return true;
}

struct CtlRun {
    int status = -1;
    std::string out, err;
};

// kestrelctl as uid, with the lock group among its groups for a member;
// started at once, ended by Finish.
class AsUser {
  public:
    AsUser(const std::string& prefix, const std::string& dir, uid_t uid, const std::string& args)
        : out_(dir + "/" + std::to_string(uid) + "-" + std::to_string(++count_) + ".out"),
          err_(out_ + ".err") {
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        const gid_t member[] = {LockGroup};
        const bool inGroup = uid != Outsider;
        if (::setgroups(inGroup ? 1 : 0, member) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        const std::string command = "exec " + prefix + "/bin/kestrelctl --json --wait 30 " + args;
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    CtlRun Finish() {
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out_), ReadFile(err_)};
    }

  private:
    static inline int count_ = 0;
    std::string out_, err_;
    pid_t pid_ = -1;
};

// A shell command as the outsider; its exit status.
int AsOutsider(const std::string& command) {
    return RunCommand("setpriv --reuid=61001 --regid=61001 --clear-groups sh -c '" + command +
                      "' 2>/dev/null");
}

// A shell command as a member, in the lock group; its exit status.
int AsMember(uid_t member, const std::string& command) {
    const std::string id = std::to_string(member);
    return RunCommand("setpriv --reuid=" + id + " --regid=" + id + " --groups=61000 sh -c '" +
                      command + "' 2>/dev/null");
}

// Commands the station heard while an earlier one was still unanswered: the
// mark of two conversations at once. Every command of show is answered.
int CommandsWhileOneWasOpen(const SimStations& sim) {
    int open = 0, overlapping = 0;
    for (const std::string& line : sim.LogLines()) {
        if (line.find(" rx command ") != std::string::npos) {
            if (open > 0) ++overlapping;
            ++open;
        } else if (line.find(" tx answer ") != std::string::npos && open > 0) {
            --open;
        }
    }
    return overlapping;
}

struct Stat {
    ino_t inode = 0;
    off_t size = 0;
    std::string text;
    bool operator==(const Stat&) const = default;
};

Stat FileState(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {};
    return {status.st_ino, status.st_size, ReadFile(path)};
}

bool ownUsers = false;
std::string ownUsersWhy;

class CoTenant : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)";
        char pattern[] = "/tmp/kestrel-cotenant-XXXXXX";
        scratch_ = ::mkdtemp(pattern);
        ::chmod(scratch_.c_str(), 0755);
        if (!ownUsers) GTEST_SKIP() << "the test's users are missing: " << ownUsersWhy;
        // The program and its helper as a package installs them: the helper
        // for root and the group, with the right to raw frames.
        prefix_ = scratch_ + "/usr";
        const std::string helper = prefix_ + "/libexec/kestrel/kestrel-rawframes";
        ASSERT_EQ(RunCommand("mkdir -p " + prefix_ + "/bin " + prefix_ + "/libexec/kestrel && cp " +
                             KESTRELCTL_PATH " " + prefix_ +
                             "/bin/ && cp " KESTREL_HELPER_PATH " " + helper +
                             " && chown root:61000 " + helper + " && chmod 0750 " + helper +
                             " && setcap cap_net_raw+ep " + helper),
                  0);
        out_ = scratch_ + "/out";
        ::mkdir(out_.c_str(), 0700);
        // Where the outsider may write: a hard link to a member's file would go here.
        open_ = scratch_ + "/open";
        ::mkdir(open_.c_str(), 0700);
        ::chmod(open_.c_str(), 01777);
        folder_ = scratch_ + "/locks";
        ::setenv("KESTREL_LOCK_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (!scratch_.empty()) RunCommand("rm -rf '" + scratch_ + "'");
    }
    // The folder as the package makes it, with its guard.
    void PackageFolder() {
        RunCommand("rm -rf '" + folder_ + "'");
        ASSERT_EQ(RunCommand("install -d -o root -g 61000 -m 3770 " + folder_ +
                             " && install -o root -g 61000 -m 0660 /dev/null " + folder_ +
                             "/.guard"),
                  0);
    }
    std::string Lock() const { return folder_ + "/" + LockName; }

    std::string scratch_, prefix_, out_, open_, folder_;
};

bool ReadTruly(const CtlRun& run) {
    const json shown = json::parse(run.out, nullptr, false);
    return run.status == 0 && shown.is_object() && shown.value("essid", "") == "alpha" &&
           shown.value("channel", 0) == 3 && shown.value("type", "") == "AP";
}

TEST_F(CoTenant, an_outsider_neither_plants_breaks_holds_nor_links_a_stations_lock) {
    SimStations sim({.adapters = {"kc0"},
                     .serial = false,
                     .stations = {"name=st,link=kc0s,mac=" + std::string(Station) +
                                  ",type=3,essid=alpha,channel=3,domain=FCC,answer-ms=60"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    const std::string show = std::string("show ") + Station;
    const std::string lock = Lock();
    const std::string elsewhere = open_ + "/elsewhere";

    // What the outsider tries in the package's folder, before the members'
    // first use or while member A holds the lock. The kernel refuses each.
    struct Attack {
        const char* name;
        std::string command;
        bool whileHeld;
    };
    const std::vector<Attack> attacks = {
        {"planted file before first use", "touch " + lock, false},
        {"deleted file while a member holds it", "rm -f " + lock, true},
        {"held lock", "exec 9<" + lock + " && flock -n 9", true},
        {"planted folder", "mkdir " + lock, false},
        {"0000 file", "touch " + lock + " && chmod 0 " + lock, false},
        {"hard link to a member's file", "ln " + lock + " " + elsewhere, true},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        PackageFolder();
        if (HasFatalFailure()) return;
        // An earlier show removed its lock file on release.
        ASSERT_TRUE(ReadTruly(AsUser(prefix_, out_, MemberA, show).Finish()));
        EXPECT_EQ(FileState(lock), Stat{});
        AsUser a(prefix_, out_, MemberA, show);
        if (attack.whileHeld) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_NE(AsOutsider(attack.command), 0) << attack.command;
        AsUser b(prefix_, out_, MemberB, show);
        const CtlRun runA = a.Finish(), runB = b.Finish();
        EXPECT_TRUE(ReadTruly(runA)) << runA.out << runA.err;
        EXPECT_TRUE(ReadTruly(runB)) << runB.out << runB.err;
        EXPECT_EQ(CommandsWhileOneWasOpen(sim), 0);
        EXPECT_EQ(FileState(lock), Stat{});
        EXPECT_NE(::access(elsewhere.c_str(), F_OK), 0);
    }

    // The same things left in the folder (by an earlier version's shared
    // folder, or by root's mistake): refused before anything is sent, with
    // what is wrong and how to mend it.
    const std::string mend =
        "; nothing was sent to the station. As root, remove it: rm -rf " + lock;
    struct Left {
        const char* name;
        std::string plant;
        std::string fault;
    };
    const std::vector<Left> left = {
        {"planted file before first use",
         "touch {lock} && chown 61001:61000 {lock} && chmod 0640 {lock}",
         "belongs to kco-out, who is not a member of the folder's group"},
        {"file open to everyone, to hold",
         "touch {lock} && chgrp 61000 {lock} && chmod 0666 {lock}",
         "is open to every user (mode 0666)"},
        {"planted folder", "mkdir {lock} && chgrp 61000 {lock}", "is not a plain file"},
        {"0000 file", "touch {lock} && chown 61001:61000 {lock} && chmod 0 {lock}",
         "cannot be read by this user (mode 0000, kco-out's)"},
        {"hard link to a member's file",
         "touch {lock} && chown 61002:61000 {lock} && chmod 0640 {lock} && ln {lock} " + elsewhere,
         "has 2 names"},
    };
    for (const Left& c : left) {
        SCOPED_TRACE(c.name);
        PackageFolder();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ReadTruly(AsUser(prefix_, out_, MemberA, show).Finish()));
        // A token no path holds: the lock's and the other paths are made of
        // letters and digits that a one-letter placeholder could match.
        std::string plant = "rm -f {lock} && " + c.plant;
        const std::string token = "{lock}";
        for (size_t at = 0; (at = plant.find(token, at)) != std::string::npos; at += lock.size())
            plant.replace(at, token.size(), lock);
        ASSERT_EQ(RunCommand(plant), 0) << plant;
        const Stat planted = FileState(lock);
        const int heard = sim.CountLines({" st kc0s rx command "});
        AsUser a(prefix_, out_, MemberA, show);
        AsUser b(prefix_, out_, MemberB, show);
        for (CtlRun run : {a.Finish(), b.Finish()}) {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("kestrelctl: the station lock file " + lock + " " + c.fault),
                      std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find(mend), std::string::npos) << run.err;
        }
        EXPECT_EQ(sim.CountLines({" st kc0s rx command "}), heard);
        EXPECT_EQ(FileState(lock), planted);
        RunCommand("rm -f " + elsewhere);
    }

    // The earlier versions' shared folder itself.
    RunCommand("rm -rf '" + folder_ + "' && mkdir -m 1777 " + folder_);
    const int heard = sim.CountLines({" st kc0s rx command "});
    const CtlRun shared = AsUser(prefix_, out_, MemberA, show).Finish();
    EXPECT_EQ(shared.status, 1);
    EXPECT_NE(shared.err.find("kestrelctl: the station lock folder " + folder_ +
                              " is writable by every user (mode 1777), so anyone could take or "
                              "break a station's lock; nothing was sent to the station. As root, "
                              "make it anew: rm -rf " +
                              folder_ + " && mkdir -m 0700 " + folder_ +
                              " && install -m 0660 -g kestrel /dev/null " + folder_ +
                              "/.guard && chgrp kestrel " + folder_ + " && chmod 3770 " + folder_),
              std::string::npos)
        << shared.err;
    EXPECT_EQ(sim.CountLines({" st kc0s rx command "}), heard);
    // A scan lists the station from its discovery answer, says why it was
    // left unread, and ends failed.
    const CtlRun scan = AsUser(prefix_, out_, MemberA, "scan").Finish();
    EXPECT_EQ(scan.status, 1) << scan.err;
    EXPECT_NE(scan.out.find(Station), std::string::npos) << scan.out;
    EXPECT_NE(scan.err.find("The station " + std::string(Station) +
                            " was left unread: the station lock folder " + folder_ +
                            " is writable by every user (mode 1777)"),
              std::string::npos)
        << scan.err;
    EXPECT_EQ(sim.CountLines({" st kc0s rx command "}), heard);
}

// A member who renames a held lock file: another member's is not his to move
// (the sticky bit), and his own, moved while his program holds it, frees its
// name but not the station: the other member's program waits for his to end.
TEST_F(CoTenant, a_member_renaming_a_held_lock_never_makes_two_programs_talk_to_the_station) {
    SimStations sim({.adapters = {"kd0"},
                     .serial = false,
                     .stations = {"name=st,link=kd0s,mac=" + std::string(Station) +
                                  ",type=3,essid=alpha,channel=3,domain=FCC,answer-ms=250"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    const std::string show = std::string("show ") + Station;
    const std::string lock = Lock(), moved = folder_ + "/moved.lock";
    const struct {
        const char* name;
        uid_t renamer;
        bool renamed;
    } cases[] = {{"another member's lock", MemberB, false}, {"his own lock", MemberA, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackageFolder();
        if (HasFatalFailure()) return;
        // A slow station: member A's program holds it for a few seconds.
        AsUser a(prefix_, out_, MemberA, show);
        // Once member A's program holds the station.
        for (int n = 0; n < 200 && FileState(lock) == Stat{}; ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(FileState(lock), Stat{});
        EXPECT_EQ(AsMember(c.renamer, "mv " + lock + " " + moved) == 0, c.renamed);
        AsUser b(prefix_, out_, MemberB, show);
        const CtlRun runA = a.Finish(), runB = b.Finish();
        EXPECT_TRUE(ReadTruly(runA)) << runA.out << runA.err;
        EXPECT_TRUE(ReadTruly(runB)) << runB.out << runB.err;
        EXPECT_EQ(CommandsWhileOneWasOpen(sim), 0);
        // B's program waited for A's, not for a lock file it could see.
        if (c.renamed) {
            EXPECT_NE(runB.err.find("is in use by another program"), std::string::npos) << runB.err;
        }
    }
}

// A user who has the serial port but is not in the lock folder's group: the
// port's own exclusive open keeps one conversation, and kestrelctl says so.
TEST_F(CoTenant, a_serial_port_user_outside_the_group_uses_the_serial_station) {
    SimStations sim({.serial = true, .stations = {"name=ser,link=serial,essid=lab"}});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    // The port itself, the outsider's as a dialout member has it.
    char port[PATH_MAX];
    ASSERT_TRUE(::realpath(sim.SerialPath().c_str(), port));
    SetComPortsTo(port);
    ASSERT_EQ(::chown(port, Outsider, static_cast<gid_t>(-1)), 0);
    PackageFolder();
    const CtlRun run = AsUser(prefix_, out_, Outsider, "show serial").Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out, nullptr, false).value("essid", ""), "lab") << run.out;
    EXPECT_NE(
        run.err.find("this user may not take station locks in the folder of " + folder_ + "/"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the serial port is opened for this program alone, which keeps one "
                           "conversation with its station"),
              std::string::npos)
        << run.err;
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::setenv("KESTREL_PASSWORD", "admin", 1);
    char users[] = "/tmp/kestrel-cotenant-users-XXXXXX";
    if (::mkdtemp(users)) {
        ::chmod(users, 0755);
        kestrel::test::ownUsers = kestrel::test::UseOwnUsers(users, &kestrel::test::ownUsersWhy);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    kestrel::test::RunCommand(std::string("rm -rf ") + users);
    return result;
}
