// How far a station is from its desired state: what apply would change, from
// what the station's read gave. apply sends it, apply --check prints it, and
// the metrics report the fields it names as drift: one rule for all three.
#pragma once

#include "fleet/DesiredState.h"
#include "station/AccessControl.h"
#include "station/Information.h"
#include "station/StationRecords.h"

#include <string>
#include <vector>

namespace kestrel::fleet {

// The station's access list as its read gave it.
struct AccessState {
    AccessMode mode = AccessMode::Exclude;
    std::vector<std::string> entries; // as the station lists them
};

// What the station reports of its firmware: its version as show prints it
// and its model (UTF-8), to which a model's version in the file applies.
struct FirmwareState {
    std::string version;
    std::string model;
};

struct Drift {
    ConfigChange change;        // type, ESSID and channel as the write sends them
    bool configChanges = false; // type, ESSID or channel differ
    bool modeChanges = false;
    std::vector<std::string> adds, deletes; // access-list entries
    // What differs, as apply prints it ("channel 6 -> 11", "access add ...").
    std::vector<std::string> changes;
    // The station runs another firmware version than the desired state's.
    bool firmwareChanges = false;
    // The desired state's fields that differ: "type", "essid", "channel",
    // "access.mode", "access.list", "firmware_version".
    std::vector<std::string> fields;
    // The desired state names the access list and no access state was given:
    // its fields are not compared.
    bool accessUnread = false;
};

// current must be a whole read. access may be null when the desired state
// names no access setting, or when the access list was not read; firmware
// null leaves the firmware version uncompared.
Drift DriftOf(const Desired& desired, const StationConfig& current, const AccessState* access,
              const FirmwareState* firmware = nullptr);

// The desired state's fields, in the order DriftOf compares them: those of
// desired alone (firmware_version also when the station's model has one).
std::vector<std::string> DesiredFields(const Desired& desired, const std::string& model = "");

} // namespace kestrel::fleet
