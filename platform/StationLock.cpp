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
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace kestrel {

namespace {

constexpr const char* DefaultFolder = "/run/lock/kestrel";
// The group whose members may talk to stations; the package makes it.
constexpr const char* LockGroup = "kestrel";
// The package's folder: root's, the group makes and removes locks in it, and
// every file made there takes the folder's group (the set-group-id bit).
constexpr mode_t PackageFolderMode = 02770;
// The holder writes its name into the lock it made; the group reads it to
// name the holder; others cannot even open it, so cannot flock it.
constexpr mode_t LockFileMode = 0640;
constexpr size_t HolderTextLimit = 128;
constexpr int RetryMs = WaitHookSliceMs;

std::string ErrorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string UserName(uid_t uid) {
    if (const passwd* user = ::getpwuid(uid)) return user->pw_name;
    return "user " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
    return std::to_string(gid);
}

// How the package makes the folder, as a command root can run: mkdir fails
// when anything (a planted link) stands at the name, and what it made is
// root's and closed until it gets its group and mode.
std::string MakeFolderCommand(const std::string& folder) {
    return "mkdir -m 0700 " + folder + " && chgrp " + LockGroup + " " + folder + " && chmod " +
           Octal(PackageFolderMode) + " " + folder;
}

std::string FolderFault(const std::string& folder, const std::string& fault) {
    return "the station lock folder " + folder + " " + fault +
           ", so anyone could take or break a station's lock; nothing was sent to the station. "
           "As root, make it anew: rm -rf " +
           folder + " && " + MakeFolderCommand(folder);
}

std::string FileFault(const std::string& path, const std::string& fault) {
    return "the station lock file " + path + " " + fault +
           "; nothing was sent to the station. As root, remove it: rm -rf " + path;
}

// Whether uid belongs to group gid, as its primary group or as a member.
bool InGroup(uid_t uid, gid_t gid) {
    const passwd* user = ::getpwuid(uid);
    if (!user) return false;
    if (user->pw_gid == gid) return true;
    const std::string name = user->pw_name;
    const group* entry = ::getgrgid(gid);
    if (!entry) return false;
    for (char** member = entry->gr_mem; member && *member; ++member)
        if (name == *member) return true;
    return false;
}

// Makes the missing folder: as root, as the package makes it (root-only when
// the group is missing); under KESTREL_LOCK_DIR, for this user alone.
// A folder that appears between the look and the mkdir (another thread or
// program of ours making it at the same moment, or anyone else) is left as
// it is and judged like any folder found there: root gives its group and
// mode only to a folder it made itself.
bool MakeFolder(const std::string& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) return true;
        error = ErrorText("cannot make the station lock folder " + folder, errno);
        return false;
    }
    if (::geteuid() != 0) return true;
    const group* lockGroup = ::getgrnam(LockGroup);
    if (!lockGroup) return true;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    // Group first: chown clears the set-group-id bit.
    if (::fchown(fd, 0, lockGroup->gr_gid) == 0) ::fchmod(fd, PackageFolderMode);
    ::close(fd);
    return true;
}

// The folder as it must be: a folder of root's (under KESTREL_LOCK_DIR, or
// of this user's) that others cannot write to. Its group is the group of the
// locks. Made here only by root, or under KESTREL_LOCK_DIR.
bool SoundFolder(const std::string& folder, struct stat& status, std::string& error) {
    const bool fromEnvironment = folder != DefaultFolder;
    if (::lstat(folder.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            error = ErrorText("cannot reach the station lock folder " + folder, errno);
            return false;
        }
        if (::geteuid() != 0 && !fromEnvironment) {
            error = "the station lock folder " + folder +
                    " is missing (the package makes it at boot); nothing was sent to the "
                    "station. As root, make it: " +
                    MakeFolderCommand(folder);
            return false;
        }
        if (!MakeFolder(folder, error)) return false;
        if (::lstat(folder.c_str(), &status) != 0) {
            error = ErrorText("cannot reach the station lock folder " + folder, errno);
            return false;
        }
    }
    if (S_ISLNK(status.st_mode))
        error = FolderFault(folder, "is a symbolic link");
    else if (!S_ISDIR(status.st_mode))
        error = FolderFault(folder, "is not a folder");
    else if (status.st_uid != 0 && !(fromEnvironment && status.st_uid == ::geteuid()))
        error = FolderFault(folder, "belongs to " + UserName(status.st_uid) + ", not to root");
    else if (status.st_mode & S_IWOTH)
        error =
            FolderFault(folder, "is writable by every user (mode " + Octal(status.st_mode) + ")");
    else
        return true;
    return false;
}

