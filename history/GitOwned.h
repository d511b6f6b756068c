// libgit2's objects freed as they leave scope, for the history's sources.
#pragma once

#include <git2.h>

#include <string>

namespace kestrel::history {

// Holds one libgit2 object and frees it with Free when the holder goes out of scope or out() is
// asked again. Copying is deleted, so each object is freed once.
template <typename T, void (*Free)(T*)> struct Owned {
    T* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p) Free(p);
    }
    // This is the out-parameter for a libgit2 call. Any object already held is freed first, so one
    // holder can be reused in a loop, as CatchUp does with its commit.
    T** out() {
        if (p) Free(p);
        p = nullptr;
        return &p;
    }
    T* get() const { return p; }
};
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using TreeBuilder = Owned<git_treebuilder, git_treebuilder_free>;
using RevWalk = Owned<git_revwalk, git_revwalk_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Object = Owned<git_object, git_object_free>;
using Patch = Owned<git_patch, git_patch_free>;

inline std::string GitError(const char* what) {
    const git_error* error = git_error_last();
    return std::string(what) + ": " + (error && error->message ? error->message : "libgit2 error");
}

inline std::string OidText(const git_oid* id) {
    // GIT_OID_HEXSZ hex digits and the terminating null.
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, id);
    return text;
}

} // namespace kestrel::history
