// history: what the configuration history holds, read back. The list of
// changes (filtered by station, time and kind), the diff between two times of
// every station or of one, and the stations as they were at a time as a
// desired-state file that apply takes.
#include "cli/Commands.h"
#include "cli/HistoryOwner.h"
#include "cli/HistoryRecord.h"
#include "cli/PrintedText.h"
#include "cli/Scan.h"
#include "history/History.h"
#include "history/HistoryMessage.h"
#include "history/HistoryTime.h"
#include "platform/AtomicFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace kestrel::cli {

using nlohmann::json;

namespace {

// Gives the "by" text of a change. Written rows give the front end ("kestrelctl" when empty), the
// command and the user in parentheses: front end "", command "set" and user "root" give
// "kestrelctl set (root)". A kind outside the switch also gets "outside".
std::string ByWhom(const history::Change& change) {
    switch (change.kind) {
    case history::ChangeKind::Written:
        return (change.frontEnd.empty() ? std::string("kestrelctl") : change.frontEnd) + " " +
               change.command + " (" + change.user + ")";
    case history::ChangeKind::FirstSeen:
        return "first seen";
    case history::ChangeKind::Outside:
        return "outside";
    case history::ChangeKind::NotHeld:
        return "not held as written";
    }
    return "outside";
}

json FieldsJson(const std::vector<history::FieldChange>& changes) {
    json fields = json::array();
    for (const history::FieldChange& field : changes)
        fields.push_back(
            {{"field", field.field}, {"before", field.before}, {"after", field.after}});
    return fields;
}

json ChangeJson(const history::Change& change) {
    json fields = FieldsJson(change.fields);
    // The row carries the time both as ISO text and as the raw value. "note" and "event" appear
    // only when they are non-empty.
    json row = {{"time", history::IsoTimeText(change.time)},
                {"timestamp", change.time},
                {"commit", change.commit},
                {"station", change.station},
                {"change", history::ChangeKindWord(change.kind)},
                {"by", ByWhom(change)},
                {"command", change.command},
                {"user", change.user},
                {"fields", fields}};
    // A file that could not be read (not JSON, nested too deep): its fields
    // are not known, and the row says why.
    if (!change.note.empty()) row["note"] = change.note;
    if (!change.event.empty()) row["event"] = change.event;
    return row;
}

std::string FieldsText(const history::Change& change) {
    // First-seen rows show no fields. Other rows join each field as "field before → after" with ";
    // ", then add the event.
    if (change.kind == history::ChangeKind::FirstSeen) return "";
    std::string text;
    for (const history::FieldChange& field : change.fields)
        text += (text.empty() ? "" : "; ") + field.field + " " + history::ValueText(field.before) +
                " \u2192 " + history::ValueText(field.after);
    if (!change.event.empty()) text += (text.empty() ? "" : "; ") + change.event;
    return text;
}

// The station argument as the history names its file; "" for none.
std::optional<std::string> StationFileName(const std::string& station) {
    // An empty argument means every station and returns "", which is not the nullopt that means
    // the message was already printed.
    if (station.empty()) return std::string();
    const auto address = ParseMacAddress(station);
    if (!address) {
        std::fprintf(stderr, "kestrelctl: %s is no station address (12 hex digits)\n",
                     TerminalText(station).c_str());
        return std::nullopt;
    }
    // The address is rewritten as MacText, so any spelling ParseMacAddress accepts names the same
    // history file.
    return MacText(*address);
}

ExitCode ListChanges(history::History& kept, const history::ChangeFilter& filter, bool asJson) {
    const auto changes = kept.Changes(filter);
    if (asJson) {
        json out = json::array();
        for (const history::Change& change : changes)
            out.push_back(ChangeJson(change));
        std::cout << JsonDocument(out) << '\n';
        return ExitOk;
    }
    for (const history::Change& change : changes) {
        char line[128];
        // Fixed columns: the time padded to 21, the station to 18, and the first 7 characters of
        // the commit. snprintf cuts anything past 127 characters.
        std::snprintf(line, sizeof line, "%-21s %-18s %-7s ",
                      history::IsoTimeText(change.time).c_str(), change.station.c_str(),
                      change.commit.substr(0, 7).c_str());
        std::string text = line + ByWhom(change);
        if (const std::string fields = FieldsText(change); !fields.empty()) text += ": " + fields;
        if (!change.note.empty()) text += " (" + change.note + ")";
        std::cout << TerminalText(text) << '\n';
    }
    return ExitOk;
}

// FROM and TO of --diff as commits: "" for a time before the first commit
// (the history held nothing then); TO by default the commit read.
bool DiffRange(history::History& kept, const std::vector<std::string>& range, std::string& from,
               std::string& to) {
    std::string why;
    // k 0 fills FROM and k 1 fills TO. Callers pass a non-empty range, and entries past the second
    // are ignored.
    for (size_t k = 0; k < 2; ++k) {
        std::string& commit = k == 0 ? from : to;
        if (k == 1 && range.size() < 2) {
            // With only FROM given, TO is the tip of the branch that was read.
            to = kept.Tip();
            break;
        }
        bool beforeFirst = false;
        const auto found = kept.CommitAt(range[k], why, &beforeFirst);
        // A time before the first commit is not an error: that side becomes "", meaning the
        // history held nothing then.
        if (!found && !beforeFirst) {
            std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
            return false;
        }
        commit = found.value_or("");
    }
    return true;
}

json DiffJson(const history::StationDiff& row, const std::string& from, const std::string& to) {
    json out = {{"station", row.station},
                {"status", row.status},
                {"from", from.empty() ? json(nullptr) : json(from)},
                {"to", to.empty() ? json(nullptr) : json(to)},
                {"fields", FieldsJson(row.fields)},
                {"diff", row.patch}};
    if (!row.note.empty()) out["note"] = row.note;
    return out;
}

ExitCode ShowDiff(history::History& kept, const std::string& station,
                  const std::vector<std::string>& range, bool asJson) {
    std::string from, to;
    // With no range, the code takes the front of the station's changes as its last change and the
    // next one as the change before it. A single change leaves from "", so the diff is taken
    // against nothing.
    if (range.empty()) {
        // The station's last change against what it was before it.
        const auto changes = kept.Changes(station);
        // Only reached with a station, because RunHistory refuses --diff with neither a station
        // nor a range.
        if (changes.empty()) {
            std::fprintf(stderr, "kestrelctl: the history holds nothing of %s\n", station.c_str());
            return ExitNoSuchStation;
        }
        to = changes.front().commit;
        if (changes.size() > 1) from = changes[1].commit;
    } else if (!DiffRange(kept, range, from, to)) {
        return ExitUsage;
    }
    const auto rows =
        from == to ? std::vector<history::StationDiff>{} : kept.SiteDiff(from, to, station);
    if (asJson) {
        json out = json::array();
        for (const history::StationDiff& row : rows)
            out.push_back(DiffJson(row, from, to));
        std::cout << JsonDocument(out) << '\n';
        return ExitOk;
    }
    // Each line escaped as station text is; the line ends kept.
    for (const history::StationDiff& row : rows) {
        std::istringstream diff(row.patch);
        for (std::string line; std::getline(diff, line);)
            std::cout << TerminalText(line) << '\n';
    }
    return ExitOk;
}

ExitCode WriteStatesAt(history::History& kept, const HistoryOptions& options) {
    std::string why;
    // No beforeFirst flag is asked for here, so any time for which CommitAt finds no commit ends
    // in ExitUsage.
    const auto commit = kept.CommitAt(options.at, why);
    if (!commit) {
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
        return ExitUsage;
    }
    json out = json::object();
    std::map<std::string, std::string> unreadable;
    for (auto& [station, state] : kept.StatesAt(*commit, &unreadable)) {
        // options.station already holds MacText, so it compares with the history's station names.
        if (!options.station.empty() && station != options.station) continue;
        json entry = state;
        // apply takes the settings alone; the identity stays in the history.
        if (options.desired) {
            entry.erase("model");
            entry.erase("firmware_version");
        }
        out[station] = entry;
    }
    // An unreadable station file is only a warning: the output is still written, without that
    // station.
    for (const auto& [station, note] : unreadable)
        if (options.station.empty() || station == options.station)
            std::fprintf(stderr, "kestrelctl: warning: %s left out: its file at %s is %s\n",
                         station.c_str(), commit->substr(0, 7).c_str(), TerminalText(note).c_str());
    // The same text goes to standard output or to the file. The file is written with mode 0644,
    // and a failure returns ExitFailure with the reason.
    const std::string text = JsonDocument(out) + '\n';
    if (options.output.empty() || options.output == "-") {
        std::cout << text;
        return ExitOk;
    }
    if (!WriteFileAtomically(options.output, text, 0644, why)) {
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
        return ExitFailure;
    }
    return ExitOk;
}

// The listing's filters; false after saying why one is wrong.
bool ListingFilter(history::History& kept, const HistoryOptions& options,
                   history::ChangeFilter& filter) {
    filter.station = options.station;
    std::string why;
    // Each of --since and --until is parsed by TimeOf into the filter. An empty option is skipped,
    // and the first that fails ends with its message.
    for (const auto& [text, into] :
         {std::pair{&options.since, &filter.since}, std::pair{&options.until, &filter.until}}) {
        if (text->empty()) continue;
        *into = kept.TimeOf(*text, why);
        if (!*into) {
            std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
            return false;
        }
    }
    if (!options.kind.empty()) filter.kind = history::ChangeKindOfWord(options.kind);
    return true;
}

// The history to read: KESTREL_HISTORY's (--history), else the site's
// where there is one. "" with a message when there is none to read.
std::string FolderToRead() {
    // A history set by --history or KESTREL_HISTORY wins. Otherwise the site folder is used when
    // stat finds it. EACCES gets its own message, and any other stat failure gets the "no history
    // is kept" message.
    if (HistoryKept()) return HistoryFolder();
    struct stat status {};
    if (::stat(SiteHistoryFolder, &status) == 0) return SiteHistoryFolder;
    if (errno == EACCES)
        std::fprintf(stderr,
                     "kestrelctl: cannot read the site's history %s: %s (root and the members "
                     "of group kestrel may)\n",
                     SiteHistoryFolder, std::strerror(errno));
    else
        std::fprintf(stderr, "kestrelctl: no history is kept: give --history DIR or set "
                             "KESTREL_HISTORY\n");
    return {};
}

} // namespace

