#include "platform/StationLock.h"

#include "platform/Wait.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace kestrel {

namespace {

constexpr const char* DefaultFolder = "/run/lock/kestrel";
// Everyone may make lock files there; the sticky bit keeps each user's own.
constexpr mode_t SharedFolderMode = 01777;
// Every user opens every lock file to write the holder into it.
constexpr mode_t LockFileMode = 0666;
constexpr size_t HolderTextLimit = 128;
constexpr int RetryMs = WaitHookSliceMs;

std::string ErrorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The folder as it is, or made on demand (a program built from source has no
// package to make it). A symbolic link in its place is refused.
bool EnsureFolder(const std::string& folder, std::string& error) {
    if (::mkdir(folder.c_str(), SharedFolderMode) == 0) {
        // The mode above went through the umask.
        ::chmod(folder.c_str(), SharedFolderMode);
        return true;
    }
    if (errno != EEXIST) {
        error = ErrorText("cannot make the lock folder " + folder, errno);
        return false;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = "the lock folder " + folder + " is not a folder";
        return false;
    }
    return true;
}

// Opens the lock file without following a symbolic link and without taking a
// file that another user made with O_CREAT (which fs.protected_regular refuses
// in a sticky folder): it is opened when it is there and made only when not.
int OpenLockFile(const std::string& path, std::string& error) {
    constexpr int Flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | Flags);
        // Another user's file that is not writable still takes an flock.
        if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | Flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | Flags, LockFileMode);
            if (fd >= 0) ::fchmod(fd, LockFileMode);
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) {
            error = ErrorText("cannot open the lock file " + path, errno);
            return -1;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            error = "the lock file " + path + " is not a plain file";
            return -1;
        }
        return fd;
    }
    error = "cannot open the lock file " + path;
    return -1;
}

void WriteHolder(int fd) {
    char text[HolderTextLimit];
    const int length = std::snprintf(text, sizeof text, "%s %ld\n", program_invocation_short_name,
                                     static_cast<long>(::getpid()));
    if (length <= 0) return;
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] const ssize_t n =
        ::pwrite(fd, text, std::min(static_cast<size_t>(length), sizeof text - 1), 0);
}

std::string ReadHolderText(int fd) {
    char text[HolderTextLimit];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::string ProgramOfProcess(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return ParseLockHolder(name + " 1").program;
}

} // namespace

std::string LockHolder::Text() const {
    if (pid <= 0) return "another program";
    return (program.empty() ? std::string("a program") : program) + " (process " +
           std::to_string(pid) + ")";
}

std::string StationLockFolder() {
    const char* folder = std::getenv("KESTREL_LOCK_DIR");
    return folder && *folder ? folder : DefaultFolder;
}

LockHolder ParseLockHolder(const std::string& text) {
    LockHolder holder;
    std::istringstream in(text.substr(0, HolderTextLimit));
    std::string program;
    long pid = 0;
    if (!(in >> program >> pid) || pid <= 0) return holder;
    program.erase(std::remove_if(program.begin(), program.end(),
                                 [](unsigned char c) { return !std::isgraph(c); }),
                  program.end());
    holder.program = program.substr(0, 32);
    holder.pid = pid;
    return holder;
}

LockHolder FlockHolderOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters show "->".
        std::istringstream in(line);
        std::string number, kind, advisory, access, device;
        long pid = 0;
        if (!(in >> number >> kind >> advisory >> access >> pid >> device)) continue;
        if (kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (major == ::major(status.st_dev) && minor == ::minor(status.st_dev) &&
            inode == status.st_ino && pid > 0)
            return {ProgramOfProcess(pid), pid};
    }
    return {};
}

StationLock::~StationLock() {
    Release();
}

StationLock::StationLock(StationLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), holder_(std::move(other.holder_)),
      error_(std::move(other.error_)) {}

StationLock& StationLock::operator=(StationLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        holder_ = std::move(other.holder_);
        error_ = std::move(other.error_);
    }
    return *this;
}

StationLock::State StationLock::TryTake(const std::string& name) {
    if (Held()) return State::Taken;
    const std::string folder = StationLockFolder();
    if (!EnsureFolder(folder, error_)) return State::Failed;
    const std::string path = folder + "/" + name;
    const int fd = OpenLockFile(path, error_);
    if (fd < 0) return State::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        WriteHolder(fd);
        fd_ = fd;
        return State::Taken;
    }
    const int error = errno;
    if (error != EWOULDBLOCK) {
        ::close(fd);
        error_ = ErrorText("cannot lock " + path, error);
        return State::Failed;
    }
    holder_ = ParseLockHolder(ReadHolderText(fd));
    ::close(fd);
    // The text may still be the last holder's, when the new one has not
    // written itself yet: the kernel's list has the last word.
    const LockHolder listed = FlockHolderOf(path);
    if (listed.pid > 0 && listed.pid != holder_.pid) holder_ = listed;
    return State::Busy;
}

StationLock::State StationLock::Take(const std::string& name, int waitMs,
                                     const std::function<void(const LockHolder&)>& onBusy) {
    const uint32_t start = TickCountMs();
    bool told = false;
    for (;;) {
        const State state = TryTake(name);
        if (state != State::Busy) return state;
        if (!told && onBusy) onBusy(holder_);
        told = true;
        const int left = waitMs - static_cast<int>(TickCountMs() - start);
        if (left <= 0) return State::Busy;
        SleepMs(std::min(left, RetryMs));
        if (QuitRequested()) return State::Quit;
    }
}

void StationLock::Release() {
    if (fd_ < 0) return;
    // A clean end leaves no holder behind to be named; the kernel lets go of
    // the lock with the descriptor.
    [[maybe_unused]] const int cleared = ::ftruncate(fd_, 0);
    ::close(fd_);
    fd_ = -1;
}

} // namespace kestrel
