/*
 * Lists each station whose file differs between two trees of the history, with its status, its
 * field changes and its part of the unified diff. DiffStations asks libgit2 for a tree-to-tree
 * diff, narrowed to one station's file when a station is given, and turns each delta into a row.
 * ReadSide reads both sides of a delta through ReadStateText, FieldChanges compares them only when
 * both sides read, and PatchText renders the delta's patch. The Blob, Patch and Diff holders are
 * filled through out() and read through get().
 */
#include "history/SiteDiff.h"

#include "history/GitOwned.h"
#include "history/StateFile.h"

namespace kestrel::history {

namespace {

// Only additions and deletions get their own word; every other delta status, renames and type
// changes included, reads as "modified".
const char* StatusWord(git_delta_t status) {
    switch (status) {
    case GIT_DELTA_ADDED:
        return "added";
    case GIT_DELTA_DELETED:
        return "deleted";
    default:
        return "modified";
    }
}

// A side of a delta as data: null when absent, with a note when unreadable.
StateRead ReadSide(git_repository* repo, const git_diff_file& file) {
    StateRead read;
    // A missing side (the old side of an added file, the new side of a deleted one) comes back
    // with a null state and no note, so FieldChanges sees null there.
    if (!(file.flags & GIT_DIFF_FLAG_EXISTS)) return read;
    Blob blob;
    // A blob that cannot be looked up gets a note, and that note makes DiffStations skip the row's
    // field changes.
    if (git_blob_lookup(blob.out(), repo, &file.id) != 0) {
        read.note = GitError("unreadable");
        return read;
    }
    const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    // The blob's bytes are passed by pointer and size, not as a NUL-terminated string;
    // ReadStateText bounds their nesting before parsing them.
    return ReadStateText(data, static_cast<size_t>(git_blob_rawsize(blob.get())));
}

std::string PatchText(git_diff* diff, size_t at) {
    Patch patch;
    // If the patch cannot be built, the row keeps an empty patch rather than being dropped.
    if (git_patch_from_diff(patch.out(), diff, at) != 0 || !patch.get()) return {};
    git_buf buffer = GIT_BUF_INIT;
    std::string text;
    if (git_patch_to_buf(&buffer, patch.get()) == 0 && buffer.ptr)
        text.assign(buffer.ptr, buffer.size);
    // The buffer is disposed whether or not git_patch_to_buf succeeded.
    git_buf_dispose(&buffer);
    return text;
}

} // namespace

std::vector<StationDiff> DiffStations(git_repository* repo, git_tree* from, git_tree* to,
                                      const std::string& station) {
    std::vector<StationDiff> stations;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    std::string file = station + ".json";
    // paths points into file's buffer, so file must outlive the diff call below.
    char* paths[] = {file.data()};
    if (!station.empty()) {
        options.pathspec = {paths, 1};
        // This flag makes the pathspec an exact path rather than a pattern, so station
        // "02-00-00-0C-00-01" matches only "02-00-00-0C-00-01.json".
        options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    }
    Diff diff;
    // A failed diff returns an empty list, which looks the same as no differences.
    if (git_diff_tree_to_tree(diff.out(), repo, from, to, &options) != 0) return stations;
    const size_t count = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        // The new path is preferred; a deletion has only the old one.
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        const std::string name = path ? StationOfFile(path) : std::string();
        if (name.empty()) continue;
        StationDiff row;
        row.station = name;
        row.status = StatusWord(delta->status);
        const StateRead before = ReadSide(repo, delta->old_file);
        const StateRead after = ReadSide(repo, delta->new_file);
        // When both sides are unreadable, only the before side's note is kept, prefixed with its
        // side.
        row.note = !before.note.empty()  ? "before: " + before.note
                   : !after.note.empty() ? "after: " + after.note
                                         : std::string();
        if (row.note.empty()) row.fields = FieldChanges(before.state, after.state);
        row.patch = PatchText(diff.get(), i);
        stations.push_back(std::move(row));
    }
    return stations;
}

} // namespace kestrel::history
