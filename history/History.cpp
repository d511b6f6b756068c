#include "history/History.h"

#include "history/HistoryMessage.h"
#include "history/HistoryTime.h"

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

constexpr const char* FileSuffix = ".json";
constexpr const char* LockName = "kestrel-history.lock";
// The stations whose last record is a write that was not read back.
constexpr const char* UnconfirmedFile = "unconfirmed-writes.json";

std::string GitError(const char* what) {
    const git_error* error = git_error_last();
    return std::string(what) + ": " + (error && error->message ? error->message : "libgit2 error");
}

// libgit2's objects freed as they leave scope.
template <typename T, void (*Free)(T*)> struct Owned {
    T* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p) Free(p);
    }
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

// Dashed upper-case address: the only file names the history makes or reads.
bool IsStationName(const std::string& name) {
    if (name.size() != 17) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i % 3 == 2) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c)) ||
                   std::islower(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string StationOfFile(const char* file) {
    const std::string name = file;
    const size_t suffix = std::strlen(FileSuffix);
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, FileSuffix) != 0)
        return {};
    const std::string station = name.substr(0, name.size() - suffix);
    return IsStationName(station) ? station : std::string();
}

void Flatten(const json& value, const std::string& prefix, std::map<std::string, json>& into) {
    if (value.is_object() && (prefix.empty() || !value.empty())) {
        for (auto it = value.begin(); it != value.end(); ++it)
            Flatten(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), into);
        return;
    }
    into[prefix] = value;
}

class FolderLock {
  public:
    explicit FolderLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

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

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

} // namespace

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
    return "outside";
}

std::vector<FieldChange> FieldChanges(const json& before, const json& after) {
    std::map<std::string, json> old, now;
    if (!before.is_null()) Flatten(before, "", old);
    if (!after.is_null()) Flatten(after, "", now);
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
        if (b != a) changes.push_back({name, b, a});
    }
    return changes;
}

