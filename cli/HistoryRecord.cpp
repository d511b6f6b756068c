/*
 * Builds the configuration-history entries of stations kestrelctl read or wrote and hands them on.
 * Reads go into the folder named by KESTREL_HISTORY through Record, and writes go through
 * history::RecordWrite. A read's entry is its export entry plus model and firmware version, kept
 * only when every query was answered. Scan rows and the current station both funnel into
 * RecordReadStations, which stamps them with the command and process user. StationBeforeWrite's
 * entry is later handed to RecordWrittenAsReadBack, so a write's record has both a before and an
 * after.
 */
#include "cli/HistoryRecord.h"

#include "cli/PrintedText.h"
#include "cli/Scan.h"
#include "history/AfterCommit.h"
#include "history/History.h"
#include "history/RecordClient.h"
#include "history/WriteRecord.h"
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

// Every record's failure is told in one place (history/RecordClient.h).
void Warn(const std::string& why) {
    // The zero is the commit count: a failed record made no commits.
    history::ReportRecordOutcome({history::RecordResult::Failed, 0, why});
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
    // With no history kept nothing can fail, so the stations count as recorded.
    if (!HistoryKept()) return true;
    const std::string folder = HistoryFolder();
    if (stations.empty()) {
        Publish(folder, {});
        return true;
    }
    std::string why;
    // Each failure path reports the current reason once and returns false; why is captured by
    // reference so it holds the latest one.
    const auto failed = [&] {
        Warn(why);
        return false;
    };
    // The folder is checked before History::Open, so one that fails the check is never opened.
    if (!history::FolderSafeForRoot(folder, why)) return failed();
    const auto kept = history::History::Open(folder, why);
    if (!kept) return failed();
    // Another writer is waited for a while; Ctrl-C or SIGTERM gives the
    // record up at once, and the command ends as it would have.
    kept->SetLockWait({HistoryLockWait, [] { return QuitRequested(); }});
    std::vector<history::StationRecord> records;
    for (const RecordedStation& station : stations)
        records.push_back({station.station, station.entry});
    std::vector<std::string> commits;
    // commits receives the commits made, possibly none when nothing changed; its size is the count
    // reported.
    const bool recorded = kept->Record(records, provenance, commits, why);
    if (recorded)
        history::ReportRecordOutcome(
            {history::RecordResult::Recorded, static_cast<int>(commits.size()), {}});
    else
        Warn(why);
    // Publishing follows even a failed record, with the commits list as Record left it.
    Publish(folder, commits);
    return recorded;
}

const StationIdentity& CurrentIdentity() {
    // SerialStation maps to row 0 of the identities table; any other current station is its own
    // row index.
    const int32_t row =
        StationTable.CurrentStation == SerialStation ? 0 : StationTable.CurrentStation;
    return StationTable.identities[static_cast<size_t>(row)];
}

} // namespace

std::string HistoryFolder() {
    const char* folder = std::getenv("KESTREL_HISTORY");
    // An unset variable gives "", which HistoryKept reads as no history.
    return folder ? folder : "";
}

bool HistoryKept() {
    return !HistoryFolder().empty();
}

std::string ProcessUserName() {
    return history::PersonOf(::getuid(), history::ClaimOfEnvironment());
}

bool WritesRecorded() {
    return history::WritesRecorded();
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
    // A read with any unanswered query, or whose state is not a JSON object, yields no entry at
    // all.
    if (!exported.unanswered.empty() || !exported.state.is_object()) return std::nullopt;
    return WithIdentity(identity, exported.state);
}

bool RecordScannedRows(const std::string& command, const std::vector<ScannedRow>& rows) {
    if (!HistoryKept()) return true;
    std::vector<RecordedStation> stations;
    for (const ScannedRow& row : rows) {
        // Busy rows, rows without access data and rows whose access read was partial are skipped,
        // so only whole reads are recorded.
        if (row.busy || !row.access || !row.access->Whole()) continue;
        StationAnswers answers;
        answers.config = row.config;
        answers.accessModeAnswered = true;
        answers.accessMode = *row.access->mode;
        answers.accessListAnswered = true;
        // Marked longer when the station reported more entries than the table has slots.
        answers.accessListLonger = row.access->reported > AccessTableSlots;
        answers.accessEntries = *row.access->entries;
        if (const auto entry = HistoryEntryOf(row.identity, answers))
            stations.push_back({MacText(row.identity.StationAddress()), *entry});
    }
    // An empty list still reaches Record, which then only publishes.
    return RecordReadStations(command, stations);
}

