// A lock between programs on one station: an exclusive flock on a file named
// after the station in the package's folder, which belongs to root and the
// group kestrel and sits in a folder of root's alone: only root and the
// group's members can make, hold or remove a lock, a member can rename or
// remove only the files that member made (the sticky bit), and a folder or
// file that anyone else could have placed or reached is refused, naming what
// is wrong and how to mend it. A holder also holds the station's byte of the
// folder's guard, a file of root's that no member can rename: a member who
// renames a lock file that member holds frees its name, not the station. A station's replies carry
// nothing that ties them to the command they answer, so two programs talking
// to one station at once would take each other's answers. The kernel lets go
// of the lock when its holder ends in any way. A lock file lives only while it
// is held: its holder removes it before letting go, and a taker holds a lock
// only once the name still leads to the file it locked, so the folder keeps
// no file for every station ever talked to.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>

namespace kestrel {

// The program that holds a lock, as it wrote itself into the lock file.
struct LockHolder {
    std::string program;
    long pid = 0;
    // "kestrelctl (process 1234)", or "another program" when unknown.
    std::string Text() const;
};

// /run/kestrel/locks, or KESTREL_LOCK_DIR where that is set: the lock grants
// nothing, so the folder may come from the environment (tests use it). The
// package makes /run/kestrel/locks (and /run/kestrel, root's alone); a
// program makes them only when run by root. A folder from the environment
// may also be this user's own, and is made for this user alone when missing.
std::string StationLockFolder();

class StationLock {
  public:
    enum class State { Taken, Busy, Failed, Quit };

    StationLock() = default;
    ~StationLock();
    StationLock(StationLock&& other) noexcept;
    StationLock& operator=(StationLock&& other) noexcept;
    StationLock(const StationLock&) = delete;
    StationLock& operator=(const StationLock&) = delete;

    // One try at the lock of name (a file name in the lock folder).
    State TryTake(const std::string& name);
    // Tries again a few times a second for up to waitMs, through the wait
    // hook (platform/Wait.h); onBusy hears the holder once, the first time
    // the lock is found taken. Quit: the user asked to quit meanwhile.
    State Take(const std::string& name, int waitMs,
               const std::function<void(const LockHolder&)>& onBusy = {});
    // Lets go of the guard's byte, removes the lock file, then lets go of
    // the lock.
    void Release();

    bool Held() const { return fd_ >= 0; }
    // After Busy: the program that held the lock when last tried.
    const LockHolder& Holder() const { return holder_; }
    // After Failed: why the lock file could not be opened, and how to mend it.
    const std::string& Error() const { return error_; }
    // After Failed: the folder is as it must be, but this user is not one of
    // its group (a serial port's user may go on without the station lock).
    bool Denied() const { return denied_; }

  private:
    State TakeIn(int dirfd, const std::string& folder, const struct stat& folderStatus,
                 const std::string& name);
    State HoldGuard(int dirfd, const std::string& folder, const struct stat& folderStatus,
                    const std::string& name);
    void RemoveName();

    int fd_ = -1;
    // The guard, with the station's byte held.
    int guard_ = -1;
    // The holder's name goes only into a file this program made.
    bool created_ = false;
    bool denied_ = false;
    // Where the held lock's file is named, to remove it on release.
    std::string folder_, name_;
    LockHolder holder_;
    std::string error_;
};

// The holder named in a lock file's text ("program pid"): the program name
// is cut to printable characters, since anyone may write the file.
LockHolder ParseLockHolder(const std::string& text);

// The program and pid that hold an flock on the file at path, from
// /proc/locks; pid 0 when none is listed or it cannot be told.
LockHolder FlockHolderOf(const std::string& path);

} // namespace kestrel
