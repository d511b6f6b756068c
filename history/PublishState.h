// What the owner's last push and announce did, kept in the history's git
// folder (kestrel-publish.json) between runs: the commit the remote last
// took, so that a run that committed nothing still pushes what an earlier
// push left behind, and the results and times that the metrics report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::history {

struct PublishState {
    std::string remote;              // the remote the last push went to
    std::string pushed;              // the commit it took last
    std::optional<bool> pushSuccess; // the last push; nullopt before the first
    int64_t lastPushSuccess = 0;     // seconds since the epoch; 0 never
    std::string announced;           // HEAD when commits were last announced
    std::optional<bool> announceSuccess;
    int64_t lastAnnounceSuccess = 0;
};

// The git folder of the history in folder ("" when there is none).
std::string GitFolderOf(const std::string& folder);

// A missing file is an empty state; false with why for one that cannot be
// read (it is then taken as empty).
bool ReadPublishState(const std::string& gitFolder, PublishState& state, std::string& why);
bool WritePublishState(const std::string& gitFolder, const PublishState& state, std::string& why);

} // namespace kestrel::history
