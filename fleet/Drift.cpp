/*
 * Compares a Desired with what a station's read gave and builds a Drift, which apply sends,
 * --check prints and the metrics count. DriftOf fills the ConfigChange with every config value,
 * taking the current value wherever the desired state names none. For each difference it adds a
 * line to changes and a name to fields. The order is type, ESSID, channel, then the access mode,
 * deletes and adds, with the firmware line put in front of them all. DesiredFields lists what the
 * desired state names, whether or not it differs.
 */
#include "fleet/Drift.h"

#include "fleet/FirmwareVersion.h"

#include "station/Latin1Utf8.h"

#include <algorithm>

namespace kestrel::fleet {

namespace {

bool Listed(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// Keeps each field name once, in the order first found.
void AddField(Drift& drift, const char* field) {
    if (!Listed(drift.fields, field)) drift.fields.push_back(field);
}

// Wanted entries are compared with the station's as exact texts. A station list [A, B] against a
// wanted list [B, C] gives "access del A" and then "access add C". The mode counts only when it is
// named and differs.
void CompareAccess(const DesiredAccess& desired, const AccessState& access, Drift& drift) {
    drift.modeChanges = desired.mode && *desired.mode != access.mode;
    if (drift.modeChanges) {
        drift.changes.push_back(std::string("access mode -> ") +
                                (*desired.mode == AccessMode::Include ? "include" : "exclude"));
        AddField(drift, "access.mode");
    }
    if (desired.entries) {
        const auto& wanted = *desired.entries;
        for (const std::string& entry : access.entries)
            if (!Listed(wanted, entry)) drift.deletes.push_back(entry);
        for (const std::string& entry : wanted)
            if (!Listed(access.entries, entry) && !Listed(drift.adds, entry))
                drift.adds.push_back(entry);
    }
    for (const auto& entry : drift.deletes)
        drift.changes.push_back("access del " + entry);
    for (const auto& entry : drift.adds)
        drift.changes.push_back("access add " + entry);
    if (!drift.adds.empty() || !drift.deletes.empty()) AddField(drift, "access.list");
}

} // namespace

Drift DriftOf(const Desired& desired, const StationConfig& current, const AccessState* access,
              const FirmwareState* firmware) {
    Drift drift;
    ConfigChange& change = drift.change;
    // The write sends type, ESSID and channel together, so a field the desired state leaves out
    // keeps the station's current value.
    change.networkType = desired.type.value_or(current.networkType);
    change.essid = desired.essid.value_or(TextOf(current.essid));
    const int32_t channel = desired.channel.value_or(current.channel);
    // The channel is sent as a position in the plan of the station's current domain.
    change.channelPosition = ChannelPosition(current.domain, channel);
    if (change.networkType != current.networkType) {
        drift.changes.push_back("type " + NetworkTypeName(current.networkType) + " -> " +
                                NetworkTypeName(change.networkType));
        AddField(drift, "type");
    }
    if (change.essid != TextOf(current.essid)) {
        drift.changes.push_back("essid " + Utf8FromLatin1(TextOf(current.essid)) + " -> " +
                                Utf8FromLatin1(change.essid));
        AddField(drift, "essid");
    }
    if (channel != current.channel) {
        drift.changes.push_back("channel " + std::to_string(current.channel) + " -> " +
                                std::to_string(channel));
        AddField(drift, "channel");
    }
    // Set before the access and firmware lines are added, so it reflects type, ESSID and channel
    // alone.
    drift.configChanges = !drift.changes.empty();
    const bool namesAccess = desired.access.mode || desired.access.entries;
    if (namesAccess && access)
        CompareAccess(desired.access, *access, drift);
    else if (namesAccess)
        drift.accessUnread = true;
    // A version given as "2.3" and a station running "2.3.0" match, so this gives no drift.
    const auto wanted = firmware ? WantedFirmware(desired, firmware->model) : std::nullopt;
    if (wanted && !VersionsMatch(*wanted, firmware->version)) {
        drift.firmwareChanges = true;
        // The upgrade comes first: apply brings the firmware, then the rest.
        drift.changes.insert(drift.changes.begin(),
                             "firmware_version " + firmware->version + " -> " + *wanted);
        AddField(drift, "firmware_version");
    }
    return drift;
}

std::vector<std::string> DesiredFields(const Desired& desired, const std::string& model) {
    std::vector<std::string> fields;
    if (desired.type) fields.push_back("type");
    if (desired.essid) fields.push_back("essid");
    if (desired.channel) fields.push_back("channel");
    if (desired.access.mode) fields.push_back("access.mode");
    if (desired.access.entries) fields.push_back("access.list");
    if (WantedFirmware(desired, model)) fields.push_back("firmware_version");
    return fields;
}

} // namespace kestrel::fleet
