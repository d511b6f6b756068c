// Each station's last recorded change, kept beside the repository so that a
// metrics run learns it without walking the history: a file in the git
// folder (.git/kestrel-last-changes), never in the tree, so that it is not
// pushed and no diff shows it. It names the commit it describes; the writer
// brings it up to date under the history's lock after each record (over the
// commits made since, or rebuilt once when it describes no ancestor of HEAD:
// a history written before the index, or by another writer, or rewritten).
// Readers trust it only as far as it matches the commit they read.
//
//   kestrel-last-changes 1 <commit>
//   <station> <seconds> <first-seen|written|outside> <commit>
#pragma once

#include "history/History.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::history {

constexpr const char* LastChangeIndexName = "kestrel-last-changes";

struct IndexedChange {
    int64_t time = 0;
    ChangeKind kind = ChangeKind::FirstSeen;
    std::string commit;
    bool operator==(const IndexedChange&) const = default;
};

struct LastChangeIndex {
    std::string head; // the commit it describes, 40 hex digits
    std::map<std::string, IndexedChange> stations;
    bool operator==(const LastChangeIndex&) const = default;
};

std::string LastChangeIndexText(const LastChangeIndex& index);
// nullopt for a text not wholly in the form above.
std::optional<LastChangeIndex> ParseLastChangeIndex(const std::string& text);

// The index in gitFolder (ends with '/'); nullopt when there is none or it
// is unreadable (a link, not a plain file, too big, not in its form).
std::optional<LastChangeIndex> LoadLastChangeIndex(const std::string& gitFolder);
bool SaveLastChangeIndex(const std::string& gitFolder, const LastChangeIndex& index,
                         std::string& why);

} // namespace kestrel::history

namespace kestrel::history {

// Which commits changed which station, for a station's listing without
// walking every commit: .git/kestrel-changes, appended by the writer under
// the history's lock (rewritten whole when it describes no ancestor of
// HEAD), one line per station a commit changed, oldest first, a commit that
// changed none as "-"; its last line's commit is the one it describes.
//
//   kestrel-changes 1
//   <commit> <station>|-
constexpr const char* ChangeLogName = "kestrel-changes";

struct ChangeLogLine {
    std::string commit;
    std::string station; // "" for a commit that changed no station
};

struct ChangeLog {
    std::string head;                   // "" for a log of no commit
    std::vector<std::string> commitsOf; // the commits of the station asked, oldest first
    std::vector<ChangeLogLine> lines;   // with no station asked: every line, oldest first
};

std::string ChangeLogText(const std::vector<ChangeLogLine>& lines, bool heading);
// The log in gitFolder, with the commits of station (every line when station
// is ""); nullopt when there is none or any line is not in its form.
std::optional<ChangeLog> LoadChangeLog(const std::string& gitFolder, const std::string& station);
// The commit the log describes, from its last line alone; nullopt when
// there is no log or it is not in its form.
std::optional<std::string> ChangeLogHead(const std::string& gitFolder);
bool AppendChangeLog(const std::string& gitFolder, const std::vector<ChangeLogLine>& lines,
                     std::string& why);
bool SaveChangeLog(const std::string& gitFolder, const std::vector<ChangeLogLine>& lines,
                   std::string& why);

} // namespace kestrel::history