ExitCode RunHistory(const CommonOptions& common, HistoryOptions options) {
    const std::string folder = FolderToRead();
    if (folder.empty()) return ExitUsage;
    const auto station = StationFileName(options.station);
    if (!station) return ExitUsage;
    options.station = *station;
    // Without a range ShowDiff needs a station's own changes, so --diff with neither a range nor a
    // station is refused here.
    if (options.diff && options.station.empty() && options.range.empty()) {
        std::fprintf(stderr, "kestrelctl: history --diff needs FROM (and TO), or a STATION\n");
        return ExitUsage;
    }
    if (options.desired && options.at.empty()) {
        std::fprintf(stderr, "kestrelctl: history --desired needs --at TIME\n");
        return ExitUsage;
    }
    // --since, --until and --kind only apply to the listing, so combining them with --diff or --at
    // is refused before the history is opened.
    const bool filtered = !options.since.empty() || !options.until.empty() || !options.kind.empty();
    if (filtered && (options.diff || !options.at.empty())) {
        std::fprintf(stderr, "kestrelctl: --since, --until and --kind filter the list of "
                             "changes, not --diff or --at\n");
        return ExitUsage;
    }
    std::string why;
    const auto kept = history::History::OpenToRead(folder, why);
    if (!kept) {
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
        return ExitFailure;
    }
    // Another user's history: whatever its commits say, that user says it.
    if (const HistoryOwners owners = OwnersOfHistory(folder); owners.foreign) {
        // The warning about another owner is printed for every mode, but only --desired can be
        // refused for it.
        std::fprintf(stderr,
                     "kestrelctl: history of %s: owned by %s; its commits are that user's word\n",
                     TerminalText(folder).c_str(), TerminalText(owners.names).c_str());
        if (options.desired && !options.trustOwner) {
            std::fprintf(stderr,
                         "kestrelctl: history --desired takes the stations of a history only "
                         "from its owner's word: give --trust-owner to take %s's\n",
                         TerminalText(owners.names).c_str());
            return ExitUsage;
        }
    }
    // The branch is read after all the argument checks and the owner check, and before any mode
    // reads commits.
    if (!kept->ReadBranch(options.ref, why)) {
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
        return ExitFailure;
    }
    // --at is checked before --diff, so when both are given, --at decides and the range is
    // ignored.
    if (!options.at.empty()) return WriteStatesAt(*kept, options);
    if (options.diff) return ShowDiff(*kept, options.station, options.range, common.json);
    history::ChangeFilter filter;
    if (!ListingFilter(*kept, options, filter)) return ExitUsage;
    return ListChanges(*kept, filter, common.json);
}

} // namespace kestrel::cli
