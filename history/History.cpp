/*
 * Keeps each station's state as a JSON file, named by its address, in a git history through
 * libgit2, and answers questions about that history. Open makes or opens the writer's repository;
 * OpenToRead only opens one. Record hashes each station's latest state and groups the changed
 * stations by kind into at most four commits on HEAD. It carries the list of unconfirmed writes in
 * the tree and then refreshes the working files, the change log and the last-change index. Reads
 * start from the tip, which is HEAD or the branch ReadBranch chose. They use the change log and
 * index when these describe an ancestor of the tip, and walk the commits otherwise.
 */
#include "history/History.h"

#include "history/GitOwned.h"
#include "history/HistoryIndex.h"
#include "history/HistoryLock.h"
#include "history/HistoryMessage.h"
#include "history/HistoryTime.h"
#include "history/SiteDiff.h"
#include "history/StateFile.h"

#include <git2.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>

namespace kestrel::history {

using nlohmann::json;

namespace {

// Every station's file is its address with this suffix, such as AA-BB-CC-DD-EE-FF.json.
constexpr const char* FileSuffix = ".json";
// The stations whose last record is a write that was not read back.
constexpr const char* UnconfirmedFile = "unconfirmed-writes.json";

} // namespace

// Dashed upper-case address: the only file names the history makes or reads.
bool IsStationName(const std::string& name) {
    // The name is six pairs of upper-case hex digits joined by dashes: 6 × 2 + 5 = 17 characters,
    // with a dash at each index where i % 3 == 2 (2, 5, 8, 11 and 14).
    if (name.size() != 17) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // isxdigit accepts a-f as well, so lower case is refused separately: 0A-1B-… passes and
        // 0a-1b-… does not.
        if (i % 3 == 2) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c)) ||
                   std::islower(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Gives the station a tree entry's name holds, or "" for any other file. For example,
// unconfirmed-writes.json loses its suffix but is no address.
std::string StationOfFile(const char* file) {
    const std::string name = file;
    const size_t suffix = std::strlen(FileSuffix);
    // The name must be longer than the suffix, so a bare ".json" is refused here.
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, FileSuffix) != 0)
        return {};
    const std::string station = name.substr(0, name.size() - suffix);
    return IsStationName(station) ? station : std::string();
}

namespace {

// Without recursion: the caller bounds the depth (FieldChanges).
void Flatten(const json& value, std::map<std::string, json>& into) {
    // An explicit stack of pairs, each a value with its dotted name; the root's name is empty.
    std::vector<std::pair<const json*, std::string>> pending{{&value, std::string()}};
    while (!pending.empty()) {
        auto [at, prefix] = std::move(pending.back());
        pending.pop_back();
        // A non-empty object is opened into its members, with member b of a named a.b. An empty
        // object below the root is kept as a value of its own, so {} appearing or going still
        // counts as a change. The root is always opened, so an empty root adds nothing.
        if (at->is_object() && (prefix.empty() || !at->empty())) {
            for (auto it = at->begin(); it != at->end(); ++it)
                pending.emplace_back(&it.value(),
                                     prefix.empty() ? it.key() : prefix + "." + it.key());
            continue;
        }
        // This is a leaf (a scalar, an array or an empty nested object), stored under its full
        // name: {"a":{"b":1}} gives a.b = 1. Arrays are kept whole.
        into[prefix] = *at;
    }
}

// Nobody but the owner and the owner's group reads a history: a new one is
// made so whatever the umask, and an older one is narrowed by its owner.
void KeepFromOthers(const std::string& path) {
    // lstat is used, so a symbolic link is not followed. Only a folder of the effective user that
    // gives others some permission is changed. The mask 07770 keeps the special bits and the
    // owner's and group's bits and clears the others', so 0775 becomes 0770.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid() && (status.st_mode & S_IRWXO) != 0)
        ::chmod(path.c_str(), status.st_mode & 07770);
}

// Also false when the folder cannot be opened, and Open then refuses to make a history there.
bool FolderIsEmpty(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// libgit2 keeps no object above 4 KB in its cache: a site's tree (1,000
// stations, 45 KB) would be read twice per commit walked, as a commit's and
// as its child's parent's.
void InitGit() {
    git_libgit2_init();
    // The limit becomes 1 MiB (1 << 20 bytes) for trees, well above 45 KB. It holds for the whole
    // process.
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, size_t{1} << 20);
}

std::string HostName() {
    char name[256] = {};
    // gethostname may leave a name that was cut unterminated. The buffer was zeroed and one byte
    // is kept back, so the name always ends. An empty or failing name gives localhost.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

} // namespace

// Each kind's word, as the announce command gets it in KESTREL_CHANGE; ChangeKindOfWord maps a
// word back.
const char* ChangeKindWord(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::FirstSeen:
        return "first-seen";
    case ChangeKind::Written:
        return "written";
    case ChangeKind::Outside:
        return "outside";
    case ChangeKind::NotHeld:
        return "not-held";
    }
    // Reached only for a value outside the four named kinds, such as one cast from a stray
    // integer.
    return "outside";
}

// Compares with the four words in turn, so only the exact spelling matches: "Written" gives
// nullopt.
std::optional<ChangeKind> ChangeKindOfWord(const std::string& word) {
    for (const ChangeKind kind :
         {ChangeKind::FirstSeen, ChangeKind::Written, ChangeKind::Outside, ChangeKind::NotHeld})
        if (word == ChangeKindWord(kind)) return kind;
    return std::nullopt;
}

// Gives the fields that differ, by dotted name and in name order. A field present on one side only
// has null on the other. For example, {a:1,b:{c:2}} against {a:1,b:{c:3},d:4} gives b.c 2→3 and d
// null→4.
std::vector<FieldChange> FieldChanges(const json& before, const json& after) {
    // A value nested past what any station's file holds is not taken apart
    // (the names would grow with the depth, and comparing recurses).
    const bool beforeTooDeep = DepthOf(before, MaxStateDepth) > MaxStateDepth;
    const bool afterTooDeep = DepthOf(after, MaxStateDepth) > MaxStateDepth;
    // In that case a single change named "" stands for the whole state: the too-deep side holds
    // the note text and the other side is null.
    if (beforeTooDeep || afterTooDeep) {
        const json tooDeep = "(nested deeper than " + std::to_string(MaxStateDepth) + " levels)";
        return {
            {"", beforeTooDeep ? tooDeep : json(nullptr), afterTooDeep ? tooDeep : json(nullptr)}};
    }
    std::map<std::string, json> old, now;
    // A null state, such as a station not held before, flattens to nothing, so every field of the
    // other side shows as added or removed.
    if (!before.is_null()) Flatten(before, old);
    if (!after.is_null()) Flatten(after, now);
    // The union of both sides' names; std::set keeps it sorted, so changes come in a stable order.
    std::set<std::string> names;
    for (const auto& [name, value] : old)
        names.insert(name);
    for (const auto& [name, value] : now)
        names.insert(name);
    std::vector<FieldChange> changes;
    for (const std::string& name : names) {
        const auto o = old.find(name);
        const auto n = now.find(name);
        const json b = o == old.end() ? json(nullptr) : o->second;
        const json a = n == now.end() ? json(nullptr) : n->second;
        // json equality compares deeply, so two arrays that differ anywhere give one change for
        // the whole array.
        if (b != a) changes.push_back({name, b, a});
    }
    return changes;
}

