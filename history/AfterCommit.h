// What the history's owner does once it has committed: pushes the history to
// the site's remote and runs the administrator's announce command for each
// new commit. Both come after the commit, so that neither can lose or delay
// a record; each failure is a warning and is kept for the metrics
// (history/PublishState.h). The programs that commit as the owner and may
// reach the network (a kestrelctl of the owner's, the metrics service) call
// PublishCommits after History::Record; commits another of the owner's
// programs made (the recorder, which commits the front ends' writes and has
// no network) are announced and pushed by the next publisher.
#pragma once

#include <string>
#include <vector>

namespace kestrel::history {

struct PublishSettings {
    // KESTREL_HISTORY_REMOTE: the URL (ssh://, git@host:path, https://,
    // file://) or local path the history is pushed to; "" pushes nothing.
    std::string remote;
    // KESTREL_HISTORY_PUSH_BRANCH: the branch pushed to; "" for the
    // history's own branch (main).
    std::string branch;
    // KESTREL_HISTORY_PUSH_KEY: the owner's ssh private key (its .pub beside
    // it when there is one). KESTREL_HISTORY_PUSH_CREDENTIALS: a file whose
    // first line is USER:PASSWORD (or a token), for https. Each a plain file
    // of the owner's that no other user can read.
    std::string key;
    std::string credentials;
    // KESTREL_HISTORY_ANNOUNCE: the absolute path of a command run after each
    // commit; "" runs nothing.
    std::string announce;
    int pushSeconds = 60;     // KESTREL_HISTORY_PUSH_TIMEOUT
    int announceSeconds = 30; // KESTREL_HISTORY_ANNOUNCE_TIMEOUT

    bool Any() const { return !remote.empty() || !announce.empty(); }
};

// The settings of the environment (the service's /etc/default/kestrel-metrics).
PublishSettings PublishSettingsFromEnvironment();

// Whether this process owns the history in folder (its git folder is the
// effective user's): only the owner pushes or announces it.
bool OwnsHistory(const std::string& folder);

// After commits (ids, oldest first; none after a run that changed nothing):
// announces each, then pushes the history when there is anything the remote
// has not taken (these commits, or earlier ones whose push failed). Nothing
// when this process does not own the history or nothing is set. The
// warnings, each one line, for the caller to print or log.
std::vector<std::string> PublishCommits(const std::string& folder,
                                        const std::vector<std::string>& commits,
                                        const PublishSettings& settings);

} // namespace kestrel::history
