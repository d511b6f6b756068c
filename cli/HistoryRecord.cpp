#include "cli/HistoryRecord.h"

#include "cli/PrintedText.h"
#include "cli/Scan.h"
#include "history/AfterCommit.h"
#include "history/History.h"
#include "platform/Wait.h"
#include "station/AccessControl.h"
#include "station/ConfigRead.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kestrel::cli {

using nlohmann::json;

namespace {

// Run as root, the history is written only where no other user can change
// the path under it: the folder and its parent owned by root and writable by
// no one else, and neither a symbolic link.
bool SafeForRoot(const std::string& folder, std::string& why) {
    if (::geteuid() != 0) return true;
    std::string parent = folder;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    for (const std::string& path : {parent, folder, folder + "/.git"}) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue; // made by this run, as root
        if (S_ISLNK(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = path + " can be changed by another user than root; run the command as the "
                         "history's owner, or keep root's history in a folder of root's own";
            return false;
        }
    }
    return true;
}

void Warn(const std::string& why) {
    std::fprintf(stderr, "kestrelctl: warning: the history was not written: %s\n",
                 TerminalText(why).c_str());
}

// The owner publishes after its commits, and after a run that committed
// nothing (no station read whole, nothing changed) while an earlier push
// failed; after the history's own lock, so that a slow push holds up no
// other writer.
void Publish(const std::string& folder, const std::vector<std::string>& commits) {
    for (const std::string& warning :
         history::PublishCommits(folder, commits, history::PublishSettingsFromEnvironment()))
        std::fprintf(stderr, "kestrelctl: warning: %s\n", TerminalText(warning).c_str());
}

// False, with a warning, when the stations could not be recorded.
bool Record(const std::vector<RecordedStation>& stations, const history::Provenance& provenance) {
    if (!HistoryKept()) return true;
    const std::string folder = HistoryFolder();
    if (stations.empty()) {
        Publish(folder, {});
        return true;
    }
    std::string why;
    const auto failed = [&] {
        Warn(why);
        return false;
    };
    if (!SafeForRoot(folder, why)) return failed();
    const auto kept = history::History::Open(folder, why);
    if (!kept) return failed();
    // Another writer is waited for a while; Ctrl-C or SIGTERM gives the
    // record up at once, and the command ends as it would have.
    kept->SetLockWait({HistoryLockWait, [] { return QuitRequested(); }});
    std::vector<history::StationRecord> records;
    for (const RecordedStation& station : stations)
        records.push_back({station.station, station.entry});
    std::vector<std::string> commits;
    const bool recorded = kept->Record(records, provenance, commits, why);
    if (!recorded) Warn(why);
    Publish(folder, commits);
    return recorded;
}

const StationIdentity& CurrentIdentity() {
    const int32_t row =
        StationTable.CurrentStation == SerialStation ? 0 : StationTable.CurrentStation;
    return StationTable.identities[static_cast<size_t>(row)];
}

} // namespace

std::string HistoryFolder() {
    const char* folder = std::getenv("KESTREL_HISTORY");
    return folder ? folder : "";
}

bool HistoryKept() {
    return !HistoryFolder().empty();
}

std::string ProcessUserName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return entry->pw_name;
    return "uid " + std::to_string(::getuid());
}

json WithIdentity(const StationIdentity& identity, json state) {
    FirmwareInfo info{};
    FillFirmwareInfo(info, identity);
    state["model"] = Utf8FromLatin1(identity.Model());
    state["firmware_version"] = FormatVersionText(info);
    return state;
}

std::optional<json> HistoryEntryOf(const StationIdentity& identity, const StationAnswers& answers) {
    const ExportedEntry exported = ExportEntryOf(answers);
    if (!exported.unanswered.empty() || !exported.state.is_object()) return std::nullopt;
    return WithIdentity(identity, exported.state);
}

bool RecordScannedRows(const std::string& command, const std::vector<ScannedRow>& rows) {
    if (!HistoryKept()) return true;
    std::vector<RecordedStation> stations;
    for (const ScannedRow& row : rows) {
        if (row.busy || !row.access || !row.access->Whole()) continue;
        StationAnswers answers;
        answers.config = row.config;
        answers.accessModeAnswered = true;
        answers.accessMode = *row.access->mode;
        answers.accessListAnswered = true;
        answers.accessListLonger = row.access->reported > AccessTableSlots;
        answers.accessEntries = *row.access->entries;
        if (const auto entry = HistoryEntryOf(row.identity, answers))
            stations.push_back({MacText(row.identity.StationAddress()), *entry});
    }
    return RecordReadStations(command, stations);
}

bool RecordReadStations(const std::string& command, const std::vector<RecordedStation>& stations) {
    return Record(stations, {history::Learnt::Read, command, ProcessUserName()});
}

void RecordWrittenStation(const std::string& command, const RecordedStation& station) {
    Record({station}, {history::Learnt::Written, command, ProcessUserName()});
}

std::optional<RecordedStation> RecordCurrentStationRead(const std::string& command) {
    if (!HistoryKept() || !ConfigReadIsWhole(CurrentConfig)) return std::nullopt;
    StationAnswers answers;
    answers.config = CurrentConfig;
    answers.accessModeAnswered = QueryAccessMode(answers.accessMode);
    if (answers.accessModeAnswered) {
        answers.accessListAnswered =
            ReadAccessList(AccessTable) && AccessListCameWhole(AccessTable);
        answers.accessListLonger = AccessTable.reported > AccessTableSlots;
        for (int i = 0; i < AccessTable.count; ++i)
            answers.accessEntries.push_back(AccessTable.Entry(i));
    }
    const StationIdentity& identity = CurrentIdentity();
    const auto entry = HistoryEntryOf(identity, answers);
    if (!entry) return std::nullopt;
    RecordedStation station{MacText(identity.StationAddress()), *entry};
    RecordReadStations(command, {station});
    return station;
}

void RecordUpgradedCurrentStation(const std::string& version) {
    if (!HistoryKept() || version.empty()) return;
    const std::string station = MacText(CurrentIdentity().StationAddress());
    std::string why;
    std::optional<json> before;
    if (const auto kept = history::History::OpenToRead(HistoryFolder(), why))
        before = kept->StateNow(station);
    if (!before) return;
    RecordWrittenStation(
        "upgrade", {station, ConfigurationAfterWrite(*before, {{"firmware_version", version}})});
}

void RecordWrittenAsReadBack(const std::string& command,
                             const std::optional<RecordedStation>& before, const json& readBack) {
    if (!before || !readBack.is_object()) return;
    RecordWrittenStation(command,
                         {before->station, ConfigurationAfterWrite(before->entry, readBack)});
}

json ConfigurationAfterWrite(const json& before, const json& asked) {
    json after = before;
    for (auto it = asked.begin(); it != asked.end(); ++it) {
        if (it.key() == "access" && it.value().is_object() && after.contains("access") &&
            after["access"].is_object()) {
            for (auto part = it.value().begin(); part != it.value().end(); ++part)
                after["access"][part.key()] = part.value();
        } else {
            after[it.key()] = it.value();
        }
    }
    return after;
}

} // namespace kestrel::cli
