// What export writes for one station, from what the station answered: only
// what apply takes back, so that applying the backup changes nothing. A
// station whose read left a query unanswered gets no entry; a value apply
// cannot send back is left out of the entry and named.
#pragma once

#include "station/AccessControl.h"
#include "station/StationRecords.h"
#include "station/WrittenFields.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::cli {

using kestrel::TypeWordOf;

// What one station's read gave.
struct StationAnswers {
    StationConfig config{};          // answeredQueries says how far the read got
    bool accessModeAnswered = false; // "ATsa"
    AccessMode accessMode = AccessMode::Exclude;
    bool accessListAnswered = false;        // "ATsn" and the whole "ATs" reply
    bool accessListLonger = false;          // more addresses than the table keeps
    std::vector<std::string> accessEntries; // as the station lists them
    // The firmware version the station reports, as show prints it; "" when
    // not known (then the entry names none).
    std::string firmwareVersion;
};

struct LeftOutField {
    std::string field; // "type", "essid", "channel", "access.list", "firmware_version"
    std::string reason;
};

struct ExportedEntry {
    // The queries left unanswered; when any, the station is not written.
    std::vector<std::string> unanswered;
    nlohmann::json state; // the station's entry, as apply reads it
    std::vector<LeftOutField> leftOut;
};

// Reads the current station over its open link: the configuration, then
// (only after a whole read) the access mode, then the list. The firmware
// version is the one the station's identity reports.
StationAnswers ReadStationAnswers();

// The firmware version an identity reports, as show prints it.
std::string FirmwareVersionOf(const StationIdentity& identity);

ExportedEntry ExportEntryOf(const StationAnswers& answers);

} // namespace kestrel::cli