// A lock file as it must be: a plain file with one name, of the folder's
// group, that others can neither read nor write, made by root, this user or
// a member of the group. Anything else could have been put there, or be
// reached, by someone outside the group.
bool SoundFile(const std::string& path, const struct stat& file, const struct stat& folder,
               std::string& error) {
    if (!S_ISREG(file.st_mode))
        error = FileFault(path, "is not a plain file");
    else if (file.st_nlink != 1)
        error = FileFault(path, "has " + std::to_string(file.st_nlink) +
                                    " names (a hard link to another file)");
    else if (file.st_mode & (S_IROTH | S_IWOTH))
        error = FileFault(path, "is open to every user (mode " + Octal(file.st_mode) + ")");
    else if (file.st_gid != folder.st_gid)
        error = FileFault(path, "is not of the folder's group");
    else if (file.st_uid != 0 && file.st_uid != ::geteuid() && !InGroup(file.st_uid, folder.st_gid))
        error = FileFault(path, "belongs to " + UserName(file.st_uid) +
                                    ", who is not a member of the folder's group");
    else
        return true;
    return false;
}

// Opens the lock file name in the folder dirfd without following a symbolic
// link. A file that is there is only opened for reading (an flock needs no
// more) and never written; one that is not is made new with O_EXCL, and its
// maker writes the holder into it. denied: the folder is sound but this user
// is not one of its group. OpenedNoneForChurn: the file came and went at
// every try, as other programs took and released the lock.
constexpr int OpenedNoneForChurn = -2;
int OpenLockFile(int dirfd, const std::string& name, const std::string& path,
                 const struct stat& folder, bool& created, bool& denied, std::string& error) {
    constexpr int Flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    constexpr int Attempts = 20;
    constexpr useconds_t FixUpWaitUs = 2000;
    error.clear();
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        created = false;
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | Flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | Flags, LockFileMode);
            if (fd < 0 && errno == EEXIST) {
                error.clear();
                continue;
            }
            created = fd >= 0;
        }
        if (fd < 0) {
            const int why = errno;
            if (why == ELOOP) {
                error = FileFault(path, "is a symbolic link");
            } else if (why == EACCES && !created) {
                struct stat status {};
                denied = ::fstatat(dirfd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
                error = denied ? "this user may not take station locks in the folder of " + path +
                                     " (only root and the group " + GroupName(folder.st_gid) +
                                     " may): as root, run: adduser " + UserName(::geteuid()) + " " +
                                     GroupName(folder.st_gid) + ", then log in again"
                               : FileFault(path, "cannot be read by this user (mode " +
                                                     Octal(status.st_mode) + ", " +
                                                     UserName(status.st_uid) + "'s)");
            } else {
                error = ErrorText("cannot open the station lock file " + path, why);
            }
            // A member's file made a moment ago may not have its mode yet
            // (the maker's umask took the group's bits away; the maker sets
            // them right after making it): look again shortly before calling
            // the file a fault.
            if (why == EACCES && !denied && attempt + 1 < Attempts) {
                ::usleep(FixUpWaitUs);
                continue;
            }
            return -1;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            error = ErrorText("cannot open the station lock file " + path, errno);
            ::close(fd);
            return -1;
        }
        // Its holder let go of it and removed it since it was opened.
        if (status.st_nlink == 0) {
            ::close(fd);
            error.clear();
            continue;
        }
        if (created) {
            // The umask may have taken bits away; a folder without the
            // set-group-id bit gave the maker's own group.
            ::fchmod(fd, LockFileMode);
            if (status.st_gid != folder.st_gid && ::fchown(fd, -1, folder.st_gid) == 0)
                status.st_gid = folder.st_gid;
            status.st_mode = (status.st_mode & S_IFMT) | LockFileMode;
        }
        if (!SoundFile(path, status, folder, error)) {
            ::close(fd);
            // Its maker may still be giving it the folder's group and its
            // mode (a folder without the set-group-id bit, a umask): only a
            // file that stays unsound is a fault.
            if (attempt + 1 < Attempts) {
                ::usleep(FixUpWaitUs);
                continue;
            }
            return -1;
        }
        error.clear();
        return fd;
    }
    if (!error.empty()) return -1;
    // Others took the lock and let go of it faster than it could be opened.
    return OpenedNoneForChurn;
}

