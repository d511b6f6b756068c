// Which of the stations a metrics run found it records in the configuration
// history. A station is worth keeping once it is more than a passing
// address: the desired-state file names it, the history holds it already,
// or an earlier run remembers it (it answered before, fleet/MetricsMemory.h).
// A host on the segment that answers under a new address every run is so
// never recorded; and however many addresses answer twice, a new station is
// added only while the history holds fewer than MostRememberedPerAdapter
// stations per adapter the runs know, as many as the memory keeps.
#pragma once

#include "fleet/MetricsMemory.h"
#include "fleet/MetricsText.h"

#include <set>
#include <string>
#include <vector>

namespace kestrel::fleet {

struct HistoryKeepingInput {
    // This run's stations (address and adapter), each address once.
    std::vector<RememberedStation> found;
    // The stations earlier runs remember.
    std::vector<RememberedStation> earlier;
    std::set<std::string> desired; // addresses the desired-state file names
    std::set<std::string> held;    // addresses the history holds a file of
};

// The addresses of found to record, in no particular order.
std::set<std::string> StationsWorthKeeping(const HistoryKeepingInput& input);

// The run's record in the history as metrics: whether it was written, and
// when a run last wrote one (left out when never known).
std::vector<MetricFamily> HistoryRecordFamilies(bool recorded, int64_t lastRecorded);

} // namespace kestrel::fleet
