// metrics: one scan of the site written as Prometheus metrics, for
// node_exporter's textfile folder. The scan is the one `scan` runs; the drift
// is the one `apply --check` reports; this file only reads the inputs, runs
// the scan and writes the result.
#include "cli/Commands.h"
#include "fleet/DesiredState.h"
#include "fleet/MetricsMemory.h"
#include "fleet/SiteMetrics.h"
#include "platform/AdapterList.h"
#include "platform/AtomicFile.h"
#include "station/Discovery.h"
#include "station/SharedState.h"

#include <chrono>
#include <cstdio>
#include <optional>

namespace kestrel::cli {

using namespace fleet;

namespace {

double SecondsSinceEpoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

ExitCode RunMetrics(const CommonOptions& options, const MetricsOptions& metrics) {
    const auto started = std::chrono::steady_clock::now();
    std::string why;
    bool inputFailed = false;
    std::optional<std::vector<Desired>> desired;
    if (!metrics.desired.empty()) {
        desired.emplace();
        // A file that cannot be read fails the run, yet the stations are
        // still reported: only the drift is missing.
        if (!ReadDesiredFile(metrics.desired, *desired, why)) {
            std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
            desired.reset();
            inputFailed = true;
        }
    }
    std::vector<RememberedStation> earlier;
    std::string note;
    if (!metrics.state.empty() &&
        !ReadRememberedStations(metrics.state, static_cast<int64_t>(SecondsSinceEpoch()), earlier,
                                note, why))
        std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
    if (!note.empty()) std::fprintf(stderr, "kestrelctl: %s\n", note.c_str());
    if (!StartProgram(options)) return ExitUsage;

    ReadsAccessLists = true;
    ExitCode scanFailure = ExitOk;
    const SiteScan scan = ScanSite(scanFailure);
    const double end = SecondsSinceEpoch();
    const int64_t now = static_cast<int64_t>(end);
    const int64_t remember = static_cast<int64_t>(metrics.rememberDays) * 24 * 3600;
    SiteMetricsInput input;
    input.scan = &scan;
    input.desired = desired ? &*desired : nullptr;
    for (size_t k = 0; k < scan.adapters.size() && k < AdapterList.size(); ++k)
        input.carrier.push_back(AdapterHasCarrier(AdapterList[k]));
    input.remembered = RememberedAfterRun(earlier, {}, now, remember);
    input.endTime = end;
    input.durationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    input.runFailed = inputFailed;
    const SiteMetrics site = MetricsOfSite(input);

    ExitCode code = inputFailed ? ExitUsage : ExitOk;
    if (!metrics.state.empty() &&
        !WriteRememberedStations(metrics.state,
                                 RememberedAfterRun(input.remembered, site.seenNow, now, remember),
                                 why)) {
        std::fprintf(stderr, "kestrelctl: the remembered stations were not kept: %s\n",
                     why.c_str());
        code = ExitFailure;
    }
    const std::string text = ExpositionText(site.families);
    if (metrics.output == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else if (!WriteFileAtomically(metrics.output, text, 0644, why)) {
        std::fprintf(stderr, "kestrelctl: the metrics were not written: %s\n", why.c_str());
        return ExitFailure;
    }
    if (code != ExitOk) return code;
    if (scanFailure != ExitOk) return scanFailure;
    return site.success ? ExitOk : ExitFailure;
}

} // namespace kestrel::cli
