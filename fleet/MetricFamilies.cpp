/*
 * Holds the fixed list of metric families kestrelctl may write, each with its series scope, series
 * count per scope, time flag and label names, and answers lookups against it. Both sides go
 * through FindKnownFamily: NewGauge refuses to create a family not listed, and the publishing
 * checker refuses lines naming one. A family added to the writer must therefore be added here too.
 */
#include "fleet/MetricFamilies.h"

#include "fleet/MetricsMemory.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace kestrel::fleet {

namespace {

constexpr std::string_view Station = "station", Adapter = "adapter";

// The stations' facts, as kestrel_station_info's labels name them.
constexpr KnownFamily InfoFamily() {
    // The label array has 12 slots: station and adapter take 0 and 1, the nine fact names take 2
    // to 10, and slot 11 stays empty.
    KnownFamily info{"kestrel_station_info", SeriesPer::Station, 1, false, {Station, Adapter}};
    for (size_t k = 0; k < StationFactCount; ++k)
        info.labels[2 + k] = StationFactNames[k];
    return info;
}

// The queries of a read (5 of the configuration, 2 of the access list), the
// access list's modes (include, exclude), the fields a desired state names
// (type, essid, channel, access.mode, access.list and those to come: at most
// 8).
constexpr size_t Queries = 7, Modes = 2, DriftFields = 8;

// Entries that leave fields out get KnownFamily's defaults: one series each, not a time, and no
// labels, as the Run families here have.
constexpr KnownFamily Families[] = {
    {"kestrel_scan_success", SeriesPer::Run},
    {"kestrel_scan_duration_seconds", SeriesPer::Run},
    {"kestrel_scan_end_timestamp_seconds", SeriesPer::Run, 1, true},
    {"kestrel_adapter_opened", SeriesPer::Adapter, 1, false, {Adapter}},
    {"kestrel_adapter_link_up", SeriesPer::Adapter, 1, false, {Adapter}},
    {"kestrel_adapter_open_failed", SeriesPer::Adapter, 1, false, {Adapter}},
    {"kestrel_adapter_open_failure_info", SeriesPer::Adapter, 1, false, {Adapter, "reason"}},
    {"kestrel_adapter_stations", SeriesPer::Adapter, 1, false, {Adapter}},
    {"kestrel_station_up", SeriesPer::Station, 1, false, {Station, Adapter}},
    {"kestrel_station_busy", SeriesPer::Station, 1, false, {Station, Adapter}},
    {"kestrel_station_read_whole", SeriesPer::Station, 1, false, {Station, Adapter}},
    {"kestrel_station_query_answered",
     SeriesPer::Station,
     Queries,
     false,
     {Station, Adapter, "query"}},
    {"kestrel_station_access_list_mode",
     SeriesPer::Station,
     Modes,
     false,
     {Station, Adapter, "mode"}},
    {"kestrel_station_access_list_entries", SeriesPer::Station, 1, false, {Station, Adapter}},
    InfoFamily(),
    {"kestrel_station_last_seen_timestamp_seconds",
     SeriesPer::Station,
     1,
     true,
     {Station, Adapter}},
    {"kestrel_station_expected", SeriesPer::Station, 1, false, {Station}},
    {"kestrel_station_in_desired_state", SeriesPer::Station, 1, false, {Station}},
    {"kestrel_station_drift", SeriesPer::Station, DriftFields, false, {Station, "field"}},
    {"kestrel_station_last_change_timestamp_seconds",
     SeriesPer::Station,
     1,
     true,
     {Station, Adapter}},
    {"kestrel_station_last_change_outside", SeriesPer::Station, 1, false, {Station, Adapter}},
    // The configuration history's record, push and announce.
    {"kestrel_history_record_success", SeriesPer::Run},
    {"kestrel_history_last_record_timestamp_seconds", SeriesPer::Run, 1, true},
    {"kestrel_history_push_success", SeriesPer::Run},
    {"kestrel_history_last_push_success_timestamp_seconds", SeriesPer::Run, 1, true},
    {"kestrel_history_announce_success", SeriesPer::Run},
};

} // namespace

bool KnownFamily::HasLabel(std::string_view label) const {
    // Empty names fill a family's unused label slots. An empty label, such as TakeName yields for
    // a line like {=, must therefore not match them.
    return !label.empty() && std::find(labels.begin(), labels.end(), label) != labels.end();
}

const KnownFamily* FindKnownFamily(std::string_view name) {
    // A linear search over the static array. The pointer returned stays valid for the program's
    // life, which lets callers keep the family's name as a string_view.
    const auto found = std::find_if(std::begin(Families), std::end(Families),
                                    [&](const KnownFamily& family) { return family.name == name; });
    return found == std::end(Families) ? nullptr : found;
}

const KnownFamily* KnownFamiliesBegin() {
    return std::begin(Families);
}

const KnownFamily* KnownFamiliesEnd() {
    return std::end(Families);
}

MetricFamily NewGauge(std::string_view name, std::string help) {
    if (!FindKnownFamily(name))
        throw std::logic_error("the metric family " + std::string(name) +
                               " is not on the list of fleet/MetricFamilies.cpp");
    // The family starts with no samples; ExpositionText skips it until one is pushed.
    return {std::string(name), std::move(help), "gauge", {}};
}

} // namespace kestrel::fleet
