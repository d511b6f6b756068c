// The lock that makes a history's writers take turns. It lives in a folder
// of the git folder that only the repository's owner can enter, in a file
// only the owner can open: a user who may read the history (the group
// kestrel) or none at all cannot take it, not even through a read-only
// descriptor, and so cannot stop a writer. A writer waits for it a bounded
// time and gives up at once when asked to (Ctrl-C, SIGTERM): the record is
// then lost, never the command that made it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kestrel::history {

struct LockWait {
    std::chrono::milliseconds most{10000};
    // Asked between tries; true ends the wait (the caller was interrupted).
    std::function<bool()> giveUp;
};

class HistoryLock {
  public:
    // Takes the lock of the repository whose git folder is gitFolder, made
    // on first use. Held() false, with why, when the folder or the file is
    // not this process's user's, or the wait ended without the lock.
    HistoryLock(const std::string& gitFolder, const LockWait& wait, std::string& why);
    ~HistoryLock();
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;
    bool Held() const { return fd_ >= 0; }

    // The lock file's path inside gitFolder.
    static std::string PathIn(const std::string& gitFolder);

  private:
    int fd_ = -1;
};

} // namespace kestrel::history
