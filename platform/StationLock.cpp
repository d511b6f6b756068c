#include "platform/StationLock.h"

#include "platform/Wait.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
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

// The package's folder sits in a folder of root's that nobody else can write
// to, so that nobody but root can put anything at its name.
constexpr const char* DefaultParent = "/run/kestrel";
constexpr const char* DefaultFolder = "/run/kestrel/locks";
constexpr mode_t ParentMode = 0755;
// The group whose members may talk to stations; the package makes it.
constexpr const char* LockGroup = "kestrel";
// The package's folder: root's, the group makes and removes locks in it,
// every file made there takes the folder's group (the set-group-id bit), and
// a member may rename or remove only the files that member made (the sticky
// bit), so that nobody moves another's held lock out of a taker's way.
constexpr mode_t PackageFolderMode = 03770;
// The guard: one file of the folder's owner, which the sticky bit keeps from
// every member's rename, on which each held lock also holds a byte range of
// its own (an open file description lock). A member who renames the file of
// a lock that member holds frees its name, but not its range: the next taker
// finds the range held and waits, so two programs never hold one station.
constexpr const char* GuardName = ".guard";
constexpr mode_t GuardMode = 0660;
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
// root's and closed until it has its guard, its group and its mode.
std::string MakeFolderCommand(const std::string& folder) {
    return "mkdir -m 0700 " + folder + " && install -m " + Octal(GuardMode) + " -g " + LockGroup +
           " /dev/null " + folder + "/" + GuardName + " && chgrp " + LockGroup + " " + folder +
           " && chmod " + Octal(PackageFolderMode) + " " + folder;
}

// The same for the package's folder with its parent, root's alone.
std::string MakeDefaultFoldersCommand() {
    return std::string("mkdir -m ") + Octal(ParentMode) + " " + DefaultParent + " && " +
           MakeFolderCommand(DefaultFolder);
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

// Gives a folder root just made its owner, group and mode, through a
// descriptor: the name may have been replaced meanwhile.
void SetUpMadeFolder(const char* folder, gid_t group, mode_t mode) {
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // Group first: chown clears the set-group-id bit.
    if (::fchown(fd, 0, group) == 0) ::fchmod(fd, mode);
    ::close(fd);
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
    SetUpMadeFolder(folder.c_str(), lockGroup->gr_gid, PackageFolderMode);
    return true;
}

std::string ParentFault(const std::string& fault) {
    return std::string("the folder ") + DefaultParent + ", which holds the station lock folder, " +
           fault +
           ", so anyone could take or break a station's lock; nothing was sent to the station. "
           "As root, make it anew: rm -rf " +
           DefaultParent + " && " + MakeDefaultFoldersCommand();
}

// The package folder's parent as it must be: root's, and nobody else's to
// write to, so that nothing but root's can stand at the lock folder's name.
// Made here only by root.
bool SoundParent(std::string& error) {
    struct stat status {};
    if (::lstat(DefaultParent, &status) != 0) {
        if (errno != ENOENT) {
            error = ErrorText(std::string("cannot reach the folder ") + DefaultParent, errno);
            return false;
        }
        if (::geteuid() != 0) {
            error = std::string("the station lock folder ") + DefaultFolder +
                    " is missing (the package makes it at boot); nothing was sent to the "
                    "station. As root, make it: " +
                    MakeDefaultFoldersCommand();
            return false;
        }
        if (::mkdir(DefaultParent, 0700) == 0)
            SetUpMadeFolder(DefaultParent, 0, ParentMode);
        else if (errno != EEXIST) {
            error = ErrorText(std::string("cannot make the folder ") + DefaultParent, errno);
            return false;
        }
        if (::lstat(DefaultParent, &status) != 0) {
            error = ErrorText(std::string("cannot reach the folder ") + DefaultParent, errno);
            return false;
        }
    }
    if (S_ISLNK(status.st_mode))
        error = ParentFault("is a symbolic link");
    else if (!S_ISDIR(status.st_mode))
        error = ParentFault("is not a folder");
    else if (status.st_uid != 0)
        error = ParentFault("belongs to " + UserName(status.st_uid) + ", not to root");
    else if (status.st_mode & (S_IWGRP | S_IWOTH))
        error = ParentFault("is writable by others than root (mode " + Octal(status.st_mode) + ")");
    else
        return true;
    return false;
}

// The folder as it must be: a folder of root's (under KESTREL_LOCK_DIR, or
// of this user's) that others cannot write to, and whose group, when it may
// write, cannot rename or remove each other's files (the sticky bit). Its
// group is the group of the locks. The package's folder sits in a folder of
// root's alone. Made here only by root, or under KESTREL_LOCK_DIR.
bool SoundFolder(const std::string& folder, struct stat& status, std::string& error) {
    const bool fromEnvironment = folder != DefaultFolder;
    if (!fromEnvironment && !SoundParent(error)) return false;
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
    else if ((status.st_mode & S_IWGRP) && !(status.st_mode & S_ISVTX))
        error = FolderFault(folder, "lets its group rename and remove each other's locks (mode " +
                                        Octal(status.st_mode) + ", without the sticky bit)");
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

// The guard's byte of a lock name: a station's lock name ("02-4B-53-00-02-01.lock")
// its address, so that no two stations share one; any other name a byte
// above every address, by its hash.
off_t GuardByteOf(const std::string& name) {
    constexpr uint64_t AddressBytes = uint64_t{1} << 48;
    uint64_t address = 0;
    bool isAddress = name.size() == 22 && name.compare(17, 5, ".lock") == 0;
    for (size_t k = 0; isAddress && k < 17; ++k) {
        const char c = name[k];
        if (k % 3 == 2) {
            isAddress = c == '-';
            continue;
        }
        isAddress = std::isxdigit(static_cast<unsigned char>(c)) != 0;
        address = address * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                           ? c - '0'
                                                           : std::tolower(c) - 'a' + 10);
    }
    if (isAddress) return static_cast<off_t>(address);
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : name)
        hash = (hash ^ c) * 1099511628211ull;
    return static_cast<off_t>(AddressBytes + hash % AddressBytes);
}

