// What kestrelctl records in the configuration history (history/History.h):
// each station it read whole, and each station it wrote, as the command that
// did it and the person who asked. Reads are recorded when KESTREL_HISTORY
// names a folder (main sets it from --history, so the workers of a command
// record into the same one); writes are recorded there too, or else handed
// to the site's recorder when it is installed. A history that cannot be
// written is a warning: the station command's own result stands.
#pragma once

#include "cli/ExportEntry.h"
#include "station/ScannedRow.h"
#include "station/StationRecords.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

// The site's history on a site PC: the metrics service's.
inline constexpr const char* SiteHistoryFolder = "/var/lib/kestrel-metrics/history";

// The folder of KESTREL_HISTORY; "" when none is kept.
std::string HistoryFolder();
bool HistoryKept();

// How long a record waits for another writer of the history.
inline constexpr std::chrono::milliseconds HistoryLockWait{10000};

// The person the process records: its user's login, or as root the sudo
// user or Ansible controller it was started for.
std::string ProcessUserName();

// Whether a write's record goes anywhere: straight into KESTREL_HISTORY,
// or to the site's recorder (history/RecordClient.h).
bool WritesRecorded();

// The file a station's read records: its export entry plus its model and
// firmware version; nullopt when the read was not whole.
std::optional<nlohmann::json> HistoryEntryOf(const StationIdentity& identity,
                                             const StationAnswers& answers);

// An export entry with the station's model and firmware version.
nlohmann::json WithIdentity(const StationIdentity& identity, nlohmann::json state);

struct RecordedStation {
    std::string station; // "02-00-00-0C-00-01"
    nlohmann::json entry;
};

// Records what command read (first seen, or changed outside Kestrel when
// it differs from the history) or wrote; a warning on standard error when
// the history cannot be written. The reads' record: false when it was not
// written (true when there was nothing to record or no history is kept).
bool RecordReadStations(const std::string& command, const std::vector<RecordedStation>& stations);

// Records the rows of a scan that were read whole (their access lists
// too: a scan reads them when a history is kept); false as
// RecordReadStations.
bool RecordScannedRows(const std::string& command, const std::vector<ScannedRow>& rows);

// The current station (its link open, its configuration just read): its
// access mode and list asked too, and recorded as read. Its entry, for the
// write that may follow; nullopt when no history is kept or the read was
// not whole.
std::optional<RecordedStation> RecordCurrentStationRead(const std::string& command);

// Before a write of the current station: its entry (access mode and list
// asked too) for the write's record, recorded as read when a history is kept
// here; nullopt when the write's record goes nowhere or the read was not
// whole.
std::optional<RecordedStation> StationBeforeWrite(const std::string& command);

// After an upgrade of the current station: its recorded entry with the
// firmware version read after it, recorded as written, so that the next read
// does not take the new version for a change made outside Kestrel. Nothing
// when the history holds no entry of the station or the version is unknown.
void RecordUpgradedCurrentStation(const std::string& version);

// After a password change the station took: that the password changed
// (never the password), over the station's last record.
void RecordPasswordChanged();

// After a write and its read back: the station's entry before it with the
// configuration the station holds now, recorded as written by command,
// straight or through the recorder. Nothing when no record is kept or the
// read back broke off (readBack null): the next whole read then says what
// the station holds.
void RecordWrittenAsReadBack(const std::string& command,
                             const std::optional<RecordedStation>& before,
                             const nlohmann::json& readBack);

// The station's entry after a write that asked the settings (in the form of
// an apply file's station) of the entry before it.
nlohmann::json ConfigurationAfterWrite(const nlohmann::json& before, const nlohmann::json& asked);

} // namespace kestrel::cli
