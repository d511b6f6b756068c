// What a scan of the site found: one row per station that answered, with
// what it read of it, and how each adapter's search ended. kestrelctl prints
// it as a table or JSON; the fleet's metrics report it.
#pragma once

#include "platform/StationList.h"
#include "station/Discovery.h"
#include "station/ScanEngine.h"
#include "station/StationRecords.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// One row of a finished scan, with what the JSON form prints.
struct ScannedRow {
    StationRow columns;
    StationIdentity identity;
    StationConfig config;
    int linkIndex = -1;
    std::string adapter;                  // "" for the serial station
    bool busy = false;                    // another program held it past the wait: left unread
    std::optional<AccessListRead> access; // read only when ReadsAccessLists was set
};

// The rows of a scan with how each adapter's search ended (one outcome per
// adapter, in AdapterList order).
struct SiteScan {
    std::vector<ScannedRow> rows;
    std::vector<AdapterOutcome> adapters;
};

} // namespace kestrel
