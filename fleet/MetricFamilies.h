// The metric families kestrelctl writes, each with its label names and how
// many series it has at most: the one list that the writer names its
// families from (NewGauge) and that root's publishing step holds a metrics
// file to (fleet/PublishedMetrics.h). A family the writer adds must be here,
// or the writer refuses it.
#pragma once

#include "fleet/MetricsText.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::fleet {

// What a family has one series for (times SeriesEach).
enum class SeriesPer {
    Run,     // one run of kestrelctl metrics
    Adapter, // each adapter the run searched
    Station, // each station reported (found, remembered or expected)
};

struct KnownFamily {
    std::string_view name;
    SeriesPer per = SeriesPer::Run;
    // Series for each run, adapter or station: one per value of its extra
    // label (a query, a mode, a drift field).
    size_t seriesEach = 1;
    // Its value is a time in seconds since the epoch, never after now.
    bool isTime = false;
    // Its label names, in any order; empty names fill the rest.
    std::array<std::string_view, 12> labels{};

    bool HasLabel(std::string_view label) const;
};

// The family of that name, or nullptr when kestrelctl writes none.
const KnownFamily* FindKnownFamily(std::string_view name);

// Every family, in the list's order.
const KnownFamily* KnownFamiliesBegin();
const KnownFamily* KnownFamiliesEnd();

// A gauge family to fill: its name must be on the list (std::logic_error
// otherwise), so that no family is written that publishing would refuse.
MetricFamily NewGauge(std::string_view name, std::string help);

} // namespace kestrel::fleet
