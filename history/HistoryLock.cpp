/*
 * Makes a history's writers take turns through an exclusive flock on a file in a private folder of
 * the git folder, held for as long as the HistoryLock lives. The constructor opens the git folder,
 * then makes and opens the lock folder and the lock file relative to it. It checks that each
 * belongs to this effective user and narrows its mode, then retries a non-blocking flock with
 * growing pauses until it gets the lock, the wait's time runs out, or giveUp says stop. On any
 * failure fd_ stays -1, so Held() is false and why names the step that failed.
 */
#include "history/HistoryLock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kestrel::history {

namespace {

constexpr const char* LockFolder = "kestrel";
constexpr const char* LockFile = "history.lock";
// The lock of earlier versions: a file any local user could open and hold.
constexpr const char* EarlierLockFile = "kestrel-history.lock";

std::string UserName(uid_t uid) {
    // When getpwuid finds no entry, the user is named by number, e.g. "uid 1002".
    if (const passwd* entry = ::getpwuid(uid); entry && entry->pw_name) return entry->pw_name;
    return "uid " + std::to_string(uid);
}

// A descriptor closed as it leaves scope.
struct Fd {
    int fd = -1;
    explicit Fd(int opened) : fd(opened) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor over so the destructor leaves it open; called only once the lock is
    // held.
    int Release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// What was opened is this user's and of the kind expected; a mode that lets
// others in is narrowed (an owner's own chmod), since the owner may.
bool OwnAndPrivate(int fd, bool folder, const std::string& path, std::string& why) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if ((folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) ||
        status.st_uid != ::geteuid()) {
        why = path + " is " + UserName(status.st_uid) + "'s, not " + UserName(::geteuid()) +
              "'s: only the history's owner records in it";
        return false;
    }
    const mode_t mode = folder ? 0700 : 0600;
    // All mode bits, setuid and sticky included, must equal 0700 or 0600 exactly. A folder at 0750
    // is chmodded to 0700, and only a failed chmod refuses it.
    if ((status.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        why = "cannot make " + path + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

void SleepMs(long ms) {
    // 1500 ms becomes 1 s and 500,000,000 ns.
    const timespec pause{ms / 1000, (ms % 1000) * 1000000};
    ::nanosleep(&pause, nullptr); // a signal ends it early: the caller asks giveUp
}

} // namespace

std::string HistoryLock::PathIn(const std::string& gitFolder) {
    std::string path = gitFolder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + LockFolder + "/" + LockFile;
}

HistoryLock::HistoryLock(const std::string& gitFolder, const LockWait& wait, std::string& why) {
    const std::string path = PathIn(gitFolder);
    const std::string folderPath = path.substr(0, path.rfind('/'));
    Fd git(::open(gitFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (git.fd < 0) {
        why = "cannot open " + gitFolder + ": " + std::strerror(errno);
        return;
    }
    // An existing folder is accepted here; the ownership check below decides whether it may be
    // used.
    if (::mkdirat(git.fd, LockFolder, 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folderPath + ": " + std::strerror(errno);
        return;
    }
    // O_NOFOLLOW keeps a link put in the folder's place from being opened.
    Fd folder(::openat(git.fd, LockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) {
        why = "cannot open " + folderPath + ": " + std::strerror(errno);
        return;
    }
    if (!OwnAndPrivate(folder.fd, true, folderPath, why)) return;
    Fd lock(::openat(folder.fd, LockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    if (!OwnAndPrivate(lock.fd, false, path, why)) return;

    const auto start = std::chrono::steady_clock::now();
    long pause = 5;
    // LOCK_NB keeps each try from blocking, so giveUp and the time limit are checked between
    // tries. EINTR is treated like a busy lock and retried.
    while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why = "cannot lock " + path + ": " + std::strerror(errno);
            return;
        }
        if (wait.giveUp && wait.giveUp()) {
            why = "interrupted while another writer held " + path;
            return;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= wait.most) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f",
                          std::chrono::duration<double>(waited).count());
            why = "another writer held " + path + " for " + seconds + " s";
            return;
        }
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(wait.most - waited).count();
        // Pauses grow 5, 10, 20, 40, 80 ms and then stay at 100. They are never longer than the
        // time left and never under 1 ms.
        SleepMs(std::max(1L, std::min(pause, left)));
        pause = std::min(pause * 2, 100L);
    }
    // The earlier versions' lock is no one's now: whoever holds it stops nobody.
    ::unlinkat(git.fd, EarlierLockFile, 0);
    fd_ = lock.Release();
}

HistoryLock::~HistoryLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

} // namespace kestrel::history
