// What root's publishing step passes on from the metrics file that the
// service's user wrote: only what kestrelctl metrics writes. Every line is a
// help or type line of a family on the list (fleet/MetricFamilies.h), or a
// sample of one with that family's label names alone, no timestamp, and a
// time (for a family of times) not after now; and no family has more series
// than a site of this PC could give. Anything else could hide other
// packages' series and alerts, silence the staleness alert with a time to
// come, or cost the exporter and Prometheus without bound.
#pragma once

#include "fleet/MetricFamilies.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::fleet {

struct PublishBounds {
    // The network adapters this PC has now (at least 1 is assumed).
    size_t adapters = 1;
    // Now, in seconds since the epoch.
    double now = 0;
};

// A time in a sample may be this much after now: a remembered station's
// last sighting on a clock that was set back since (as MetricsMemory.h
// tolerates it).
double TimeToleranceSeconds();

// The most series of family: MostStationsPerAdapter stations for each of the
// PC's adapters and one more adapter (the serial station, the desired
// state's stations never found, those remembered on an adapter gone since),
// times the family's series per station; per adapter, adapters + 1 times its
// series; one run's.
size_t MostSeriesOf(const KnownFamily& family, size_t adapters);

// Why text is not a metrics file kestrelctl writes ("line 3: ..."), or an
// empty text when it is one.
std::string RefusalOfPublishedMetrics(std::string_view text, const PublishBounds& bounds);

} // namespace kestrel::fleet