// These are the exact bytes of a station's file: indented by two, ending in a newline, with
// invalid UTF-8 replaced instead of throwing. Equal states therefore give equal text and equal
// blob ids, which is how Record tells that a station is unchanged.
std::string StateFileText(const json& state) {
    // nlohmann::json keeps object keys sorted: the text depends on the values only.
    return state.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Holds the repository and what reads and writes share: the git folder where the lock, change log
// and index are kept, the reference reads follow, and how long to wait for the lock.
struct History::Repo {
    git_repository* repo = nullptr;
    std::string gitFolder;
    std::string readRef; // the reference reads follow; "" for HEAD
    LockWait lockWait;
    // Open and OpenToRead call InitGit before making a Repo, so this shutdown balances that init.
    ~Repo() {
        if (repo) git_repository_free(repo);
        git_libgit2_shutdown();
    }

    // HEAD's commit; false when the history has none yet.
    bool HeadCommit(Commit& commit) {
        // Always HEAD, whatever branch reads follow, since Record commits onto HEAD.
        Reference head;
        if (git_repository_head(head.out(), repo) != 0) return false;
        return git_commit_lookup(commit.out(), repo, git_reference_target(head.get())) == 0;
    }

    // The commit reads start from: HEAD's, or the branch chosen's.
    bool TipId(git_oid& id) {
        // ReadBranch stores a name that resolved when it was chosen. The name is resolved again on
        // each read, so a branch that has moved since is followed.
        Reference ref, resolved;
        if (readRef.empty()) {
            if (git_repository_head(ref.out(), repo) != 0) return false;
            git_oid_cpy(&id, git_reference_target(ref.get()));
            return true;
        }
        if (git_reference_lookup(ref.out(), repo, readRef.c_str()) != 0 ||
            git_reference_resolve(resolved.out(), ref.get()) != 0)
            return false;
        git_oid_cpy(&id, git_reference_target(resolved.get()));
        return true;
    }
    bool TipCommit(Commit& commit) {
        git_oid id;
        return TipId(id) && git_commit_lookup(commit.out(), repo, &id) == 0;
    }
    bool TreeOf(const std::string& commit, Tree& tree) {
        // git_oid_fromstr takes a full hex id only, so callers pass ids that CommitNamed, CommitAt
        // or a change gave.
        git_oid id;
        Commit found;
        return git_oid_fromstr(&id, commit.c_str()) == 0 &&
               git_commit_lookup(found.out(), repo, &id) == 0 &&
               git_commit_tree(tree.out(), found.get()) == 0;
    }

    // ", its branches: main, site-a" or "" when it has none.
    std::string BranchesText() {
        // Lists both local and remote-tracking branches; a remote one is named remote/branch, such
        // as origin/main.
        std::string names;
        git_branch_iterator* iterator = nullptr;
        if (git_branch_iterator_new(&iterator, repo, GIT_BRANCH_ALL) != 0) return names;
        git_reference* ref = nullptr;
        git_branch_t type;
        while (git_branch_next(&ref, &type, iterator) == 0) {
            const char* name = nullptr;
            if (git_branch_name(&name, ref) == 0 && name)
                names += (names.empty() ? "" : ", ") + std::string(name);
            git_reference_free(ref);
        }
        git_branch_iterator_free(iterator);
        return names.empty() ? names : "; its branches: " + names;
    }

    std::optional<int64_t> TimeNamed(const std::string& text, std::string& why);
    std::optional<std::string> CommitNamed(const std::string& text, std::string& why);
    void CatchUp(LastChangeIndex& index, const std::set<std::string>* wanted);
    std::vector<ChangeLogLine> LogLinesSince(const git_oid* base);
    void KeepChangeLog();
    std::optional<std::vector<std::string>> CommitsOfStation(const std::string& station);
    std::optional<std::vector<ChangeLogLine>> LinesOfLog();
    // Sets base from commit and is true only when the tip descends from it. A tip equal to commit
    // gives false, so callers test equality first.
    bool TipDescendsFrom(const std::string& commit, git_oid& base) {
        git_oid tip;
        return !commit.empty() && git_oid_fromstr(&base, commit.c_str()) == 0 && TipId(tip) &&
               git_graph_descendant_of(repo, &tip, &base) == 1;
    }

    // A station's file as data (history/StateFile.h): null with a note when
    // it is no object of bounded depth.
    StateRead ReadEntry(const git_tree_entry* entry) {
        // A missing entry gives the default StateRead with no note, so a station absent on one
        // side reads as nothing, not as unreadable.
        StateRead read;
        if (!entry) return read;
        Blob blob;
        if (git_blob_lookup(blob.out(), repo, git_tree_entry_id(entry)) != 0) {
            read.note = GitError("unreadable");
            return read;
        }
        const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
        // The length comes from the blob, so the content need not end in a null byte;
        // ReadStateText judges what it holds.
        return ReadStateText(data, static_cast<size_t>(git_blob_rawsize(blob.get())));
    }
    json StateOfEntry(const git_tree_entry* entry) { return ReadEntry(entry).state; }

    // A small JSON array of the tree (the unconfirmed writes); null when
    // there is none or it is anything else.
    json ListOfEntry(const git_tree_entry* entry) {
        // A list above 1 MiB counts as none. Parsing with exceptions off gives a discarded value
        // for bad JSON, and that is no array.
        constexpr git_object_size_t MaxListBytes = 1 << 20;
        Blob blob;
        if (!entry || git_blob_lookup(blob.out(), repo, git_tree_entry_id(entry)) != 0 ||
            git_blob_rawsize(blob.get()) > MaxListBytes)
            return nullptr;
        const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
        json list = json::parse(data, data + git_blob_rawsize(blob.get()), nullptr, false);
        return list.is_array() ? list : json(nullptr);
    }

    // Builds a tree from base with the given blobs put in and commits it on HEAD over parent, or
    // as a root commit when parent is null. ownMessage, when given, replaces the message built
    // from kind, provenance and changes.
    bool MakeCommit(ChangeKind kind, const Provenance& provenance,
                    const std::vector<std::pair<std::string, git_oid>>& blobs,
                    const std::vector<StationChange>& changes, git_tree* base, git_commit* parent,
                    git_oid& made, std::string& why, const std::string& ownMessage = {}) {
        TreeBuilder builder;
        // A null base, as in an empty history, starts an empty tree.
        if (git_treebuilder_new(builder.out(), repo, base) != 0) {
            why = GitError("cannot build the tree");
            return false;
        }
        for (const auto& [file, oid] : blobs)
            if (git_treebuilder_insert(nullptr, builder.get(), file.c_str(), &oid,
                                       GIT_FILEMODE_BLOB) != 0) {
                why = GitError("cannot build the tree");
                return false;
            }
        git_oid treeId;
        Tree tree;
        if (git_treebuilder_write(&treeId, builder.get()) != 0 ||
            git_tree_lookup(tree.out(), repo, &treeId) != 0) {
            why = GitError("cannot write the tree");
            return false;
        }
        Signature signature;
        // Author and committer are the same signature, stamped with the current time.
        if (git_signature_now(signature.out(), "Kestrel", ("kestrel@" + HostName()).c_str()) != 0) {
            why = GitError("cannot sign the commit");
            return false;
        }
        const std::string message =
            ownMessage.empty() ? CommitMessage(kind, provenance, changes) : ownMessage;
        const git_commit* parents[] = {parent};
        // Passing "HEAD" moves HEAD's branch to the new commit, or creates it on the first commit.
        // parent ? 1 : 0 gives a root commit when there is no parent.
        if (git_commit_create(&made, repo, "HEAD", signature.get(), signature.get(), "UTF-8",
                              message.c_str(), tree.get(), parent ? 1 : 0, parents) != 0) {
            why = GitError("cannot commit");
            return false;
        }
        return true;
    }

    // The working tree follows the commits, so that the files can be read
    // and `git status` is clean; only the files just changed are written.
    void CheckOut(const std::vector<std::string>& files) {
        // A bare history has no working tree, and with no file changed there is nothing to check
        // out.
        if (git_repository_is_bare(repo) || files.empty()) return;
        std::vector<char*> paths;
        for (const std::string& file : files)
            paths.push_back(const_cast<char*>(file.c_str()));
        git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
        // FORCE overwrites these files' working copies, and DISABLE_PATHSPEC_MATCH takes each path
        // literally, so only the named files are written.
        options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths = {paths.data(), paths.size()};
        git_checkout_head(repo, &options);
    }

    // Which stations a commit changed, from its tree and its first parent's.
    template <typename Each>
    void ChangedIn(git_commit* commit, const std::string& only, Each each) {
        Tree tree, parentTree;
        if (git_commit_tree(tree.out(), commit) != 0) return;
        Commit parent;
        // Only the first parent counts, so for a merge the files brought in by other parents are
        // reported as changed too.
        if (git_commit_parentcount(commit) > 0 && git_commit_parent(parent.out(), commit, 0) == 0)
            git_commit_tree(parentTree.out(), parent.get());
        auto visit = [&](const git_tree_entry* entry, const std::string& station) {
            const git_tree_entry* old =
                parentTree.get()
                    ? git_tree_entry_byname(parentTree.get(), git_tree_entry_name(entry))
                    : nullptr;
            // Equal blob ids mean equal content, so unchanged files cost no read.
            if (old && git_oid_equal(git_tree_entry_id(old), git_tree_entry_id(entry))) return;
            each(station, old, entry);
        };
        // With only given, just that station's file is looked up by name instead of scanning the
        // whole tree.
        if (!only.empty()) {
            if (const git_tree_entry* entry =
                    git_tree_entry_byname(tree.get(), (only + FileSuffix).c_str()))
                visit(entry, only);
            return;
        }
        const size_t count = git_tree_entrycount(tree.get());
        for (size_t i = 0; i < count; ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
            // Other files of the tree, such as the unconfirmed-writes list, give an empty station
            // and are skipped.
            const std::string station = StationOfFile(git_tree_entry_name(entry));
            if (!station.empty()) visit(entry, station);
        }
    }

    // Walks the commits from the tip, newest first, leaving out those of
    // hide and before; each returns false to stop.
    template <typename Each> void Walk(Each each, const git_oid* hide = nullptr) {
        RevWalk walk;
        git_oid tip;
        // When starting, pushing or hiding fails, the walk does not run and each is never called.
        if (!TipId(tip) || git_revwalk_new(walk.out(), repo) != 0) return;
        // Topological order with time: a child always comes before its parents, and otherwise
        // newer commit times come first.
        git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
        if (git_revwalk_push(walk.get(), &tip) != 0) return;
        if (hide && git_revwalk_hide(walk.get(), hide) != 0) return;
        git_oid id;
        while (git_revwalk_next(&id, walk.get()) == 0) {
            Commit commit;
            // A commit that cannot be read is skipped; it does not end the walk.
            if (git_commit_lookup(commit.out(), repo, &id) != 0) continue;
            if (!each(commit.get())) return;
        }
    }
};

namespace {

using Trailers = MessageTrailers;

Trailers TrailersOf(git_commit* commit) {
    return TrailersOfMessage(git_commit_message(commit));
}

} // namespace

// A TIME (history/HistoryTime.h); nullopt with why empty for a text that
// has no time's form, with why set for a wrong time or one that is also a
// commit's id (ten digits, both seconds and an abbreviated id).
std::optional<int64_t> History::Repo::TimeNamed(const std::string& text, std::string& why) {
    why.clear();
    const auto time = ParseHistoryTime(text, why);
    // Only text made of hex digits alone, as ten digits of seconds are, can also name a commit;
    // any other time is returned as parsed.
    if (!time || !IsHexText(text)) return time;
    Object object;
    // revparse resolves abbreviated ids, so ten digits that begin some commit's id are refused as
    // ambiguous.
    if (git_revparse_single(object.out(), repo, text.c_str()) == 0) {
        why = text + " is both a time (" + IsoTimeText(*time) + ") and the commit " +
              OidText(git_object_id(object.get())) + ": write @" + text +
              " for the time, or more of the commit's digits";
        return std::nullopt;
    }
    return time;
}

// A commit's id (at least 7 hex digits) or revision (HEAD~2, a branch) as
// the commit's full id; nullopt with why for neither.
std::optional<std::string> History::Repo::CommitNamed(const std::string& text, std::string& why) {
    const std::string form = "no time (ISO 8601 such as 2026-12-13T18:00, or @SECONDS, or ten "
                             "digits of seconds since the epoch) and no commit";
    // Hex text of fewer than 7 digits is refused before revparse sees it, so a branch named abc
    // cannot be read this way.
    if (IsHexText(text) && text.size() < 7) {
        why = text + " is " + form + " (a commit's id has at least 7 hex digits)";
        return std::nullopt;
    }
    // When ReadBranch chose a branch, HEAD means that branch's tip, not the repository's HEAD.
    if (text == "HEAD" && !readRef.empty()) {
        git_oid tip;
        if (TipId(tip)) return OidText(&tip);
    }
    Object object;
    Object peeled;
    // Text beginning with '-' is refused as no commit. The peel turns a tag into its commit and
    // fails for a tree or blob.
    if (text.empty() || text[0] == '-' ||
        git_revparse_single(object.out(), repo, text.c_str()) != 0 ||
        git_object_peel(peeled.out(), object.get(), GIT_OBJECT_COMMIT) != 0) {
        why = text + " is " + form;
        return std::nullopt;
    }
    return OidText(git_object_id(peeled.get()));
}

// Brings the index to the tip: over the commits made since the one it
// describes when that is an ancestor of the tip; else rebuilt by walking
// until every station (of wanted when given, else of the tip) is found.
void History::Repo::CatchUp(LastChangeIndex& index, const std::set<std::string>* wanted) {
    git_oid tip, base;
    if (!TipId(tip)) return;
    const std::string tipText = OidText(&tip);
    if (index.head == tipText) return;
    // When index.head is not an ancestor (another branch, or a commit no longer on the tip's
    // line), since is false and the index is rebuilt.
    const bool since = !index.head.empty() && git_oid_fromstr(&base, index.head.c_str()) == 0 &&
                       git_graph_descendant_of(repo, &tip, &base) == 1;
    std::set<std::string> missing;
    // The changes found in this pass. Commits come newest first, so the first change found for a
    // station is its newest, and later ones are ignored.
    std::map<std::string, IndexedChange> newer;
    // A station's change in commit, unless a newer one is known.
    const auto note = [&](git_commit* commit) {
        // Each commit gets its own closure, which parses the trailers at most once: on the first
        // station that changed, and only if one did.
        return [&, commit, trailers = std::optional<Trailers>()](const std::string& name,
                                                                 const git_tree_entry* old,
                                                                 const git_tree_entry*) mutable {
            // In a rebuild only stations still missing are noted, which lets the walk stop once
            // all of them are found.
            if (newer.count(name) || (!since && !missing.count(name))) return;
            if (!trailers) trailers = TrailersOf(commit);
            const ChangeKind kind = old || trailers->kind != ChangeKind::FirstSeen
                                        ? trailers->kind
                                        : ChangeKind::FirstSeen;
            // Per station, the index keeps the commit's time, the kind and the commit's id.
            newer[name] = {git_commit_time(commit), kind, OidText(git_commit_id(commit))};
            missing.erase(name);
        };
    };
    if (!since) {
        // A rebuild starts from nothing, so stations the tip no longer holds drop out.
        index.stations.clear();
        Commit head;
        Tree tree;
        if (!TipCommit(head) || git_commit_tree(tree.out(), head.get()) != 0) return;
        // With wanted given, as LastChanges does, only those stations are looked for instead of
        // every file of the tip.
        if (wanted) {
            missing = *wanted;
        } else {
            for (size_t i = 0; i < git_tree_entrycount(tree.get()); ++i) {
                const std::string station =
                    StationOfFile(git_tree_entry_name(git_tree_entry_byindex(tree.get(), i)));
                if (!station.empty()) missing.insert(station);
            }
        }
        // The change log names each station's commits: its last one is
        // read alone, not found by walking.
        if (const auto lines = missing.empty() ? std::nullopt : LinesOfLog()) {
            // The log is read from its end, so each station's newest commit is met first. A
            // station whose named commit turns out not to change its file stays missing for the
            // walk below.
            Commit commit;
            for (auto line = lines->rbegin(); line != lines->rend() && !missing.empty(); ++line) {
                git_oid oid;
                if (missing.count(line->station) &&
                    git_oid_fromstr(&oid, line->commit.c_str()) == 0 &&
                    git_commit_lookup(commit.out(), repo, &oid) == 0)
                    ChangedIn(commit.get(), line->station, note(commit.get()));
            }
        }
    }
    // When catching up, the walk covers the commits after base. In a rebuild it goes from the tip
    // until every missing station is found, or to the root if one never is.
    if (since || !missing.empty())
        Walk(
            [&](git_commit* commit) {
                ChangedIn(commit, {}, note(commit));
                // Returning false ends a rebuild's walk once nothing is missing.
                return since || !missing.empty();
            },
            since ? &base : nullptr);
    // Only stations found are updated; when catching up, the others keep their earlier entries.
    for (auto& [station, change] : newer)
        index.stations[station] = std::move(change);
    // The index now describes the tip, even when some wanted station was never found.
    index.head = tipText;
}

// The commits after base (all when null) up to the tip, oldest first, a line
// per station each changed.
std::vector<ChangeLogLine> History::Repo::LogLinesSince(const git_oid* base) {
    std::vector<ChangeLogLine> lines; // newest first until reversed
    Walk(
        [&](git_commit* commit) {
            const std::string id = OidText(git_commit_id(commit));
            // mine holds this commit's stations in tree order, which is name order. They are added
            // reversed so that the final reverse restores that order.
            std::vector<ChangeLogLine> mine;
            ChangedIn(commit, {},
                      [&](const std::string& name, const git_tree_entry*, const git_tree_entry*) {
                          mine.push_back({id, name});
                      });
            // A write that changed no file (a password) is logged under
            // the stations it names.
            if (mine.empty())
                if (const Trailers trailers = TrailersOf(commit);
                    trailers.kind == ChangeKind::Written && !trailers.note.empty())
                    for (const std::string& station : trailers.stations)
                        mine.push_back({id, station});
            // A commit that changed no station still gets a line with an empty station, so every
            // commit walked appears in the log.
            if (mine.empty()) mine.push_back({id, ""});
            lines.insert(lines.end(), mine.rbegin(), mine.rend());
            return true;
        },
        base);
    // Newest first becomes oldest first. For example, commits A then B, each changing x and y, are
    // collected as B y, B x, A y, A x and end as A x, A y, B x, B y.
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// The writer's: the change log brought to HEAD, appended over the commits
// made since, or written anew when it describes no ancestor of HEAD.
void History::Repo::KeepChangeLog() {
    git_oid tip, base;
    if (!TipId(tip)) return;
    // head is nullopt when there is no log to read. An empty head is taken as before the first
    // commit, so every commit is appended.
    const auto head = ChangeLogHead(gitFolder);
    if (head && *head == OidText(&tip)) return;
    std::string why;
    // A log at an ancestor of the tip gets only the lines since. An absent log, or one off the
    // tip's line, is written anew from every commit.
    if (head && (head->empty() || TipDescendsFrom(*head, base))) {
        AppendChangeLog(gitFolder, LogLinesSince(head->empty() ? nullptr : &base), why);
        return;
    }
    // why is not reported: a log that cannot be written only makes readers walk, as
    // CommitsOfStation and LinesOfLog then give nullopt.
    SaveChangeLog(gitFolder, LogLinesSince(nullptr), why);
}

// The commits that changed station, newest first, from the change log and
// the commits made since it; nullopt when the log does not describe an
// ancestor of the tip (the caller walks the history).
std::optional<std::vector<std::string>>
History::Repo::CommitsOfStation(const std::string& station) {
    const auto log = LoadChangeLog(gitFolder, station);
    git_oid tip, base;
    if (!log || !TipId(tip)) return std::nullopt;
    std::vector<std::string> commits;
    // The commits made since the log's head are walked newest first. They come before the log's
    // own commits, which the log holds oldest first and which are reversed here.
    if (log->head != OidText(&tip)) {
        if (!TipDescendsFrom(log->head, base)) return std::nullopt;
        Walk(
            [&](git_commit* commit) {
                ChangedIn(commit, station,
                          [&](const std::string&, const git_tree_entry*, const git_tree_entry*) {
                              commits.push_back(OidText(git_commit_id(commit)));
                          });
                return true;
            },
            &base);
    }
    commits.insert(commits.end(), log->commitsOf.rbegin(), log->commitsOf.rend());
    return commits;
}

// Every line of the change log and of the commits made since it, oldest
// first; nullopt when the log does not describe an ancestor of the tip.
std::optional<std::vector<ChangeLogLine>> History::Repo::LinesOfLog() {
    auto log = LoadChangeLog(gitFolder, {});
    git_oid tip, base;
    if (!log || !TipId(tip)) return std::nullopt;
    if (log->head != OidText(&tip)) {
        if (!TipDescendsFrom(log->head, base)) return std::nullopt;
        // The lines since the log's head are added after its own, keeping the whole list oldest
        // first.
        const auto since = LogLinesSince(&base);
        log->lines.insert(log->lines.end(), since.begin(), since.end());
    }
    return std::move(log->lines);
}

History::History(std::unique_ptr<Repo> repo) : repo_(std::move(repo)) {}
History::~History() = default;

std::unique_ptr<History> History::Open(const std::string& folder, std::string& why) {
    InitGit();
    auto repo = std::make_unique<Repo>();
    // Only folder itself is opened; NO_SEARCH keeps a parent folder's repository from being taken.
    if (git_repository_open_ext(&repo->repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                nullptr) != 0) {
        repo->repo = nullptr;
        struct stat status {};
        // A missing folder is made below. An existing file, or a non-empty folder that is no
        // repository, is refused, so no history is made over other files.
        if (::stat(folder.c_str(), &status) == 0 &&
            (!S_ISDIR(status.st_mode) || !FolderIsEmpty(folder))) {
            why = folder + " is not a git repository (and not an empty folder)";
            return nullptr;
        }
        git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        // MKDIR makes the folder. NO_REINIT fails on a repository that already exists, and that
        // failure is what the retry below handles.
        options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_NO_REINIT;
        // The first branch is main, whatever git's configured default is.
        options.initial_head = "main";
        // SHARED_UMASK leaves the permissions to the umask; KeepFromOthers below then takes away
        // the others' access.
        options.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
        if (git_repository_init_ext(&repo->repo, folder.c_str(), &options) != 0) {
            repo->repo = nullptr;
            // Another program may have made it at the same moment.
            if (git_repository_open_ext(&repo->repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                        nullptr) != 0) {
                repo->repo = nullptr;
                why = GitError(("cannot make the history in " + folder).c_str());
                return nullptr;
            }
        }
    }
    // git_repository_path is the .git folder, or the repository itself when it is bare.
    repo->gitFolder = git_repository_path(repo->repo);
    // A bare history has no working tree, so only its git folder is narrowed.
    if (const char* tree = git_repository_workdir(repo->repo)) KeepFromOthers(tree);
    KeepFromOthers(repo->gitFolder);
    return std::unique_ptr<History>(new History(std::move(repo)));
}

std::unique_ptr<History> History::OpenToRead(const std::string& folder, std::string& why) {
    InitGit();
    // With owner validation off, a reader can open a history another user owns, which libgit2
    // refuses by default. The setting holds for the whole process.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    auto repo = std::make_unique<Repo>();
    // Unlike Open, nothing is made here and no permission is changed.
    if (git_repository_open_ext(&repo->repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                nullptr) != 0) {
        repo->repo = nullptr;
        why = GitError(("no history in " + folder).c_str());
        return nullptr;
    }
    repo->gitFolder = git_repository_path(repo->repo);
    return std::unique_ptr<History>(new History(std::move(repo)));
}

// For callers that want the count only: the number of commits the other overload made, from 0 to
// 4.
bool History::Record(const std::vector<StationRecord>& stations, const Provenance& provenance,
                     int& commits, std::string& why) {
    std::vector<std::string> made;
    const bool recorded = Record(stations, provenance, made, why);
    commits = static_cast<int>(made.size());
    return recorded;
}

bool History::Record(const std::vector<StationRecord>& stations, const Provenance& provenance,
                     std::vector<std::string>& commits, std::string& why) {
    commits.clear();
    const Provenance& told = provenance;
    // The last record of a station is its state.
    std::map<std::string, const json*> latest;
    // Every record is checked before anything is written, so one bad name or non-object state
    // refuses the whole call. A station recorded twice keeps its last state.
    for (const StationRecord& record : stations) {
        if (!IsStationName(record.station) || !record.state.is_object()) {
            why = "not a station's record: " + record.station;
            return false;
        }
        latest[record.station] = &record.state;
    }
    // With no records there is no lock and no commit; the result is true with commits empty.
    if (latest.empty()) return true;

    // From reading HEAD to the last commit, everything happens under the history's lock, which is
    // held until return.
    const HistoryLock lock(repo_->gitFolder, repo_->lockWait, why);
    if (!lock.Held()) return false;
    Commit head;
    Tree tree;
    const bool hasHead = repo_->HeadCommit(head);
    // An empty history has no head, so tree stays null, and each station is either first-seen or
    // written.
    if (hasHead && git_commit_tree(tree.out(), head.get()) != 0) {
        why = GitError("cannot read the history");
        return false;
    }

    // One commit's worth of work: the files to put in the tree, and the field changes for its
    // message.
    struct Group {
        std::vector<std::pair<std::string, git_oid>> blobs;
        std::vector<StationChange> changes;
    };
    std::map<ChangeKind, Group> groups;
    // The stations whose last record is a write not read back, kept in a
    // file of the tree: the next read confirms it (equal) or finds it not
    // held (different), never changed outside.
    std::set<std::string> pending;
    // A missing or unreadable list reads as no pending writes.
    const git_tree_entry* pendingEntry =
        tree.get() ? git_tree_entry_byname(tree.get(), UnconfirmedFile) : nullptr;
    if (const json listed = repo_->ListOfEntry(pendingEntry); listed.is_array())
        for (const json& name : listed)
            if (name.is_string() && IsStationName(name.get<std::string>()))
                pending.insert(name.get<std::string>());
    // The list is written again only when this call changes it.
    const std::set<std::string> pendingBefore = pending;
    std::vector<std::string> confirmed;
    for (const auto& [station, state] : latest) {
        const std::string file = station + FileSuffix;
        const std::string text = StateFileText(*state);
        git_oid oid;
        // The blob id is hashed without writing, so an unchanged station costs no object.
        if (git_odb_hash(&oid, text.data(), text.size(), GIT_OBJECT_BLOB) != 0) {
            why = GitError("cannot hash a station's file");
            return false;
        }
        const git_tree_entry* entry =
            tree.get() ? git_tree_entry_byname(tree.get(), file.c_str()) : nullptr;
        // noted: a write carrying an event note, such as a password change, is committed even when
        // its file is unchanged.
        const bool noted = provenance.how == Learnt::Written && !provenance.note.empty();
        const bool same = entry && git_oid_equal(git_tree_entry_id(entry), &oid);
        // A write that changes the file without a read back becomes pending. A read-back write
        // clears the pending mark, and counts as confirmed only when the file was already equal. A
        // write that is unchanged and not read back leaves pending as it was.
        if (provenance.how == Learnt::Written && (!same || provenance.readBack)) {
            if (provenance.readBack) {
                if (pending.erase(station) && same) confirmed.push_back(station);
            } else
                pending.insert(station);
        }
        // An unchanged station makes no commit; a plain read of it confirms a write that was
        // pending.
        if (same && !noted) {
            if (provenance.how == Learnt::Read && pending.erase(station))
                confirmed.push_back(station);
            continue;
        }
        // Example: for a pending station that a read finds different, the kind is not-held and the
        // station leaves pending. Otherwise a change found by reading is outside, and a station
        // new to the tree is first-seen.
        const ChangeKind kind = provenance.how == Learnt::Written ? ChangeKind::Written
                                : !entry                          ? ChangeKind::FirstSeen
                                : pending.erase(station)          ? ChangeKind::NotHeld
                                                                  : ChangeKind::Outside;
        // Only now is the blob written, since the station changed or carries a note.
        if (git_blob_create_from_buffer(&oid, repo_->repo, text.data(), text.size()) != 0) {
            why = GitError("cannot write a station's file");
            return false;
        }
        Group& group = groups[kind];
        group.blobs.emplace_back(file, oid);
        // Field changes are taken against the tip as it was before this call. Each station falls
        // into exactly one group.
        group.changes.push_back({station, FieldChanges(repo_->StateOfEntry(entry), *state)});
    }

    // The list of unconfirmed writes goes with the last commit made, or with
    // a commit of its own when reads only confirmed writes.
    std::string confirmation;
    if (pending != pendingBefore) {
        const std::string text = StateFileText(json(pending));
        git_oid oid;
        if (git_blob_create_from_buffer(&oid, repo_->repo, text.data(), text.size()) != 0) {
            why = GitError("cannot write the list of unconfirmed writes");
            return false;
        }
        // Reads that only confirmed writes change no file. An empty written group is then made to
        // carry the list, with a confirmation message in place of the usual one.
        if (groups.empty()) {
            groups[ChangeKind::Written] = {};
            confirmation = ConfirmationMessage(told, confirmed);
        }
        groups.rbegin()->second.blobs.emplace_back(UnconfirmedFile, oid);
    }

    std::vector<std::string> changedFiles;
    // Commits are made in this fixed order, each on top of the one before, so one call makes up to
    // four commits.
    for (const ChangeKind kind :
         {ChangeKind::FirstSeen, ChangeKind::Outside, ChangeKind::NotHeld, ChangeKind::Written}) {
        const auto found = groups.find(kind);
        if (found == groups.end()) continue;
        git_oid made;
        // confirmation is non-empty only when the lone group is the one made for the list, so
        // other commits get their usual message.
        if (!repo_->MakeCommit(kind, told, found->second.blobs, found->second.changes, tree.get(),
                               head.get(), made, why, confirmation))
            return false;
        char id[GIT_OID_HEXSZ + 1];
        commits.push_back(git_oid_tostr(id, sizeof id, &made));
        // head and tree move to the commit just made, so the next group is built on it and keeps
        // its files.
        if (git_commit_lookup(head.out(), repo_->repo, &made) != 0 ||
            git_commit_tree(tree.out(), head.get()) != 0) {
            why = GitError("cannot read the commit just made");
            return false;
        }
        for (const auto& [file, oid] : found->second.blobs)
            changedFiles.push_back(file);
    }
    // This runs after every commit, so the working files come from the final HEAD.
    repo_->CheckOut(changedFiles);
    // Still under the lock, so the change log and index are written by one writer at a time.
    KeepIndexUpToDate();
    return true;
}

// The writer keeps the last-change index at HEAD, under the history's lock;
// an index it cannot write is only slower reading (the readers walk).
void History::KeepIndexUpToDate() {
    const auto loaded = LoadLastChangeIndex(repo_->gitFolder);
    LastChangeIndex index = loaded.value_or(LastChangeIndex{});
    // Reads are set back to HEAD, dropping a branch ReadBranch chose earlier, so the log and index
    // describe what was just committed.
    repo_->readRef.clear();
    // The change log is brought up to date first, so that a rebuild in CatchUp can use it instead
    // of a full walk.
    repo_->KeepChangeLog();
    repo_->CatchUp(index, nullptr);
    std::string why;
    // Nothing is written for an empty history or when the index is unchanged.
    if (index.head.empty() || (loaded && *loaded == index)) return;
    SaveLastChangeIndex(repo_->gitFolder, index, why);
}

bool History::ReadBranch(const std::string& branch, std::string& why) {
    repo_->readRef.clear();
    if (!branch.empty()) {
        // The name is tried as a local branch, then as a remote-tracking one such as origin/main,
        // then as given. main therefore finds refs/heads/main before any other.
        for (const std::string& name : {"refs/heads/" + branch, "refs/remotes/" + branch, branch}) {
            Reference ref, resolved;
            // A candidate not starting with refs/ is skipped, so the name as given is tried only
            // when it is already a full reference.
            if (name.rfind("refs/", 0) == 0 &&
                git_reference_lookup(ref.out(), repo_->repo, name.c_str()) == 0 &&
                git_reference_resolve(resolved.out(), ref.get()) == 0) {
                repo_->readRef = name;
                return true;
            }
        }
        why = "the history has no branch " + branch + repo_->BranchesText();
        return false;
    }
    Reference head;
    const int error = git_repository_head(head.out(), repo_->repo);
    // A HEAD that resolves, or no HEAD reference at all, means reads follow the repository's HEAD.
    if (error == 0 || error == GIT_ENOTFOUND) return true;
    if (error != GIT_EUNBORNBRANCH) {
        why = GitError("the history's HEAD cannot be read");
        return false;
    }
    // No commit yet on HEAD's branch: an empty history, unless there are
    // other branches that hold one.
    const std::string branches = repo_->BranchesText();
    // An unborn HEAD with no branch at all is a new, empty history.
    if (branches.empty()) return true;
    Reference symbolic;
    std::string named = "a branch";
    if (git_reference_lookup(symbolic.out(), repo_->repo, "HEAD") == 0 &&
        git_reference_symbolic_target(symbolic.get()))
        named = git_reference_symbolic_target(symbolic.get());
    why = "the history's HEAD names " + named +
          ", which does not exist (as in a bare repository that `git init --bare` made)" +
          branches + "; read one with --ref BRANCH";
    return false;
}

// The full id of the tip reads follow, or "" when there is none.
std::string History::Tip() {
    git_oid id;
    return repo_->TipId(id) ? OidText(&id) : std::string();
}

void History::SetLockWait(LockWait wait) {
    repo_->lockWait = std::move(wait);
}

// Taken from HEAD rather than the branch reads follow: these are the stations the writer holds.
std::set<std::string> History::HeldStations() {
    std::set<std::string> held;
    Commit head;
    Tree tree;
    if (!repo_->HeadCommit(head) || git_commit_tree(tree.out(), head.get()) != 0) return held;
    const size_t count = git_tree_entrycount(tree.get());
    for (size_t i = 0; i < count; ++i)
        if (std::string station =
                StationOfFile(git_tree_entry_name(git_tree_entry_byindex(tree.get(), i)));
            !station.empty())
            held.insert(std::move(station));
    return held;
}

// Gives nullopt for a station with no file at the tip, or with a file that is unreadable or no
// object.
std::optional<json> History::StateNow(const std::string& station) {
    Commit head;
    Tree tree;
    if (!repo_->TipCommit(head) || git_commit_tree(tree.out(), head.get()) != 0)
        return std::nullopt;
    const json state =
        repo_->StateOfEntry(git_tree_entry_byname(tree.get(), (station + FileSuffix).c_str()));
    if (!state.is_object()) return std::nullopt;
    return state;
}

std::vector<Change> History::Changes(const std::string& station) {
    ChangeFilter filter;
    filter.station = station;
    return Changes(filter);
}

std::vector<Change> History::Changes(const ChangeFilter& filter) {
    std::vector<Change> changes;
    // The changes of a commit, of only's station or of every one.
    const auto visit = [&](git_commit* commit, const std::string& only) {
        // The commit time is checked against both ends, and both ends are included.
        const int64_t time = git_commit_time(commit);
        if ((filter.since && time < *filter.since) || (filter.until && time > *filter.until))
            return;
        // trailers is parsed lazily; whether it was set afterwards tells whether any station's
        // file changed in this commit.
        std::optional<Trailers> trailers;
        repo_->ChangedIn(
            commit, only,
            [&](const std::string& name, const git_tree_entry* old, const git_tree_entry* now) {
                if (!trailers) trailers = TrailersOf(commit);
                Change change;
                change.kind = old || trailers->kind != ChangeKind::FirstSeen
                                  ? trailers->kind
                                  : ChangeKind::FirstSeen;
                // The kind filter is applied per station, once the kind is known.
                if (filter.kind && change.kind != *filter.kind) return;
                change.commit = OidText(git_commit_id(commit));
                change.time = time;
                change.station = name;
                change.command = trailers->command;
                change.user = trailers->user;
                change.frontEnd = trailers->frontEnd;
                change.event = trailers->note;
                const StateRead before = repo_->ReadEntry(old);
                const StateRead after = repo_->ReadEntry(now);
                // An unreadable side gives a note in place of field changes; the before side is
                // reported first.
                change.note = !before.note.empty()  ? "before: " + before.note
                              : !after.note.empty() ? "after: " + after.note
                                                    : std::string();
                if (change.note.empty()) change.fields = FieldChanges(before.state, after.state);
                changes.push_back(std::move(change));
            });
        // A write that left every file as it was (a password change) is
        // listed under the stations its trailers name.
        if (trailers) return;
        // Reached only when no visited station's file changed in this commit.
        const Trailers noted = TrailersOf(commit);
        if (noted.kind != ChangeKind::Written || noted.note.empty()) return;
        if (filter.kind && *filter.kind != ChangeKind::Written) return;
        for (const std::string& name : noted.stations) {
            // With only set, just that station among those the trailers name.
            if (!only.empty() && name != only) continue;
            Change change;
            change.commit = OidText(git_commit_id(commit));
            change.time = time;
            change.station = name;
            change.kind = ChangeKind::Written;
            change.command = noted.command;
            change.user = noted.user;
            change.frontEnd = noted.frontEnd;
            change.event = noted.note;
            changes.push_back(std::move(change));
        }
    };
    // A station's changes: only the commits the change log names.
    if (!filter.station.empty())
        if (const auto commits = repo_->CommitsOfStation(filter.station)) {
            // CommitsOfStation gives the commits newest first; visit applies the since and until
            // filters to each one.
            for (const std::string& id : *commits) {
                git_oid oid;
                Commit commit;
                if (git_oid_fromstr(&oid, id.c_str()) == 0 &&
                    git_commit_lookup(commit.out(), repo_->repo, &oid) == 0)
                    visit(commit.get(), filter.station);
            }
            // When the change log is usable no walk is made, even if it names no commit.
            return changes;
        }
    // Commits are taken newest first: past a few older than since (a clock
    // set back may have made one out of order), none is newer.
    constexpr int OlderToStop = 8;
    int older = 0;
    // Every station's: only the stations the change log names in each commit.
    if (filter.station.empty())
        if (const auto lines = repo_->LinesOfLog()) {
            Commit commit;
            for (auto line = lines->rbegin(); line != lines->rend();) {
                // A commit's lines, in the order of its tree.
                auto first = line;
                while (first + 1 != lines->rend() && (first + 1)->commit == line->commit)
                    ++first;
                git_oid oid;
                if (git_oid_fromstr(&oid, line->commit.c_str()) == 0 &&
                    git_commit_lookup(commit.out(), repo_->repo, &oid) == 0) {
                    // A commit older than since counts towards OlderToStop, and eight in a row end
                    // the reading; any newer commit resets the count.
                    if (filter.since && git_commit_time(commit.get()) < *filter.since) {
                        if (++older >= OlderToStop) break;
                    } else {
                        older = 0;
                        // Going from first back down to line runs forward through the log, so the
                        // commit's stations come in tree order.
                        for (auto at = first;; --at) {
                            // The empty-station line of a commit that changed no station visits
                            // nothing here.
                            if (!at->station.empty()) visit(commit.get(), at->station);
                            if (at == line) break;
                        }
                    }
                }
                line = first + 1;
            }
            return changes;
        }
    // With no usable log, the commits are walked from the tip with the same stop rule.
    repo_->Walk([&](git_commit* commit) {
        if (filter.since && git_commit_time(commit) < *filter.since) return ++older < OlderToStop;
        older = 0;
        visit(commit, filter.station);
        return true;
    });
    return changes;
}

std::optional<std::string> History::CommitAt(const std::string& when, std::string& why,
                                             bool* beforeFirst) {
    if (beforeFirst) *beforeFirst = false;
    const auto time = repo_->TimeNamed(when, why);
    if (!time) {
        // Text shaped like a time but wrong, or also a commit's id, is an error; text with no
        // time's form is tried as a commit.
        if (!why.empty()) return std::nullopt;
        return repo_->CommitNamed(when, why);
    }
    std::optional<std::string> found;
    int64_t first = 0;
    // Finds the newest commit at or before the time. first ends as the time of the last commit
    // walked, which for a walk to the root is the history's first commit.
    repo_->Walk([&](git_commit* commit) {
        first = git_commit_time(commit);
        // Commits newer than the time are passed over; since the walk is newest first, the first
        // that is not newer wins.
        if (first > *time) return true;
        found = OidText(git_commit_id(commit));
        return false;
    });
    if (!found) {
        // first stays 0 when no commit was walked, and that is reported as an empty history.
        why = first ? "the history begins after " + IsoTimeText(*time) +
                          " (its first commit is of " + IsoTimeText(first) + ")"
                    : "the history is empty";
        if (beforeFirst && first) *beforeFirst = true;
    }
    return found;
}

std::optional<int64_t> History::TimeOf(const std::string& when, std::string& why) {
    // A time is given back as it is; no commit need exist at it.
    if (const auto time = repo_->TimeNamed(when, why)) return time;
    if (!why.empty()) return std::nullopt;
    const auto commit = repo_->CommitNamed(when, why);
    git_oid id;
    Commit found;
    if (!commit || git_oid_fromstr(&id, commit->c_str()) != 0 ||
        git_commit_lookup(found.out(), repo_->repo, &id) != 0)
        return std::nullopt;
    return static_cast<int64_t>(git_commit_time(found.get()));
}

std::map<std::string, json> History::StatesAt(const std::string& commit,
                                              std::map<std::string, std::string>* unreadable) {
    std::map<std::string, json> states;
    Tree tree;
    if (!repo_->TreeOf(commit, tree)) return states;
    const size_t count = git_tree_entrycount(tree.get());
    for (size_t i = 0; i < count; ++i) {
        const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
        const std::string station = StationOfFile(git_tree_entry_name(entry));
        if (station.empty()) continue;
        // A station whose file is no object is left out of states and, when unreadable is given,
        // listed there with its note.
        StateRead read = repo_->ReadEntry(entry);
        if (read.state.is_object())
            states[station] = std::move(read.state);
        else if (unreadable)
            (*unreadable)[station] = read.note;
    }
    return states;
}

std::string History::Diff(const std::string& station, const std::string& from,
                          const std::string& to) {
    // An empty or unknown commit leaves its tree null, and the diff takes that as an empty tree,
    // so from "" shows the station's file as added.
    auto treeOf = [&](const std::string& commit, Tree& tree) {
        git_oid id;
        Commit found;
        if (commit.empty() || git_oid_fromstr(&id, commit.c_str()) != 0 ||
            git_commit_lookup(found.out(), repo_->repo, &id) != 0)
            return;
        git_commit_tree(tree.out(), found.get());
    };
    Tree old, now;
    treeOf(from, old);
    treeOf(to, now);
    std::string file = station + FileSuffix;
    char* paths[] = {file.data()};
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    // The diff is limited to the station's file, matched literally.
    options.pathspec = {paths, 1};
    options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    ::kestrel::history::Diff diff;
    // On failure the text is empty, the same as no difference.
    if (git_diff_tree_to_tree(diff.out(), repo_->repo, old.get(), now.get(), &options) != 0)
        return {};
    git_buf buffer = GIT_BUF_INIT;
    std::string text;
    if (git_diff_to_buf(&buffer, diff.get(), GIT_DIFF_FORMAT_PATCH) == 0 && buffer.ptr)
        text.assign(buffer.ptr, buffer.size);
    git_buf_dispose(&buffer);
    return text;
}

std::vector<StationDiff> History::SiteDiff(const std::string& from, const std::string& to,
                                           const std::string& station) {
    Tree old, now;
    // An empty from or to stands for an empty tree; an id that cannot be read gives no differences
    // at all.
    if ((!from.empty() && !repo_->TreeOf(from, old)) || (!to.empty() && !repo_->TreeOf(to, now)))
        return {};
    return DiffStations(repo_->repo, old.get(), now.get(), station);
}

std::map<std::string, LastChange> History::LastChanges(const std::vector<std::string>& stations) {
    std::map<std::string, LastChange> last;
    // Only stations the history holds now: a file at the tip was added by
    // some commit, so a walk ends once each is found. A station never
    // recorded (never read whole, named in a desired state and never found)
    // would otherwise make the walk go through the whole history.
    Commit head;
    Tree tree;
    if (!repo_->TipCommit(head) || git_commit_tree(tree.out(), head.get()) != 0) return last;
    std::set<std::string> wanted;
    // Stations with no file at the tip are dropped before the index is used.
    for (const std::string& station : stations)
        if (git_tree_entry_byname(tree.get(), (station + FileSuffix).c_str()))
            wanted.insert(station);
    if (wanted.empty()) return last;
    LastChangeIndex index = LoadLastChangeIndex(repo_->gitFolder).value_or(LastChangeIndex{});
    // The index is brought to the tip in memory only; it is saved by KeepIndexUpToDate, not here.
    repo_->CatchUp(index, &wanted);
    for (const std::string& station : wanted)
        if (const auto found = index.stations.find(station); found != index.stations.end())
            last[station] = {found->second.time, found->second.kind == ChangeKind::Outside};
    return last;
}

} // namespace kestrel::history
