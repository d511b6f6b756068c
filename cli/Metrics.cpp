// metrics: one scan of the site written as Prometheus metrics, for
// node_exporter's textfile folder. The scan is the one `scan` runs; the drift
// is the one `apply --check` reports; this file only reads the inputs, runs
// the scan and writes the result.
#include "cli/Commands.h"
#include "cli/HistoryRecord.h"
#include "fleet/DesiredState.h"
#include "fleet/MetricFamilies.h"
#include "fleet/MetricsMemory.h"
#include "fleet/PublishedMetrics.h"
#include "fleet/SiteMetrics.h"
#include "history/History.h"
#include "platform/AdapterList.h"
#include "platform/AtomicFile.h"
#include "station/Discovery.h"
#include "station/SharedState.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

namespace kestrel::cli {

using namespace fleet;

namespace {

double SecondsSinceEpoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Metrics larger than this are no run's: a site of thousands of stations
// writes a few MiB.
constexpr size_t MaxPublishedBytes = 64u << 20;

// A run's file written moments ago may seem this much later than now.
constexpr double FileTimeSlackSeconds = 60;

std::string TimeText(time_t when) {
    char text[32];
    struct tm parts {};
    if (!::gmtime_r(&when, &parts) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(static_cast<long long>(when));
    return text;
}

// Why the run's file is not passed on: anything but what kestrelctl metrics
// writes (fleet/PublishedMetrics.h), or a file time after now.
std::string RefusalOfRunFile(const std::string& text, const struct timespec& modified) {
    const double now = SecondsSinceEpoch();
    if (static_cast<double>(modified.tv_sec) > now + FileTimeSlackSeconds)
        return "its time, " + TimeText(modified.tv_sec) + ", is later than now";
    const std::string why =
        RefusalOfPublishedMetrics(text, {std::max<size_t>(ReadAdapterList().size(), 1), now});
    return why.empty() ? why : "it holds what kestrelctl metrics does not write: " + why;
}

// Root copies what the service's user wrote into node_exporter's folder: the
// source is only read (no link followed) and only passed on when it holds
// nothing but what kestrelctl metrics writes; the target written as every
// output. Whatever is refused leaves the last good copy as it was.
ExitCode PublishMetrics(const MetricsOptions& metrics) {
    std::string text;
    std::string why;
    struct timespec modified {};
    const std::string kept =
        metrics.output == "-" ? std::string() : "; " + metrics.output + " was left as it was";
    if (!ReadPlainFile(metrics.publish, MaxPublishedBytes, text, why, &modified)) {
        std::fprintf(stderr, "kestrelctl: the metrics were not published: %s%s\n", why.c_str(),
                     kept.c_str());
        return ExitFailure;
    }
    why = RefusalOfRunFile(text, modified);
    if (!why.empty()) {
        std::fprintf(stderr, "kestrelctl: the metrics were not published: %s: %s%s\n",
                     metrics.publish.c_str(), why.c_str(), kept.c_str());
        return ExitFailure;
    }
    if (metrics.output == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return ExitOk;
    }
    // The file keeps the run's time: node_exporter's age of the file tells
    // how old the run is, not when it was last copied.
    if (!WriteFileAtomically(metrics.output, text, 0644, why, &modified)) {
        std::fprintf(stderr, "kestrelctl: the metrics were not published: %s\n", why.c_str());
        return ExitFailure;
    }
    return ExitOk;
}

// The station label of an up series: its dashed address.
std::string StationOfLabels(const MetricLabels& labels) {
    for (const auto& [name, value] : labels)
        if (name == "station") return value;
    return {};
}

// When a history is kept: each station's last recorded change, and whether
// it was seen made outside Kestrel, under the labels of its up series.
void AddLastChanges(const std::vector<MetricLabels>& stations,
                    std::vector<MetricFamily>& families) {
    if (!HistoryKept() || stations.empty()) return;
    std::string why;
    const auto kept = history::History::OpenToRead(HistoryFolder(), why);
    if (!kept) return;
    std::vector<std::string> names;
    for (const MetricLabels& labels : stations)
        names.push_back(StationOfLabels(labels));
    const auto last = kept->LastChanges(names);
    MetricFamily time =
        NewGauge("kestrel_station_last_change_timestamp_seconds",
                 "When the history last recorded a change of the station's configuration");
    MetricFamily outside = NewGauge("kestrel_station_last_change_outside",
                                    "1 when the station's last recorded change was seen made "
                                    "outside Kestrel, 0 when Kestrel wrote it or first saw the "
                                    "station");
    for (const MetricLabels& labels : stations) {
        const auto found = last.find(StationOfLabels(labels));
        if (found == last.end()) continue;
        time.samples.push_back({labels, static_cast<double>(found->second.time)});
        outside.samples.push_back({labels, found->second.outside ? 1.0 : 0.0});
    }
    families.push_back(std::move(time));
    families.push_back(std::move(outside));
}

} // namespace

ExitCode RunMetrics(const CommonOptions& options, const MetricsOptions& metrics) {
    if (!metrics.publish.empty()) return PublishMetrics(metrics);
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
    RecordScannedRows("metrics", scan.rows);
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
    SiteMetrics site = MetricsOfSite(input);
    AddLastChanges(site.stations, site.families);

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
