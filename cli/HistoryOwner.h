// Whose word a history is. Whoever can write a repository's git folder can
// make any commit in it: any date, any person named in its message. A
// history of another user's is read, but what it says of who changed what
// is that user's word, and a caller who restores from it is told so.
#pragma once

#include <string>

namespace kestrel::cli {

struct HistoryOwners {
    bool foreign = false; // someone other than the caller can write it
    std::string names;    // "kestrel-metrics", "alice and the group kestrel"
};

// Who besides the caller can write the repository in folder: the owner of
// the folder and of its git folder, and their group when it may write.
HistoryOwners OwnersOfHistory(const std::string& folder);

} // namespace kestrel::cli
