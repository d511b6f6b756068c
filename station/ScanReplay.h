// The ordered replay of the adapter workers' rows and message boxes.
#pragma once

#include "station/ScanEngine.h"
#include "station/WorkerPool.h"

namespace kestrel {

// The search of SearchStations, with or without the serial station first.
std::vector<AdapterOutcome> SearchAdapters(StationListSink& list, SearchDepth depth,
                                           bool withSerial);

// The request of an adapter's worker, with the capture file of the scan.
WorkerRequest AdapterRequest(const std::string& mode, const std::string& adapter,
                             const std::vector<MacAddress>& addresses = {});

// Shows a worker's message box as its adapter's, and keeps it in outcome.
void ShowReplayed(const ShownMessage& message, size_t adapter, AdapterOutcome& outcome);

// Bounds of the adapter workers: a scan's worker may wait out a station's
// configuration read, a lookup's far less.
inline constexpr WorkerBounds ScanWorkerBounds{10000, 120000};
inline constexpr WorkerBounds LookupWorkerBounds{10000, 60000};

} // namespace kestrel
