// history: what the configuration history holds, read back. The list of
// changes, a station's diff between two times, and the stations as they were
// at a time as a desired-state file that apply takes.
#include "cli/Commands.h"
#include "cli/HistoryRecord.h"
#include "cli/PrintedText.h"
#include "cli/Scan.h"
#include "history/History.h"
#include "history/HistoryMessage.h"
#include "history/HistoryTime.h"
#include "platform/AtomicFile.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace kestrel::cli {

using nlohmann::json;

namespace {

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

json ChangeJson(const history::Change& change) {
    json fields = json::array();
    for (const history::FieldChange& field : change.fields)
        fields.push_back(
            {{"field", field.field}, {"before", field.before}, {"after", field.after}});
    json out = {{"time", history::IsoTimeText(change.time)},
                {"timestamp", change.time},
                {"commit", change.commit},
                {"station", change.station},
                {"change", history::ChangeKindWord(change.kind)},
                {"by", ByWhom(change)},
                {"command", change.command},
                {"user", change.user},
                {"fields", fields}};
    if (!change.note.empty()) out["note"] = change.note;
    return out;
}

std::string FieldsText(const history::Change& change) {
    if (change.kind == history::ChangeKind::FirstSeen) return "";
    std::string text;
    for (const history::FieldChange& field : change.fields)
        text += (text.empty() ? "" : "; ") + field.field + " " + history::ValueText(field.before) +
                " \u2192 " + history::ValueText(field.after);
    if (!change.note.empty()) text += (text.empty() ? "" : "; ") + change.note;
    return text;
}

// The station argument as the history names its file; "" for none.
std::optional<std::string> StationFileName(const std::string& station) {
    if (station.empty()) return std::string();
    const auto address = ParseMacAddress(station);
    if (!address) {
        std::fprintf(stderr, "kestrelctl: %s is no station address (12 hex digits)\n",
                     TerminalText(station).c_str());
        return std::nullopt;
    }
    return MacText(*address);
}

ExitCode ListChanges(history::History& kept, const std::string& station, bool asJson) {
    const auto changes = kept.Changes(station);
    if (asJson) {
        json out = json::array();
        for (const history::Change& change : changes)
            out.push_back(ChangeJson(change));
        std::cout << JsonDocument(out) << '\n';
        return ExitOk;
    }
    for (const history::Change& change : changes) {
        char line[128];
        std::snprintf(line, sizeof line, "%-21s %-18s %-7s ",
                      history::IsoTimeText(change.time).c_str(), change.station.c_str(),
                      change.commit.substr(0, 7).c_str());
        std::string text = line + ByWhom(change);
        if (const std::string fields = FieldsText(change); !fields.empty()) text += ": " + fields;
        std::cout << TerminalText(text) << '\n';
    }
    return ExitOk;
}

ExitCode ShowDiff(history::History& kept, const std::string& station,
                  const std::vector<std::string>& range) {
    std::string from, to, why;
    if (range.empty()) {
        // The station's last change against what it was before it.
        const auto changes = kept.Changes(station);
        if (changes.empty()) {
            std::fprintf(stderr, "kestrelctl: the history holds nothing of %s\n", station.c_str());
            return ExitNoSuchStation;
        }
        to = changes.front().commit;
        if (changes.size() > 1) from = changes[1].commit;
    } else {
        const auto first = kept.CommitAt(range[0], why);
        const auto second = kept.CommitAt(range.size() > 1 ? range[1] : "HEAD", why);
        if (!first || !second) {
            std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
            return ExitUsage;
        }
        from = *first;
        to = *second;
    }
    // Each line escaped as station text is; the line ends kept.
    std::istringstream diff(kept.Diff(station, from, to));
    for (std::string line; std::getline(diff, line);)
        std::cout << TerminalText(line) << '\n';
    return ExitOk;
}

ExitCode WriteStatesAt(history::History& kept, const HistoryOptions& options) {
    std::string why;
    const auto commit = kept.CommitAt(options.at, why);
    if (!commit) {
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
        return ExitUsage;
    }
    json out = json::object();
    for (auto& [station, state] : kept.StatesAt(*commit)) {
        if (!options.station.empty() && station != options.station) continue;
        json entry = state;
        // apply takes the settings alone; the identity stays in the history.
        if (options.desired) {
            entry.erase("model");
            entry.erase("firmware_version");
        }
        out[station] = entry;
    }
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

} // namespace

ExitCode RunHistory(const CommonOptions& common, HistoryOptions options) {
    if (!HistoryKept()) {
        std::fprintf(stderr, "kestrelctl: no history is kept: give --history DIR or set "
                             "KESTREL_HISTORY\n");
        return ExitUsage;
    }
    const auto station = StationFileName(options.station);
    if (!station) return ExitUsage;
    options.station = *station;
    if (options.diff && options.station.empty()) {
        std::fprintf(stderr, "kestrelctl: history --diff needs a STATION\n");
        return ExitUsage;
    }
    if (options.desired && options.at.empty()) {
        std::fprintf(stderr, "kestrelctl: history --desired needs --at TIME\n");
        return ExitUsage;
    }
    std::string why;
    const auto kept = history::History::OpenToRead(HistoryFolder(), why);
    if (!kept) {
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
        return ExitFailure;
    }
    if (!options.at.empty()) return WriteStatesAt(*kept, options);
    if (options.diff) return ShowDiff(*kept, options.station, options.range);
    return ListChanges(*kept, options.station, common.json);
}

} // namespace kestrel::cli
