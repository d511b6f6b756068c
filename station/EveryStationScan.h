// kestrelctl's scan: every station that answers, with no table to fit. Each
// adapter's worker finds every station that answers its discovery
// (DiscoverEveryStation) and, when configurations are read, then reads them
// all at once, each station in a thread and a conversation of its own over
// the adapter's one channel (DiscoverAndReadEveryStationOnAdapter), so that
// the pauses and reads of an adapter's stations overlap in one process with
// one raw-frame helper. Rows come
// out as a scan of one adapter after another would give them: the serial
// station, then each adapter's stations in answer order.
#pragma once

#include "station/Discovery.h"
#include "station/ScanEngine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel {

// The station jobs of kestrelctl (one worker each) that run at once at most.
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
// of the station table. A station whose read did not come (its adapter's
// worker failed) is listed with its configuration unread, and the worker's
// fault goes to its adapter's outcome. A quit request ends it at once with every worker stopped.
EveryStationScan ScanEveryStation(bool withSerial, bool readConfigs);

} // namespace kestrel
