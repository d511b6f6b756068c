// The metrics of the history's publishing (history/AfterCommit.h): the last
// push's result and the time of the last one that succeeded, the last
// announce's result, as the owner's last publish kept them.
#pragma once

#include "fleet/MetricsText.h"

#include <string>
#include <vector>

namespace kestrel::cli {

// The families for the history in folder, for what the environment sets up
// (a remote, an announce command); none when nothing is set or known yet.
void AddHistoryPublishMetrics(const std::string& folder,
                              std::vector<fleet::MetricFamily>& families);

} // namespace kestrel::cli
