// The history's lock and modes: only its writers can take the lock, a writer
// waits a bounded time and gives up when asked, and a history is not for
// every user to read.
#include "history/HistoryLock.h"
#include "history/History.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using kestrel::history::History;
using kestrel::history::HistoryLock;
using kestrel::history::Learnt;
using kestrel::history::LockWait;
using kestrel::history::Provenance;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string A = "02-00-00-0C-00-01";
const Provenance Read{Learnt::Read, "metrics", "kestrel-metrics"};
constexpr uid_t Outsider = 65534;

json StateWith(int channel) {
    return {{"type", "ap"}, {"essid", "site"}, {"channel", channel}};
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class HistoryLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-history-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root + "/history";
        std::string why;
        history = History::Open(folder, why);
        ASSERT_TRUE(history) << why;
        Record(1);
    }
    void TearDown() override {
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(root);
    }

    bool Record(int channel, std::string* whyOut = nullptr) {
        int commits = 0;
        std::string why;
        const bool done = history->Record({{A, StateWith(channel)}}, Read, commits, why);
        if (whyOut) *whyOut = why;
        return done;
    }

    // Runs holder in a child that reports through exit-like bytes on a pipe
    // once it holds what it took, then stays until killed. Its first byte.
    char InChild(const std::function<char()>& holder) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            const char said = holder();
            (void)!::write(ends[1], &said, 1);
            for (;;)
                ::pause();
        }
        children.push_back(pid);
        ::close(ends[1]);
        char said = 0;
        EXPECT_EQ(::read(ends[0], &said, 1), 1);
        ::close(ends[0]);
        return said;
    }

    std::string root, folder;
    std::unique_ptr<History> history;
    std::vector<pid_t> children;
};

// A user who may not write the history gets nowhere near its lock, even
// where the folders of an older version let everyone in; and the lock file
// of that version, held through a read-only descriptor, stops nobody.
TEST_F(HistoryLockTest, AnOutsiderHoldingWhatItCanOpenStopsNoRecord) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    // As an older version left them: every folder open, its lock 0644.
    for (const std::string& path : {root, folder, folder + "/.git"})
        ::chmod(path.c_str(), 0755);
    const std::string earlier = folder + "/.git/kestrel-history.lock";
    const int made = ::open(earlier.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(made, 0);
    ::close(made);
    const std::string lock = HistoryLock::PathIn(folder + "/.git");
    const char said = InChild([&]() -> char {
        if (::setgid(Outsider) != 0 || ::setuid(Outsider) != 0) return 'u';
        const int held = ::open(earlier.c_str(), O_RDONLY);
        if (held < 0 || ::flock(held, LOCK_EX) != 0) return 'e';
        return ::open(lock.c_str(), O_RDONLY) < 0 ? 'k' : 'K';
    });
    ASSERT_EQ(said, 'k') << "u: no outsider; e: the earlier lock not held; K: the lock opened";
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_TRUE(Record(2, &why)) << why;
    EXPECT_LT(SecondsSince(start), 2.0);
    struct stat status {};
    ASSERT_EQ(::stat(lock.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(fs::path(lock).parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(HistoryLockTest, AWriterHoldingTheLockMakesTheNextWaitBoundedAndAStopEndsItAtOnce) {
    const std::string git = folder + "/.git";
    ASSERT_EQ(InChild([&]() -> char {
                  std::string why;
                  static HistoryLock held(git, {}, why);
                  return held.Held() ? 'h' : 'n';
              }),
              'h');
    history->SetLockWait({300ms, {}});
    auto start = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_FALSE(Record(2, &why));
    EXPECT_GE(SecondsSince(start), 0.3);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_NE(why.find("another writer held"), std::string::npos) << why;

    // SIGTERM during a long wait: the wait ends at once, the record is lost.
    static std::atomic<bool> stopped = false;
    struct sigaction quit {
    }, before{};
    quit.sa_handler = [](int) { stopped = true; };
    ::sigaction(SIGTERM, &quit, &before);
    history->SetLockWait({30s, [] { return stopped.load(); }});
    std::thread signaller([] {
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGTERM);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Record(3, &why));
    const double waited = SecondsSince(start);
    signaller.join();
    ::sigaction(SIGTERM, &before, nullptr);
    EXPECT_LT(waited, 1.5);
    EXPECT_NE(why.find("interrupted"), std::string::npos) << why;
    EXPECT_EQ(history->Changes(A).size(), 1u); // only the first record
}

TEST_F(HistoryLockTest, ALockFolderThatIsNotTheOwnersIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    const std::string lockFolder = fs::path(HistoryLock::PathIn(folder + "/.git")).parent_path();
    ASSERT_EQ(::chown(lockFolder.c_str(), Outsider, Outsider), 0);
    std::string why;
    EXPECT_FALSE(Record(2, &why));
    EXPECT_NE(why.find("only the history's owner records in it"), std::string::npos) << why;
}

// Whatever the umask, a new history is its owner's and group's; an older
// one open to everyone is narrowed when its owner next writes it.
TEST_F(HistoryLockTest, AHistoryIsNotReadableByOtherUsers) {
    const auto othersMay = [](const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return (status.st_mode & S_IRWXO) != 0;
    };
    const mode_t umask = ::umask(0);
    std::string why;
    const std::string fresh = root + "/fresh";
    EXPECT_TRUE(History::Open(fresh, why)) << why;
    EXPECT_FALSE(othersMay(fresh));
    EXPECT_FALSE(othersMay(fresh + "/.git"));
    for (const std::string& path : {folder, folder + "/.git"})
        ::chmod(path.c_str(), 0755);
    EXPECT_TRUE(History::Open(folder, why)) << why;
    ::umask(umask);
    EXPECT_FALSE(othersMay(folder));
    EXPECT_FALSE(othersMay(folder + "/.git"));
}

} // namespace