std::string StateFileText(const json& state) {
    // nlohmann::json keeps object keys sorted: the text depends on the values only.
    return state.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

struct History::Repo {
    git_repository* repo = nullptr;
    std::string gitFolder;
    ~Repo() {
        if (repo) git_repository_free(repo);
        git_libgit2_shutdown();
    }

    // HEAD's commit; false when the history has none yet.
    bool HeadCommit(Commit& commit) {
        Reference head;
        if (git_repository_head(head.out(), repo) != 0) return false;
        return git_commit_lookup(commit.out(), repo, git_reference_target(head.get())) == 0;
    }

    json StateOfEntry(const git_tree_entry* entry) {
        if (!entry) return nullptr;
        Blob blob;
        if (git_blob_lookup(blob.out(), repo, git_tree_entry_id(entry)) != 0) return nullptr;
        const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
        return json::parse(data, data + git_blob_rawsize(blob.get()), nullptr, false);
    }

    bool MakeCommit(ChangeKind kind, const Provenance& provenance,
                    const std::vector<std::pair<std::string, git_oid>>& blobs,
                    const std::vector<StationChange>& changes, git_tree* base, git_commit* parent,
                    git_oid& made, std::string& why, const std::string& ownMessage = {}) {
        TreeBuilder builder;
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
        if (git_signature_now(signature.out(), "Kestrel", ("kestrel@" + HostName()).c_str()) != 0) {
            why = GitError("cannot sign the commit");
            return false;
        }
        const std::string message =
            ownMessage.empty() ? CommitMessage(kind, provenance, changes) : ownMessage;
        const git_commit* parents[] = {parent};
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
        if (git_repository_is_bare(repo) || files.empty()) return;
        std::vector<char*> paths;
        for (const std::string& file : files)
            paths.push_back(const_cast<char*>(file.c_str()));
        git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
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
        if (git_commit_parentcount(commit) > 0 && git_commit_parent(parent.out(), commit, 0) == 0)
            git_commit_tree(parentTree.out(), parent.get());
        auto visit = [&](const git_tree_entry* entry, const std::string& station) {
            const git_tree_entry* old =
                parentTree.get()
                    ? git_tree_entry_byname(parentTree.get(), git_tree_entry_name(entry))
                    : nullptr;
            if (old && git_oid_equal(git_tree_entry_id(old), git_tree_entry_id(entry))) return;
            each(station, old, entry);
        };
        if (!only.empty()) {
            if (const git_tree_entry* entry =
                    git_tree_entry_byname(tree.get(), (only + FileSuffix).c_str()))
                visit(entry, only);
            return;
        }
        const size_t count = git_tree_entrycount(tree.get());
        for (size_t i = 0; i < count; ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
            const std::string station = StationOfFile(git_tree_entry_name(entry));
            if (!station.empty()) visit(entry, station);
        }
    }

    // Walks the commits from HEAD, newest first; each returns false to stop.
    template <typename Each> void Walk(Each each) {
        RevWalk walk;
        if (git_revwalk_new(walk.out(), repo) != 0) return;
        git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
        if (git_revwalk_push_head(walk.get()) != 0) return;
        git_oid id;
        while (git_revwalk_next(&id, walk.get()) == 0) {
            Commit commit;
            if (git_commit_lookup(commit.out(), repo, &id) != 0) continue;
            if (!each(commit.get())) return;
        }
    }
};

namespace {

struct Trailers {
    ChangeKind kind = ChangeKind::Outside;
    std::string command, user, frontEnd, note;
    bool readBack = true;
    std::vector<std::string> stations;
};

Trailers TrailersOf(git_commit* commit) {
    Trailers trailers;
    git_message_trailer_array array{};
    if (git_message_trailers(&array, git_commit_message(commit)) != 0) return trailers;
    for (size_t i = 0; i < array.count; ++i) {
        const std::string key = array.trailers[i].key;
        const std::string value = array.trailers[i].value;
        if (key == "Kestrel-Change") {
            if (value == "written") trailers.kind = ChangeKind::Written;
            if (value == "first-seen") trailers.kind = ChangeKind::FirstSeen;
            if (value == "not-held") trailers.kind = ChangeKind::NotHeld;
        } else if (key == "Kestrel-Command") {
            trailers.command = value;
        } else if (key == "Kestrel-User") {
            trailers.user = value;
        } else if (key == "Kestrel-Front-End") {
            trailers.frontEnd = value;
        } else if (key == "Kestrel-Note") {
            trailers.note = value;
        } else if (key == "Kestrel-Read-Back") {
            trailers.readBack = value != "no";
        } else if (key == "Kestrel-Station" && IsStationName(value)) {
            trailers.stations.push_back(value);
        }
    }
    git_message_trailer_array_free(&array);
    return trailers;
}

} // namespace

History::History(std::unique_ptr<Repo> repo) : repo_(std::move(repo)) {}
History::~History() = default;

std::unique_ptr<History> History::Open(const std::string& folder, std::string& why) {
    git_libgit2_init();
    auto repo = std::make_unique<Repo>();
    if (git_repository_open_ext(&repo->repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                nullptr) != 0) {
        repo->repo = nullptr;
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 &&
            (!S_ISDIR(status.st_mode) || !FolderIsEmpty(folder))) {
            why = folder + " is not a git repository (and not an empty folder)";
            return nullptr;
        }
        git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_NO_REINIT;
        options.initial_head = "main";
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
    repo->gitFolder = git_repository_path(repo->repo);
    return std::unique_ptr<History>(new History(std::move(repo)));
}

std::unique_ptr<History> History::OpenToRead(const std::string& folder, std::string& why) {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    auto repo = std::make_unique<Repo>();
    if (git_repository_open_ext(&repo->repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                nullptr) != 0) {
        repo->repo = nullptr;
        why = GitError(("no history in " + folder).c_str());
        return nullptr;
    }
    repo->gitFolder = git_repository_path(repo->repo);
    return std::unique_ptr<History>(new History(std::move(repo)));
}

bool History::Record(const std::vector<StationRecord>& stations, const Provenance& provenance,
                     int& commits, std::string& why) {
    commits = 0;
    const Provenance& told = provenance;
    // The last record of a station is its state.
    std::map<std::string, const json*> latest;
    for (const StationRecord& record : stations) {
        if (!IsStationName(record.station) || !record.state.is_object()) {
            why = "not a station's record: " + record.station;
            return false;
        }
        latest[record.station] = &record.state;
    }
    if (latest.empty()) return true;

    const FolderLock lock(repo_->gitFolder + LockName);
    if (!lock.Held()) {
        why = "cannot lock " + repo_->gitFolder + LockName + ": " + std::strerror(errno);
        return false;
    }
    Commit head;
    Tree tree;
    const bool hasHead = repo_->HeadCommit(head);
    if (hasHead && git_commit_tree(tree.out(), head.get()) != 0) {
        why = GitError("cannot read the history");
        return false;
    }

    struct Group {
        std::vector<std::pair<std::string, git_oid>> blobs;
        std::vector<StationChange> changes;
    };
    std::map<ChangeKind, Group> groups;
    // The stations whose last record is a write not read back, kept in a
    // file of the tree: the next read confirms it (equal) or finds it not
    // held (different), never changed outside.
    std::set<std::string> pending;
    const git_tree_entry* pendingEntry =
        tree.get() ? git_tree_entry_byname(tree.get(), UnconfirmedFile) : nullptr;
    if (const json listed = repo_->StateOfEntry(pendingEntry); listed.is_array())
        for (const json& name : listed)
            if (name.is_string() && IsStationName(name.get<std::string>()))
                pending.insert(name.get<std::string>());
    const std::set<std::string> pendingBefore = pending;
    std::vector<std::string> confirmed;
    for (const auto& [station, state] : latest) {
        const std::string file = station + FileSuffix;
        const std::string text = StateFileText(*state);
        git_oid oid;
        if (git_odb_hash(&oid, text.data(), text.size(), GIT_OBJECT_BLOB) != 0) {
            why = GitError("cannot hash a station's file");
            return false;
        }
        const git_tree_entry* entry =
            tree.get() ? git_tree_entry_byname(tree.get(), file.c_str()) : nullptr;
        const bool noted = provenance.how == Learnt::Written && !provenance.note.empty();
        const bool same = entry && git_oid_equal(git_tree_entry_id(entry), &oid);
        if (provenance.how == Learnt::Written && (!same || provenance.readBack)) {
            if (provenance.readBack) {
                if (pending.erase(station) && same) confirmed.push_back(station);
            } else
                pending.insert(station);
        }
        if (same && !noted) {
            if (provenance.how == Learnt::Read && pending.erase(station))
                confirmed.push_back(station);
            continue;
        }
        const ChangeKind kind = provenance.how == Learnt::Written ? ChangeKind::Written
                                : !entry                          ? ChangeKind::FirstSeen
                                : pending.erase(station)          ? ChangeKind::NotHeld
                                                                  : ChangeKind::Outside;
        if (git_blob_create_from_buffer(&oid, repo_->repo, text.data(), text.size()) != 0) {
            why = GitError("cannot write a station's file");
            return false;
        }
        Group& group = groups[kind];
        group.blobs.emplace_back(file, oid);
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
        if (groups.empty()) {
            groups[ChangeKind::Written] = {};
            confirmation = ConfirmationMessage(told, confirmed);
        }
        groups.rbegin()->second.blobs.emplace_back(UnconfirmedFile, oid);
    }

    std::vector<std::string> changedFiles;
    for (const ChangeKind kind :
         {ChangeKind::FirstSeen, ChangeKind::Outside, ChangeKind::NotHeld, ChangeKind::Written}) {
        const auto found = groups.find(kind);
        if (found == groups.end()) continue;
        git_oid made;
        if (!repo_->MakeCommit(kind, told, found->second.blobs, found->second.changes, tree.get(),
                               head.get(), made, why, confirmation))
            return false;
        ++commits;
        if (git_commit_lookup(head.out(), repo_->repo, &made) != 0 ||
            git_commit_tree(tree.out(), head.get()) != 0) {
            why = GitError("cannot read the commit just made");
            return false;
        }
        for (const auto& [file, oid] : found->second.blobs)
            changedFiles.push_back(file);
    }
    repo_->CheckOut(changedFiles);
    return true;
}

std::optional<json> History::StateNow(const std::string& station) {
    Commit head;
    Tree tree;
    if (!repo_->HeadCommit(head) || git_commit_tree(tree.out(), head.get()) != 0)
        return std::nullopt;
    const json state =
        repo_->StateOfEntry(git_tree_entry_byname(tree.get(), (station + FileSuffix).c_str()));
    if (!state.is_object()) return std::nullopt;
    return state;
}

std::vector<Change> History::Changes(const std::string& station) {
    std::vector<Change> changes;
    repo_->Walk([&](git_commit* commit) {
        const Trailers trailers = TrailersOf(commit);
        char id[GIT_OID_HEXSZ + 1];
        git_oid_tostr(id, sizeof id, git_commit_id(commit));
        bool any = false;
        repo_->ChangedIn(
            commit, station,
            [&](const std::string& name, const git_tree_entry* old, const git_tree_entry* now) {
                any = true;
                Change change;
                change.commit = id;
                change.time = git_commit_time(commit);
                change.station = name;
                change.kind = old || trailers.kind != ChangeKind::FirstSeen ? trailers.kind
                                                                            : ChangeKind::FirstSeen;
                change.command = trailers.command;
                change.user = trailers.user;
                change.frontEnd = trailers.frontEnd;
                change.note = trailers.note;
                change.fields = FieldChanges(repo_->StateOfEntry(old), repo_->StateOfEntry(now));
                changes.push_back(std::move(change));
            });
        // A write that left every file as it was (a password change) is
        // listed by the stations its trailers name.
        if (!any && trailers.kind == ChangeKind::Written && !trailers.note.empty())
            for (const std::string& name : trailers.stations) {
                if (!station.empty() && name != station) continue;
                Change change;
                change.commit = id;
                change.time = git_commit_time(commit);
                change.station = name;
                change.kind = ChangeKind::Written;
                change.command = trailers.command;
                change.user = trailers.user;
                change.frontEnd = trailers.frontEnd;
                change.note = trailers.note;
                changes.push_back(std::move(change));
            }
        return true;
    });
    return changes;
}

std::optional<std::string> History::CommitAt(const std::string& when, std::string& why) {
    if (const auto time = ParseHistoryTime(when)) {
        std::optional<std::string> found;
        int64_t first = 0;
        repo_->Walk([&](git_commit* commit) {
            first = git_commit_time(commit);
            if (first > *time) return true;
            char id[GIT_OID_HEXSZ + 1];
            git_oid_tostr(id, sizeof id, git_commit_id(commit));
            found = id;
            return false;
        });
        if (!found)
            why = first ? "the history begins after " + IsoTimeText(*time) +
                              " (its first commit is of " + IsoTimeText(first) + ")"
                        : "the history is empty";
        return found;
    }
    Object object;
    Object peeled;
    if (git_revparse_single(object.out(), repo_->repo, when.c_str()) != 0 ||
        git_object_peel(peeled.out(), object.get(), GIT_OBJECT_COMMIT) != 0) {
        why = when + " is no time (ISO 8601, or seconds since the epoch) and no commit";
        return std::nullopt;
    }
    char id[GIT_OID_HEXSZ + 1];
    git_oid_tostr(id, sizeof id, git_object_id(peeled.get()));
    return std::string(id);
}

std::map<std::string, json> History::StatesAt(const std::string& commit) {
    std::map<std::string, json> states;
    git_oid id;
    Commit found;
    Tree tree;
    if (git_oid_fromstr(&id, commit.c_str()) != 0 ||
        git_commit_lookup(found.out(), repo_->repo, &id) != 0 ||
        git_commit_tree(tree.out(), found.get()) != 0)
        return states;
    const size_t count = git_tree_entrycount(tree.get());
    for (size_t i = 0; i < count; ++i) {
        const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
        const std::string station = StationOfFile(git_tree_entry_name(entry));
        if (station.empty()) continue;
        json state = repo_->StateOfEntry(entry);
        if (state.is_object()) states[station] = std::move(state);
    }
    return states;
}

std::string History::Diff(const std::string& station, const std::string& from,
                          const std::string& to) {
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
    options.pathspec = {paths, 1};
    options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    ::kestrel::history::Diff diff;
    if (git_diff_tree_to_tree(diff.out(), repo_->repo, old.get(), now.get(), &options) != 0)
        return {};
    git_buf buffer = GIT_BUF_INIT;
    std::string text;
    if (git_diff_to_buf(&buffer, diff.get(), GIT_DIFF_FORMAT_PATCH) == 0 && buffer.ptr)
        text.assign(buffer.ptr, buffer.size);
    git_buf_dispose(&buffer);
    return text;
}

std::map<std::string, LastChange> History::LastChanges(const std::vector<std::string>& stations) {
    std::map<std::string, LastChange> last;
    // Only stations the history holds now: a file at HEAD was added by some
    // commit, so the walk ends once each is found. A station never recorded
    // (never read whole, named in a desired state and never found) would
    // otherwise make every run walk the whole history.
    Commit head;
    Tree tree;
    if (!repo_->HeadCommit(head) || git_commit_tree(tree.out(), head.get()) != 0) return last;
    std::set<std::string> wanted;
    for (const std::string& station : stations)
        if (git_tree_entry_byname(tree.get(), (station + FileSuffix).c_str()))
            wanted.insert(station);
    if (wanted.empty()) return last;
    repo_->Walk([&](git_commit* commit) {
        const Trailers trailers = TrailersOf(commit);
        repo_->ChangedIn(
            commit, {}, [&](const std::string& name, const git_tree_entry*, const git_tree_entry*) {
                if (!wanted.count(name)) return;
                last[name] = {git_commit_time(commit), trailers.kind == ChangeKind::Outside};
                wanted.erase(name);
            });
        return !wanted.empty();
    });
    return last;
}

} // namespace kestrel::history
