// The stations whose files differ between two trees of the history: each
// with its fields before and after and its part of the unified diff, the
// patches being what `git diff FROM TO` prints for the station files.
#pragma once

#include "history/History.h"

#include <git2.h>

#include <string>
#include <vector>

namespace kestrel::history {

// from or to null: the empty tree (the history before its first commit).
// Only station when it is not empty.
std::vector<StationDiff> DiffStations(git_repository* repo, git_tree* from, git_tree* to,
                                      const std::string& station);

} // namespace kestrel::history