bool RecordReadStations(const std::string& command, const std::vector<RecordedStation>& stations) {
    // The provenance marks these as reads, under the command and the process user.
    return Record(stations, {history::Learnt::Read, command, ProcessUserName()});
}

namespace {

// The current station's entry, its access mode and list asked too; nullopt
// when the read was not whole.
std::optional<RecordedStation> ReadCurrentStationEntry() {
    // Without a whole configuration read nothing more is asked of the station.
    if (!ConfigReadIsWhole(CurrentConfig)) return std::nullopt;
    StationAnswers answers;
    answers.config = CurrentConfig;
    // The access list is read only when the mode query was answered; otherwise accessListAnswered
    // stays false.
    answers.accessModeAnswered = QueryAccessMode(answers.accessMode);
    if (answers.accessModeAnswered) {
        answers.accessListAnswered =
            ReadAccessList(AccessTable) && AccessListCameWhole(AccessTable);
        answers.accessListLonger = AccessTable.reported > AccessTableSlots;
        // Entries are copied even from a partial list; accessListAnswered carries whether they can
        // be relied on.
        for (int i = 0; i < AccessTable.count; ++i)
            answers.accessEntries.push_back(AccessTable.Entry(i));
    }
    const StationIdentity& identity = CurrentIdentity();
    const auto entry = HistoryEntryOf(identity, answers);
    if (!entry) return std::nullopt;
    return RecordedStation{MacText(identity.StationAddress()), *entry};
}

// A write of the current station whose record holds only what it wrote,
// over the history's last record of the station.
void RecordWrittenOverLast(const std::string& command, const json& written,
                           const std::string& note) {
    // With nowhere for a write's record to go, nothing is built.
    if (!WritesRecorded()) return;
    history::WriteRecord record;
    record.command = command;
    record.station = MacText(CurrentIdentity().StationAddress());
    record.after = written;
    // With patch set, after is laid over the station's last record, so after holds only the
    // changed fields, such as firmware_version alone after an upgrade.
    record.patch = true;
    record.note = note;
    history::RecordWrite(record);
}

} // namespace

std::optional<RecordedStation> RecordCurrentStationRead(const std::string& command) {
    // With no history kept the station is not read at all, so even a whole read returns nullopt.
    if (!HistoryKept()) return std::nullopt;
    const auto station = ReadCurrentStationEntry();
    if (station) RecordReadStations(command, {*station});
    return station;
}

std::optional<RecordedStation> StationBeforeWrite(const std::string& command) {
    // Unlike RecordCurrentStationRead, the read happens whenever writes are recorded somewhere; it
    // is stored as a read only when a history folder is kept.
    if (!WritesRecorded()) return std::nullopt;
    const auto station = ReadCurrentStationEntry();
    if (station && HistoryKept()) RecordReadStations(command, {*station});
    return station;
}

void RecordUpgradedCurrentStation(const std::string& version) {
    // An empty version is unknown, so no record is written.
    if (version.empty()) return;
    RecordWrittenOverLast("upgrade", {{"firmware_version", version}}, "");
}

void RecordPasswordChanged() {
    // An empty object: no configuration field changes, and only the note tells of the change.
    RecordWrittenOverLast("passwd", json::object(), "password changed");
}

void RecordWrittenAsReadBack(const std::string& command,
                             const std::optional<RecordedStation>& before, const json& readBack) {
    // Without a before entry or an object read back, there is no after to compute.
    if (!before || !readBack.is_object()) return;
    history::WriteRecord record;
    record.command = command;
    record.station = before->station;
    record.before = before->entry;
    // after is the before entry with the read back merged in through history::MergeWritten.
    record.after = ConfigurationAfterWrite(before->entry, readBack);
    history::RecordWrite(record);
}

json ConfigurationAfterWrite(const json& before, const json& asked) {
    return history::MergeWritten(before, asked);
}

} // namespace kestrel::cli
