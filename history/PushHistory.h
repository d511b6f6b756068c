// The push of the history to its remote, through libgit2, as the process's
// user (the history's owner): HEAD's branch to the remote's branch, never
// forced. It runs in a child process that is ended when it outlasts its
// time, since libgit2 gives a network transfer no time limit of its own.
#pragma once

#include "history/AfterCommit.h"

#include <string>
#include <vector>

namespace kestrel::history {

struct PushResult {
    bool pushed = false;
    std::string commit; // the commit the remote took (HEAD's)
    std::string why;    // why not, one line
};

PushResult PushHistory(const std::string& folder, const PublishSettings& settings);

// HEAD's commit id; "" when the history has none.
std::string HeadCommitOf(const std::string& folder);

// The commits HEAD holds that since does not, oldest first, at most limit
// (the newest of them); every commit up to limit when since is not one.
std::vector<std::string> CommitsAfter(const std::string& folder, const std::string& since,
                                      size_t limit);

} // namespace kestrel::history
