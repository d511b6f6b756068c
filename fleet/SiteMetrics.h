// The result of one scan of the site as metric families: one more way of
// printing what `scan` lists, beside its table and its JSON, with the drift
// from a desired state as `apply --check` computes it (fleet/Drift.h), the
// stations remembered from earlier runs reported down, and those the
// desired state names and no run found reported down too. A station is
// known by its address wherever it answers: one up series per address.
#pragma once

#include "fleet/DesiredState.h"
#include "fleet/MetricsMemory.h"
#include "fleet/MetricsText.h"
#include "station/ScannedRow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::fleet {

struct SiteMetricsInput {
    const SiteScan* scan = nullptr;
    // The desired state, when a file was given and read.
    const std::vector<Desired>* desired = nullptr;
    // Per adapter (AdapterList order): it had a link when the scan was over.
    // A channel that then did not bind failed without a message.
    std::vector<bool> carrier;
    // Earlier runs' stations, still remembered: each address once.
    std::vector<RememberedStation> remembered;
    double durationSeconds = 0;
    double endTime = 0;     // seconds since the epoch
    bool runFailed = false; // e.g. the desired-state file could not be read
};

struct SiteMetrics {
    std::vector<MetricFamily> families;
    // The stations that answered now, one per address, with their facts
    // (those of this run, the rest remembered).
    std::vector<RememberedStation> seenNow;
    // The station and adapter labels of every kestrel_station_up series, in
    // order: where series of other sources about the same stations go.
    std::vector<MetricLabels> stations;
    bool success = false; // every adapter opened or passed over, input read
};

// The station (by address) and the adapter (as labelled) a row is reported
// under, with the facts this row read.
RememberedStation StationKeyOf(const ScannedRow& row);

// Why an adapter's search failed (a channel that would not open, one that
// would not bind though the adapter has a link, a worker that had to be
// stopped); nullopt when it opened or had no link.
std::optional<std::string> AdapterFailure(const AdapterOutcome& outcome, bool carrier);

SiteMetrics MetricsOfSite(const SiteMetricsInput& input);

} // namespace kestrel::fleet
