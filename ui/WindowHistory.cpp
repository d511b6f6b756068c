/*
 * Records the window's writes in the configuration history: each public call turns what it wrote
 * into JSON and hands it to RecordWindowWrite. That helper does nothing while history recording is
 * off or no station name can be found, and otherwise files a write record naming this front end,
 * the command and the station's address.
 */
#include "ui/WindowHistory.h"

#include "history/RecordClient.h"
#include "station/AddressText.h"
#include "station/Information.h"
#include "station/SharedState.h"
#include "station/StationTable.h"
#include "station/WrittenFields.h"

namespace kestrel {

namespace {

std::string CurrentStationName() {
    // When the current station is SerialStation, row 0's address names it.
    const int32_t row =
        StationTable.CurrentStation == SerialStation ? 0 : StationTable.CurrentStation;
    // An out-of-range row gives an empty name, which drops the record below.
    if (row < 0 || row >= StationTableRows) return {};
    return MacText(StationTable.identities[static_cast<size_t>(row)].StationAddress());
}

void RecordWindowWrite(const char* command, const nlohmann::json& written, bool readBack,
                       const char* note = "") {
    // Checked first, so nothing is built when writes are not recorded.
    if (!history::WritesRecorded()) return;
    history::WriteRecord record;
    record.frontEnd = "kestrel";
    record.command = command;
    record.station = CurrentStationName();
    if (record.station.empty()) return;
    record.after = written;
    record.patch = true;
    record.readBack = readBack;
    record.note = note;
    history::RecordWrite(record);
}

} // namespace

void RecordWindowModify(const StationConfig& written) {
    RecordWindowWrite("Modify", WrittenConfigFields(written), false);
}

void RecordWindowAccessEdit(AccessMode mode, const TAccessTable& table) {
    RecordWindowWrite("access-control", WrittenAccessFields(mode, table), false);
}

void RecordWindowPasswordChange() {
    // An empty object: only the note says the password changed.
    RecordWindowWrite("password", nlohmann::json::object(), false, "password changed");
}

void RecordWindowUpgrade(const FirmwareInfo& after) {
    // A re-read that went unanswered leaves no version to record.
    if (TextOf(after.version).empty()) return;
    // The only record marked read back, since the version came from the station after the upgrade.
    RecordWindowWrite("upgrade", {{"firmware_version", FormatVersionText(after)}}, true);
}

} // namespace kestrel
