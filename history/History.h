// The configuration history: a git repository holding one file per station,
// named by its dashed address, in the form export writes plus the station's
// identity. A commit is made only when a station's file changes, and its
// message says how the change was learnt: written by Kestrel (command, user),
// seen changed outside Kestrel (a read that no recorded write explains), or
// first seen. Recording takes an flock inside the repository's git folder,
// so two programs recording at once each see the other's commits.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
    std::string note;     // "password changed"
    std::vector<FieldChange> fields;
};

struct LastChange {
    int64_t time = 0;
    bool outside = false;
};

// The fields that differ between two states, by dotted name, sorted.
std::vector<FieldChange> FieldChanges(const nlohmann::json& before, const nlohmann::json& after);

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

    // The station's state as the history holds it now; nullopt when none.
    std::optional<nlohmann::json> StateNow(const std::string& station);

    // Every recorded change, newest first; of one station when given.
    std::vector<Change> Changes(const std::string& station = {});

    // The commit that was the history's state at when (ISO 8601, seconds
    // since the epoch, or a commit id); nullopt with why when none.
    std::optional<std::string> CommitAt(const std::string& when, std::string& why);
    // Every station's state as of a commit.
    std::map<std::string, nlohmann::json> StatesAt(const std::string& commit);

    // The unified diff of a station's file between two commits.
    std::string Diff(const std::string& station, const std::string& from, const std::string& to);

    // Each station's last recorded change, for the stations asked.
    std::map<std::string, LastChange> LastChanges(const std::vector<std::string>& stations);

  private:
    struct Repo;
    explicit History(std::unique_ptr<Repo> repo);
    std::unique_ptr<Repo> repo_;
};

} // namespace kestrel::history
