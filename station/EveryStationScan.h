// kestrelctl's scan: every station that answers, with no table to fit. Each
// adapter's worker finds every station that answers its discovery
// (DiscoverEveryStation); each station found is then read by a worker of its
// own, started as soon as its adapter's discovery is over, so that the reads
// of an adapter's stations and their pauses overlap (the link layer is
// process-wide: one process per conversation keeps them apart). Rows come
// out as a scan of one adapter after another would give them: the serial
// station, then each adapter's stations in answer order.
#pragma once

#include "station/Discovery.h"
#include "station/ScanEngine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel {

// The reads of one adapter's stations that run at once at most.
inline constexpr size_t StationReadsAtOnce = 64;

struct ScannedStation {
    FoundStation station;
    int32_t link = -1; // SerialLink, or a position in AdapterList
};

struct EveryStationScan {
    std::vector<ScannedStation> stations;
    std::vector<AdapterOutcome> adapters; // one per adapter, in AdapterList order
};

// Without readConfigs, every station is listed from its discovery answer
// alone, its configuration unread. The serial station (when withSerial and
// reachable) comes first, read in the calling process, and stays in row 0
// of the station table. A station whose read worker failed is listed with
// its configuration unread, and the worker's fault goes to its adapter's
// outcome. A quit request ends it at once with every worker stopped.
EveryStationScan ScanEveryStation(bool withSerial, bool readConfigs);

} // namespace kestrel