std::string GuardFault(const std::string& folder, const std::string& fault) {
    return "the station lock guard " + folder + "/" + GuardName + " " + fault +
           ", so a member could make two programs hold one station; nothing was sent to the "
           "station. As root, make the folder anew: rm -rf " +
           folder + " && " + MakeFolderCommand(folder);
}

// The guard of the folder, open for its byte ranges: a plain file with one
// name, of the folder's owner and group, closed to others. Made here, new,
// only by the folder's owner; one that anybody else made could be renamed
// by its maker. -1 with error when it is missing or not as it must be.
int OpenGuard(int dirfd, const std::string& folder, const struct stat& folderStatus,
              std::string& error) {
    constexpr int Flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::openat(dirfd, GuardName, Flags);
    if (fd < 0 && errno == ENOENT && ::geteuid() == folderStatus.st_uid) {
        fd = ::openat(dirfd, GuardName, Flags | O_CREAT | O_EXCL, GuardMode);
        if (fd >= 0) {
            // A folder without the set-group-id bit gave the maker's own group.
            [[maybe_unused]] const int grouped =
                ::fchown(fd, static_cast<uid_t>(-1), folderStatus.st_gid);
            ::fchmod(fd, GuardMode);
        } else if (errno == EEXIST) {
            fd = ::openat(dirfd, GuardName, Flags);
        }
    }
    if (fd < 0) {
        const int why = errno;
        error =
            why == ENOENT ? GuardFault(folder, "is missing")
            : why == ELOOP
                ? GuardFault(folder, "is a symbolic link")
                : ErrorText("cannot open the station lock guard " + folder + "/" + GuardName, why);
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = ErrorText("cannot open the station lock guard " + folder + "/" + GuardName, errno);
    } else if (!S_ISREG(status.st_mode)) {
        error = GuardFault(folder, "is not a plain file");
    } else if (status.st_nlink != 1) {
        error = GuardFault(folder, "has " + std::to_string(status.st_nlink) + " names");
    } else if (status.st_uid != folderStatus.st_uid) {
        error = GuardFault(folder, "belongs to " + UserName(status.st_uid) + ", not to " +
                                       UserName(folderStatus.st_uid) + " as its folder does");
    } else if (status.st_gid != folderStatus.st_gid) {
        error = GuardFault(folder, "is not of the folder's group");
    } else if (status.st_mode & (S_IROTH | S_IWOTH)) {
        error = GuardFault(folder, "is open to every user (mode " + Octal(status.st_mode) + ")");
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// One byte of the guard held for this open file: no other open of the guard,
// in this program or another, can hold it meanwhile. False when another does.
bool HoldGuardByte(int guard, off_t byte, int& error) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    error = 0;
    if (::fcntl(guard, F_OFD_SETLK, &range) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) error = errno;
    return false;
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
    : fd_(std::exchange(other.fd_, -1)), guard_(std::exchange(other.guard_, -1)),
      created_(other.created_), denied_(other.denied_), folder_(std::move(other.folder_)),
      name_(std::move(other.name_)), holder_(std::move(other.holder_)),
      error_(std::move(other.error_)) {}

StationLock& StationLock::operator=(StationLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        guard_ = std::exchange(other.guard_, -1);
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
    State state = TakeIn(dirfd, folder, folderStatus, name);
    if (state == State::Taken) state = HoldGuard(dirfd, folder, folderStatus, name);
    ::close(dirfd);
    return state;
}

// With the lock file held, its byte of the guard: held by another only
// while that other holds a lock file of the station that no longer has its
// name (its holder renamed it), or for the moment between the two letting
// go of a holder that was killed.
StationLock::State StationLock::HoldGuard(int dirfd, const std::string& folder,
                                          const struct stat& folderStatus,
                                          const std::string& name) {
    constexpr int Attempts = 5;
    constexpr useconds_t RetryUs = 2000;
    const int guard = OpenGuard(dirfd, folder, folderStatus, error_);
    if (guard < 0) {
        Release();
        return State::Failed;
    }
    const off_t byte = GuardByteOf(name);
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        int error = 0;
        if (HoldGuardByte(guard, byte, error)) {
            guard_ = guard;
            return State::Taken;
        }
        if (error != 0) {
            error_ =
                ErrorText("cannot lock the station lock guard " + folder + "/" + GuardName, error);
            ::close(guard);
            Release();
            return State::Failed;
        }
        ::usleep(RetryUs);
    }
    ::close(guard);
    Release();
    holder_ = {};
    return State::Busy;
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
    // The guard's byte first: while the lock file is still held, no taker
    // gets as far as the guard.
    if (guard_ >= 0) {
        ::close(guard_);
        guard_ = -1;
    }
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
// holds the lock removes the name, and only when it still names this file:
// its maker may have renamed it (the guard kept the station held all the
// same), and another's name is not this holder's to remove. In the
// package's folder only the file's maker may remove it (the sticky bit): a
// file left by a maker that was killed stays for whoever holds it next.
void StationLock::RemoveName() {
    const int dirfd = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return;
    if (NamesLockedFile(dirfd, name_, fd_)) ::unlinkat(dirfd, name_.c_str(), 0);
    ::close(dirfd);
}

} // namespace kestrel
