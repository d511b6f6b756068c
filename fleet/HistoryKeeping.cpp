/*
 * Picks the found stations that a metrics run records in the configuration history, and reports
 * that record as two gauges. The gauges are named through NewGauge, so both names must stay on the
 * list in fleet/MetricFamilies.cpp.
 */
#include "fleet/HistoryKeeping.h"

#include "fleet/MetricFamilies.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace kestrel::fleet {

std::set<std::string> StationsWorthKeeping(const HistoryKeepingInput& input) {
    std::unordered_set<std::string> remembered;
    std::set<std::string> adapters;
    for (const RememberedStation& station : input.earlier) {
        remembered.insert(station.station);
        adapters.insert(station.adapter);
    }
    for (const RememberedStation& station : input.found)
        adapters.insert(station.adapter);
    // The history's room for stations: as many per adapter as the memory
    // keeps, of every adapter the runs know (the serial station's "" too).
    const size_t room = MostRememberedPerAdapter * std::max<size_t>(1, adapters.size());
    // files counts every address the history will hold: each held one from the start (held ones
    // not found this run too), plus each one added below. It is what room bounds.
    size_t files = input.held.size();
    std::map<std::string, size_t> addedOn;
    std::set<std::string> keep;
    for (const RememberedStation& station : input.found) {
        const std::string& address = station.station;
        // Recorded already, or named by the operator: always kept.
        if (input.held.count(address)) {
            keep.insert(address);
            continue;
        }
        if (input.desired.count(address)) {
            // A desired address is kept even when room is full, and counted only when it is first
            // inserted.
            if (keep.insert(address).second) ++files;
            continue;
        }
        if (!remembered.count(address) || keep.count(address)) continue;
        // With two adapters known, room is twice MostRememberedPerAdapter. Once held and added
        // files reach it, or this adapter has had MostRememberedPerAdapter new ones this run, a
        // remembered station is not recorded this run.
        if (files >= room || addedOn[station.adapter] >= MostRememberedPerAdapter) continue;
        keep.insert(address);
        ++files;
        ++addedOn[station.adapter];
    }
    return keep;
}

std::vector<MetricFamily> HistoryRecordFamilies(bool recorded, int64_t lastRecorded) {
    MetricFamily success =
        NewGauge("kestrel_history_record_success",
                 "1 when the last metrics run recorded the stations it read in the "
                 "configuration history (or had none to record); 0 when the record could not "
                 "be written (the run's warning says why).");
    success.samples.push_back({{}, recorded ? 1.0 : 0.0});
    MetricFamily last = NewGauge("kestrel_history_last_record_timestamp_seconds",
                                 "When a metrics run last recorded its stations in the "
                                 "configuration history, in seconds since the epoch.");
    // With no sample, ExpositionText leaves the family out, so no record time appears when none is
    // known.
    if (lastRecorded > 0) last.samples.push_back({{}, static_cast<double>(lastRecorded)});
    return {std::move(success), std::move(last)};
}

} // namespace kestrel::fleet