// The folder that SoundFolder judged, opened without following a link; -1
// with error when it cannot be, or is no longer the folder judged.
int OpenFolder(const std::string& folder, const struct stat& judged, std::string& error) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = ErrorText("cannot reach the station lock folder " + folder, errno);
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != judged.st_dev ||
        opened.st_ino != judged.st_ino) {
        error = "the station lock folder " + folder +
                " was replaced while it was opened; nothing was sent to the station";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name in the folder still names the file open at fd: a holder
// removes the name while it still holds the lock, so one who locked a file
// after that holds a file no other taker will ever meet.
bool NamesLockedFile(int dirfd, const std::string& name, int fd) {
    struct stat locked {
    }, named{};
    return ::fstat(fd, &locked) == 0 && locked.st_nlink >= 1 &&
           ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(locked, named);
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

// The program's name as it was started (the kernel's own name for it is cut
// to 15 characters), as a holder writes itself into a lock it made.
std::string ProgramOfProcess(long pid) {
    std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string name;
    std::getline(command, name, '\0');
    if (name.empty()) std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return ParseLockHolder(name + " 1").program;
}

// The program and pid that hold an flock on the file, from /proc/locks.
LockHolder FlockHolderOfFile(const struct stat& file) {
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
        if (major == ::major(file.st_dev) && minor == ::minor(file.st_dev) &&
            inode == file.st_ino && pid > 0)
            return {ProgramOfProcess(pid), pid};
    }
    return {};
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
    return FlockHolderOfFile(status);
}

StationLock::~StationLock() {
    Release();
}

StationLock::StationLock(StationLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), created_(other.created_), denied_(other.denied_),
      folder_(std::move(other.folder_)), name_(std::move(other.name_)),
      holder_(std::move(other.holder_)), error_(std::move(other.error_)) {}

StationLock& StationLock::operator=(StationLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        created_ = other.created_;
        denied_ = other.denied_;
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        holder_ = std::move(other.holder_);
        error_ = std::move(other.error_);
    }
    return *this;
}

StationLock::State StationLock::TryTake(const std::string& name) {
    if (Held()) return State::Taken;
    denied_ = false;
    const std::string folder = StationLockFolder();
    struct stat folderStatus {};
    if (!SoundFolder(folder, folderStatus, error_)) return State::Failed;
    const int dirfd = OpenFolder(folder, folderStatus, error_);
    if (dirfd < 0) return State::Failed;
    const State state = TakeIn(dirfd, folder, folderStatus, name);
    ::close(dirfd);
    return state;
}

StationLock::State StationLock::TakeIn(int dirfd, const std::string& folder,
                                       const struct stat& folderStatus, const std::string& name) {
    // A holder letting go removes the name: a taker that locked the file
    // just before that holds a file nobody else will meet, and tries anew.
    constexpr int Attempts = 20;
    const std::string path = folder + "/" + name;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        bool created = false;
        const int fd = OpenLockFile(dirfd, name, path, folderStatus, created, denied_, error_);
        if (fd == OpenedNoneForChurn) break;
        if (fd < 0) return State::Failed;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!NamesLockedFile(dirfd, name, fd)) {
                ::close(fd);
                continue;
            }
            if (created) WriteHolder(fd);
            fd_ = fd;
            created_ = created;
            folder_ = folder;
            name_ = name;
            return State::Taken;
        }
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            error_ = ErrorText("cannot lock " + path, error);
            return State::Failed;
        }
        holder_ = ParseLockHolder(ReadHolderText(fd));
        // The text is its maker's, who may have let go since, or not have
        // written itself yet: the kernel's list has the last word.
        struct stat locked {};
        const LockHolder listed =
            ::fstat(fd, &locked) == 0 ? FlockHolderOfFile(locked) : LockHolder{};
        ::close(fd);
        if (listed.pid > 0 && listed.pid != holder_.pid) holder_ = listed;
        return State::Busy;
    }
    // Every file locked was let go of and removed meanwhile: others take and
    // leave the station faster than it can be told who.
    holder_ = FlockHolderOf(path);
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
    // A clean end leaves no holder behind to be named.
    if (created_) {
        [[maybe_unused]] const int cleared = ::ftruncate(fd_, 0);
    }
    RemoveName();
    // The kernel lets go of the lock with the descriptor.
    ::close(fd_);
    fd_ = -1;
}

// The lock file goes while it is still held, so that no taker can lock it
// from now on without finding, once locked, that its name is gone. Whoever
// holds the lock removes the name, whoever made the file: only holders ever
// remove one, so the name cannot have changed under the lock, and it is
// removed only when it still names this file all the same.
void StationLock::RemoveName() {
    const int dirfd = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return;
    if (NamesLockedFile(dirfd, name_, fd_)) ::unlinkat(dirfd, name_.c_str(), 0);
    ::close(dirfd);
}

} // namespace kestrel
