/*
 * Writes and reads files by folder descriptor, so that no symbolic link anywhere on the path is
 * followed. Every later step works relative to the opened folder (openat, fstatat, renameat,
 * unlinkat). WriteFileAtomically first gets the folder from OpenFolderOfOutput and checks any
 * existing file. It then writes a new, uniquely named temporary file in that folder, syncs it and
 * renames it over the target; on any failure the temporary file is unlinked. ReadPlainFile opens
 * the folder the same way and reads one plain file up to a byte limit.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <random>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrel {

namespace {

// The folder part of path ("." for a bare name) and its last part.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    // For example, "a/b/c.prom" gives folder "a/b" and name "c.prom", and "/x" gives "/" and "x".
    // "dir/" gives an empty name, which OpenFolderOfOutput rejects.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// The folder opened by the kernel with no symbolic link anywhere on the way.
int OpenFolderNoLinks(const std::string& folder) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    // Every outcome except ENOSYS or EPERM is final, including ELOOP for a link on the way. Only
    // those two errors fall back to the part-by-part walk below.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // A kernel (or a filter) without openat2: one part at a time, none a link.
    int at = ::open(folder[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (at >= 0 && start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(start, end - start);
        start = end + 1;
        // Empty parts from doubled or trailing slashes, and "." parts, are skipped. ".." is opened
        // like any other part.
        if (part.empty() || part == ".") continue;
        const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close, because callers read it after a -1 return.
        const int error = errno;
        ::close(at);
        at = next;
        errno = error;
        struct stat st {};
        // Anything opened that is not a directory is closed and reported as ELOOP, so a part that
        // is a link is refused even if the open itself succeeded.
        if (at >= 0 && (::fstat(at, &st) != 0 || !S_ISDIR(st.st_mode))) {
            ::close(at);
            at = -1;
            errno = ELOOP;
        }
    }
    return at;
}

// A folder owned by anyone but root counts as writable by others. The group-write bit counts only
// when the group is not gid 0. For example, 0775 owned by root:root passes, while 0775 with a
// non-zero group fails.
bool OthersMayWrite(const struct stat& folder) {
    if (folder.st_uid != 0) return true;
    const bool group = (folder.st_mode & S_IWGRP) && folder.st_gid != 0;
    return group || (folder.st_mode & S_IWOTH);
}

std::string RefusedFolder(const std::string& folder) {
    return "refused to write in " + folder +
           ": another user than root can change what is in it (root writes only where no one "
           "else can put a link or a file in its place); nothing was written";
}

// Retries after EINTR and continues after short writes. A write of zero bytes counts as a failure,
// so the loop cannot spin.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file in the folder, with a name no reader of *.prom takes (a leading
// dot and a tail after the name).
int MakeTemporary(int folderFd, const std::string& name, std::string& temp) {
    // Seeded once per process. Each attempt tries "." + name + "." + 16 hex digits. O_EXCL with
    // O_NOFOLLOW never reuses an existing entry, and only EEXIST leads to another attempt, up to
    // 100.
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tail[17];
        std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(random()));
        temp = "." + name + "." + tail;
        const int fd = ::openat(folderFd, temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int OpenFolderOfOutput(const std::string& path, std::string& name, std::string& why) {
    std::string folder;
    SplitPath(path, folder, name);
    // Such a name would make the rename target the folder itself or its parent.
    if (name.empty() || name == "." || name == "..") {
        why = path + " names a folder, not a file";
        return -1;
    }
    const int fd = OpenFolderNoLinks(folder);
    if (fd < 0) {
        const int error = errno;
        why = error == ELOOP ? "refused to write in " + folder +
                                   ": the way to it goes through a symbolic link (never "
                                   "followed); nothing was written"
                             : "cannot write in " + folder + ": " + std::strerror(error);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = "cannot write in " + folder + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // A sticky folder keeps a file of root's root's: a new one made there
    // (O_EXCL) cannot be replaced by another user.
    if (::geteuid() == 0 && OthersMayWrite(st) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX))) {
        why = RefusedFolder(folder);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                         std::string& why, const struct timespec* modified) {
    std::string name;
    const int folderFd = OpenFolderOfOutput(path, name, why);
    if (folderFd < 0) return false;
    struct stat folder {};
    struct stat existing {};
    // If either stat fails, exists is false and the write goes ahead as for a new file.
    const bool exists = ::fstat(folderFd, &folder) == 0 &&
                        ::fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    std::string refusal;
    if (exists && S_ISLNK(existing.st_mode))
        refusal = "refused to write " + path +
                  ": it is a symbolic link (never followed); nothing "
                  "was written";
    else if (exists && !S_ISREG(existing.st_mode))
        refusal = "refused to write " + path + ": it is not a plain file; nothing was written";
    else if (exists && ::geteuid() == 0 && OthersMayWrite(folder) && existing.st_uid != 0)
        // A sticky folder others write: only root's own file is replaced.
        refusal = "refused to write " + path + ": another user's file in a folder others can " +
                  "write; nothing was written";
    if (!refusal.empty()) {
        why = refusal;
        ::close(folderFd);
        return false;
    }
    std::string temp;
    const int fd = MakeTemporary(folderFd, name, temp);
    if (fd < 0) {
        std::string folderName;
        // SplitPath runs again only to recover the folder text for the message; it overwrites
        // name, which is not used afterwards.
        SplitPath(path, folderName, name);
        why = "cannot write in " + folderName + ": " + std::strerror(errno);
        ::close(folderFd);
        return false;
    }
    // The access time is left as it was; the modification time is the given one or now. It is set
    // before fsync and rename, so the new text never appears with the old time.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      modified ? *modified : timespec{0, UTIME_NOW}};
    bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::futimens(fd, times) == 0 &&
                   ::fsync(fd) == 0;
    // errno is captured before close, so the message names the first failing step. close still
    // runs after an earlier failure, and its own failure also fails the write.
    const int writeError = errno;
    written = ::close(fd) == 0 && written;
    if (!written) {
        why = "cannot write " + path + ": " + std::strerror(writeError);
        ::unlinkat(folderFd, temp.c_str(), 0);
        ::close(folderFd);
        return false;
    }
    // Renaming within the one folder descriptor replaces the target in a single step.
    if (::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
        why = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlinkat(folderFd, temp.c_str(), 0);
        ::close(folderFd);
        return false;
    }
    ::close(folderFd);
    return true;
}

bool ReadPlainFile(const std::string& path, size_t maxBytes, std::string& text, std::string& why,
                   struct timespec* modified) {
    std::string folder;
    std::string name;
    SplitPath(path, folder, name);
    const int folderFd = OpenFolderNoLinks(folder);
    // O_NONBLOCK keeps a FIFO or device from blocking the open before the plain-file check.
    // O_NOFOLLOW refuses a link as the last part. When the folder cannot be opened, errno still
    // holds the folder error.
    const int fd = folderFd < 0 ? -1
                                : ::openat(folderFd, name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    if (folderFd >= 0) ::close(folderFd);
    if (fd < 0) {
        why = "cannot read " + path + ": " +
              (openError == ELOOP ? std::string("a symbolic link is on the way (never followed)")
                                  : std::strerror(openError));
        return false;
    }
    struct stat st {};
    std::string refusal;
    if (::fstat(fd, &st) != 0)
        refusal = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "not a plain file";
    else if (st.st_nlink != 1)
        refusal = "it has more than one name";
    else if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        refusal = "larger than " + std::to_string(maxBytes) + " bytes";
    text.clear();
    while (refusal.empty()) {
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refusal = std::strerror(errno);
        // Zero bytes means end of file, and the loop ends with no refusal.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > maxBytes) refusal = "larger than " + std::to_string(maxBytes) + " bytes";
    }
    ::close(fd);
    if (!refusal.empty()) {
        why = "cannot read " + path + ": " + refusal;
        return false;
    }
    // Set only on success, from the fstat taken before reading.
    if (modified) *modified = st.st_mtim;
    return true;
}

} // namespace kestrel
