// The configuration history: a git repository holding one file per station,
// named by its dashed address, in the form export writes plus the station's
// identity. A commit is made only when a station's file changes, and its
// message says how the change was learnt: written by Kestrel (command, user),
// seen changed outside Kestrel (a read that no recorded write explains), or
// first seen. Recording takes the history's lock (HistoryLock.h), so two
// programs recording at once each see the other's commits.
#pragma once

#include "history/HistoryLock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::history {

// One station as it was read, or as it is after a write.
struct StationRecord {
    std::string station;  // "02-00-00-0C-00-01"
    nlohmann::json state; // an object: the export entry plus model, firmware_version
};

enum class Learnt { Read, Written };

struct Provenance {
    Provenance() = default;
    Provenance(Learnt how, std::string command, std::string user,
               std::string frontEnd = "kestrelctl")
        : how(how), command(std::move(command)), user(std::move(user)),
          frontEnd(std::move(frontEnd)) {}

    Learnt how = Learnt::Read;
    std::string command;                 // "scan", "set", ...
    std::string user;                    // the person who asked: "alice", "alice via sudo", ...
    std::string frontEnd = "kestrelctl"; // or "kestrel", the window
    // A write whose result was not read back from the station (the window's
    // Modify): a later read that differs says it was not held, not that it
    // was changed outside.
    bool readBack = true;
    // What a write did that its state does not show ("password changed"):
    // recorded even when no station's file changes.
    std::string note;
};

// How a recorded change was learnt, as its commit's trailer says. NotHeld:
// a read that differs from a write that was not read back.
enum class ChangeKind { FirstSeen, Written, Outside, NotHeld };
// "first-seen", "written", "outside", "not-held"
const char* ChangeKindWord(ChangeKind kind);

struct FieldChange {
    std::string field;     // "channel", "access.list", ...
    nlohmann::json before; // null when the field was not there
    nlohmann::json after;  // null when the field is gone
};

// One station's change in one commit.
struct Change {
    std::string commit; // 40 hex digits
    int64_t time = 0;   // the commit's time, seconds since the epoch
    std::string station;
    ChangeKind kind = ChangeKind::Outside;
    std::string command; // empty unless written or read by a named command
    std::string user;
    std::string frontEnd; // "kestrelctl", "kestrel"
    std::string event;    // what a write did that no field shows: "password changed"
    std::vector<FieldChange> fields;
    std::string note; // why a file of the change could not be read; empty when it could
};

// Which changes a listing shows: all, or of one station, kind, time span.
struct ChangeFilter {
    std::string station;          // "" for every station
    std::optional<int64_t> since; // changes at or after, seconds since the epoch
    std::optional<int64_t> until; // changes at or before
    std::optional<ChangeKind> kind;
};

// One station's file between two commits of the history.
struct StationDiff {
    std::string station;
    std::string status; // "added", "modified", "deleted"
    std::vector<FieldChange> fields;
    std::string note;  // why a side could not be read
    std::string patch; // its part of the unified diff, as git prints it
};

struct LastChange {
    int64_t time = 0;
    bool outside = false;
};

// The fields that differ between two states, by dotted name, sorted.
std::vector<FieldChange> FieldChanges(const nlohmann::json& before, const nlohmann::json& after);

// A history's file name: a dashed upper-case address ("02-00-00-0C-00-01").
bool IsStationName(const std::string& name);
// The station of "02-00-00-0C-00-01.json"; "" for any other name.
std::string StationOfFile(const char* file);
// The change kind of its word; nullopt for another word.
std::optional<ChangeKind> ChangeKindOfWord(const std::string& word);

// The stable file text of a state: pretty, keys sorted, one newline at the end.
std::string StateFileText(const nlohmann::json& state);

class History {
  public:
    // Opens the repository in folder, making it (and the folder, when its
    // parent exists) on first use. A folder that holds files but no
    // repository is refused. nullptr with why on failure.
    static std::unique_ptr<History> Open(const std::string& folder, std::string& why);
    // Opens an existing repository to read it, whoever owns it (a root that
    // reads the metrics service's history): nothing in it is run or trusted
    // beyond its objects. nullptr with why when there is none.
    static std::unique_ptr<History> OpenToRead(const std::string& folder, std::string& why);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Records the stations: a commit per kind of change found (first seen,
    // written, outside), none when nothing changed. commits says how many
    // were made. False with why when the repository could not be written.
    bool Record(const std::vector<StationRecord>& stations, const Provenance& provenance,
                int& commits, std::string& why);
    // How long Record waits for another writer's lock, and what ends the
    // wait early; the record is then not written.
    void SetLockWait(LockWait wait);

    // The stations the history holds a file of now.
    std::set<std::string> HeldStations();
    // The same, with the ids of the commits made, oldest first (for
    // history/AfterCommit.h).
    bool Record(const std::vector<StationRecord>& stations, const Provenance& provenance,
                std::vector<std::string>& commits, std::string& why);

    // The reads below follow the branch given (refs/heads/BRANCH, or a
    // remote-tracking branch such as origin/site-a), or HEAD when branch is
    // empty. A HEAD that names a branch that does not exist while the
    // repository has others (a bare central repository made by
    // `git init --bare`, its HEAD naming master) is refused, saying so: read
    // as empty, it would tell that nothing was ever recorded. False with why.
    bool ReadBranch(const std::string& branch, std::string& why);

    // The station's state as the history holds it now; nullopt when none.
    std::optional<nlohmann::json> StateNow(const std::string& station);

    // Every recorded change, newest first; of one station when given.
    std::vector<Change> Changes(const std::string& station = {});
    std::vector<Change> Changes(const ChangeFilter& filter);

    // The commit that was the history's state at when (a TIME as
    // history/HistoryTime.h reads it, or a commit); nullopt with why when
    // none. beforeFirst, when given, is set when when is a time before the
    // first commit (the history held nothing then).
    std::optional<std::string> CommitAt(const std::string& when, std::string& why,
                                        bool* beforeFirst = nullptr);
    // A TIME's seconds, or a commit's time; nullopt with why for neither.
    std::optional<int64_t> TimeOf(const std::string& when, std::string& why);
    // Every station's state as of a commit; a station whose file cannot be
    // read is left out, and named with why in unreadable when given.
    std::map<std::string, nlohmann::json>
    StatesAt(const std::string& commit, std::map<std::string, std::string>* unreadable = nullptr);

    // The unified diff of a station's file between two commits.
    std::string Diff(const std::string& station, const std::string& from, const std::string& to);
    // Every station whose file differs between two commits ("" for from:
    // the empty history before the first commit), or only station's; the
    // patches are what `git diff FROM TO` prints.
    std::vector<StationDiff> SiteDiff(const std::string& from, const std::string& to,
                                      const std::string& station = {});
    // The commit the reads start from (HEAD, or the branch read); "" for none.
    std::string Tip();

    // Each station's last recorded change, for the stations asked. Read from
    // the index the writer keeps (history/HistoryIndex.h) when it matches
    // the commit read, caught up over the commits made since when it is
    // behind, else found by walking the history.
    std::map<std::string, LastChange> LastChanges(const std::vector<std::string>& stations);

  private:
    void KeepIndexUpToDate();
    struct Repo;
    explicit History(std::unique_ptr<Repo> repo);
    std::unique_ptr<Repo> repo_;
};

} // namespace kestrel::history
