/*
 * Turns one scan of the site into gauge families, one more way of reporting what the scan found.
 * Per-adapter series come first, from each adapter's outcome and carrier. Then station series
 * follow, each address reported once: stations found now, then remembered stations that are
 * silent, then desired-state stations never found. A single set of reported addresses keeps these
 * three passes from giving any address a second up series. Drift series follow when a desired
 * state is given. Families gathers the samples as the run goes, and All() moves them out in a
 * fixed order once all are added.
 */
#include "fleet/SiteMetrics.h"

#include "fleet/Drift.h"
#include "fleet/MetricFamilies.h"
#include "platform/AdapterList.h"
#include "station/AddressText.h"
#include "station/ConfigRead.h"
#include "station/Information.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kestrel::fleet {

namespace {

// The configuration queries, as the query label names them.
struct QueryName {
    ConfigQuery query;
    const char* label;
};
// The order here is the order of the query series AddFound emits for each station. The two
// access-list queries are not listed because AddAccessList adds them, and only for a row that read
// an access list.
constexpr QueryName QueryNames[] = {{ConfigQueryNetworkType, "network_type"},
                                    {ConfigQueryMacId, "mac_id"},
                                    {ConfigQueryEssid, "essid"},
                                    {ConfigQueryChannel, "channel"},
                                    {ConfigQueryDomain, "domain"}};

bool Answered(const StationConfig& config, ConfigQuery query) {
    // answeredQueries is a bit mask tested against the query's bits. If only the network type and
    // essid bits are set, the channel query yields 0 and counts as unanswered.
    return (config.answeredQueries & query) != 0;
}

// Every query of the station's read answered: its configuration's, and its
// access list's when that was read (whole: its mode and every entry).
bool ReadIsWhole(const ScannedRow& row) {
    // A row with no access list read is judged by its configuration alone, so a station read
    // without its list can still be whole here.
    return ConfigReadIsWhole(row.config) && (!row.access || row.access->Whole());
}

const char* ModeName(AccessMode mode) {
    // Any mode other than Include is named "exclude".
    return mode == AccessMode::Include ? "include" : "exclude";
}

MetricFamily Gauge(const char* name, const char* help) {
    return NewGauge(name, help);
}

MetricLabels StationLabels(const RememberedStation& key) {
    // The adapter label is always present, even when it is empty: a serial station has one, and so
    // does a desired station never found. Each station series therefore has the same label names.
    return {{"station", key.station}, {"adapter", key.adapter}};
}

// Labels are taken by value, so the caller's base set is never changed. Each call appends one
// label to its own copy.
MetricLabels With(MetricLabels labels, const char* name, std::string value) {
    labels.emplace_back(name, std::move(value));
    return labels;
}

// What a row shows of the station: its identity (from discovery, always
// there) and each configuration value whose query was answered; a value not
// read is unknown, never a zero or an empty text taken for the station's.
StationFacts FactsOf(const ScannedRow& row) {
    const StationConfig& config = row.config;
    FirmwareInfo info{};
    FillFirmwareInfo(info, row.identity);
    StationFacts facts;
    // A fact is recorded only when its query's bit is set. An unanswered channel therefore stays
    // absent instead of becoming "0".
    const auto when = [&](StationFact fact, ConfigQuery query, std::string value) {
        if (Answered(config, query)) facts[fact] = std::move(value);
    };
    // The link and identity facts are always set, because discovery supplies the identity for
    // every row.
    facts[FactLink] = row.linkIndex == SerialLink ? "RS232" : "Ethernet";
    facts[FactManufacturer] = LabelTextOfLatin1(row.identity.Manufacturer());
    facts[FactProduct] = LabelTextOfLatin1(row.identity.Product());
    facts[FactModel] = LabelTextOfLatin1(row.identity.Model());
    facts[FactFirmwareVersion] = LabelTextOfLatin1(FormatVersionText(info));
    when(FactNetworkType, ConfigQueryNetworkType, NetworkTypeName(config.networkType));
    when(FactEssid, ConfigQueryEssid, LabelTextOfLatin1(TextOf(config.essid)));
    // The channel is written as decimal text, so channel 11 gives "11".
    when(FactChannel, ConfigQueryChannel, std::to_string(config.channel));
    when(FactDomain, ConfigQueryDomain, DomainName(config.domain));
    return facts;
}

// The info series' labels: a fact never known is an empty value.
MetricLabels InfoLabels(const RememberedStation& station) {
    MetricLabels labels = StationLabels(station);
    // Every fact slot is emitted whether known or not. This way each info series carries the same
    // label names in StationFactNames order.
    for (size_t k = 0; k < StationFactCount; ++k)
        labels.emplace_back(StationFactNames[k], station.facts[k].value_or(""));
    return labels;
}

struct Families {
    // One gauge per family; samples are pushed into these as the run proceeds.
    MetricFamily success =
        Gauge("kestrel_scan_success",
              "1 when the last metrics run searched every adapter it could (each opened, or passed "
              "over for having no link) and read its input; 0 when it did not.");
    MetricFamily duration =
        Gauge("kestrel_scan_duration_seconds", "How long the last metrics run took.");
    MetricFamily end = Gauge("kestrel_scan_end_timestamp_seconds",
                             "When the last metrics run ended, in seconds since the epoch.");
    MetricFamily adapterOpened =
        Gauge("kestrel_adapter_opened", "1 when the adapter's channel was opened and bound; 0 when "
                                        "it could not be opened or had no link.");
    MetricFamily adapterLinkUp =
        Gauge("kestrel_adapter_link_up", "1 when the adapter had a link (up, with a carrier) when "
                                         "the run was over; 0 when it had none.");
    MetricFamily adapterFailed =
        Gauge("kestrel_adapter_open_failed",
              "1 when the adapter could not be opened (no right to raw frames, no raw-frame "
              "helper, a driver error) or its search failed; 0 otherwise.");
    MetricFamily adapterFailure =
        Gauge("kestrel_adapter_open_failure_info",
              "Why the adapter could not be opened, as kestrelctl tells it; always 1.");
    MetricFamily adapterStations =
        Gauge("kestrel_adapter_stations", "The stations found on the adapter.");
    MetricFamily up =
        Gauge("kestrel_station_up",
              "1 when the station answered this run; 0 when it answered an earlier run and is "
              "silent now, or the desired-state file names it and it was never found. One series "
              "per station address: adapter is the one it answered on last, empty when none.");
    MetricFamily busy = Gauge("kestrel_station_busy",
                              "1 when another program held the station for longer than the run "
                              "waits, so that it was found and left unread.");
    MetricFamily whole = Gauge("kestrel_station_read_whole",
                               "1 when every query of the station's read was answered: its "
                               "configuration, and its access list's mode and every entry.");
    MetricFamily query = Gauge("kestrel_station_query_answered",
                               "1 when the station answered this query of its read (access_list: "
                               "its whole list).");
    MetricFamily accessMode = Gauge(
        "kestrel_station_access_list_mode",
        "1 for the mode the station's access list is in, 0 for the other: include lets in only "
        "the listed addresses, exclude keeps them out. Absent when the mode went unanswered.");
    MetricFamily accessEntries =
        Gauge("kestrel_station_access_list_entries",
              "The addresses on the station's access list, as the station counts them. Absent "
              "when the list did not come whole.");
    MetricFamily info =
        Gauge("kestrel_station_info",
              "The station's identity and configuration: as this run read them, a value it did "
              "not read (a busy, half-read or silent station) as last read; empty when never "
              "read. Always 1.");
    MetricFamily lastSeen =
        Gauge("kestrel_station_last_seen_timestamp_seconds",
              "When the station last answered a metrics run, in seconds since the epoch.");
    MetricFamily expected = Gauge("kestrel_station_expected",
                                  "1 when the desired-state file names the station; 0 for a "
                                  "station found that it does not name.");
    MetricFamily inState = Gauge("kestrel_station_in_desired_state",
                                 "1 when the station was read whole and nothing differs from "
                                 "its desired state; 0 when something differs, or it was not "
                                 "found or not read whole.");
    MetricFamily drift =
        Gauge("kestrel_station_drift", "1 when the field differs from the station's desired state "
                                       "(what apply --check reports), 0 when it does not.");

    std::vector<MetricFamily> All() && {
        // Rvalue-qualified: it can only be called as std::move(f).All(), and it leaves f's
        // families moved-from. The order here is the order of the families in the output.
        return {std::move(success),        std::move(duration),        std::move(end),
                std::move(adapterOpened),  std::move(adapterLinkUp),   std::move(adapterFailed),
                std::move(adapterFailure), std::move(adapterStations), std::move(up),
                std::move(busy),           std::move(whole),           std::move(query),
                std::move(accessMode),     std::move(accessEntries),   std::move(info),
                std::move(lastSeen),       std::move(expected),        std::move(inState),
                std::move(drift)};
    }
};

// The access list's queries, its mode as a series per mode (the current one
// 1), and its length: each only as far as the station answered.
void AddAccessList(const AccessListRead& access, const MetricLabels& labels, Families& f) {
    // Both access queries are always reported for a row that read a list, answered or not. The
    // mode and length series below appear only when their query was answered.
    f.query.samples.push_back({With(labels, "query", "access_mode"), access.mode ? 1.0 : 0.0});
    f.query.samples.push_back({With(labels, "query", "access_list"), access.entries ? 1.0 : 0.0});
    // With mode answered as Include, this gives include=1 and exclude=0. Both mode series exist,
    // so the series does not switch names when the mode changes.
    if (access.mode)
        for (const AccessMode mode : {AccessMode::Include, AccessMode::Exclude})
            f.accessMode.samples.push_back(
                {With(labels, "mode", ModeName(mode)), mode == *access.mode ? 1.0 : 0.0});
    if (access.entries)
        f.accessEntries.samples.push_back({labels, static_cast<double>(access.reported)});
}

// The adapter as its label shows it; "" for the serial station.
std::string AdapterLabelOf(const ScannedRow& row) {
    // The serial station gets an empty adapter label. Other rows are labelled by their adapter's
    // bytes.
    return row.linkIndex == SerialLink ? std::string() : LabelTextOfBytes(row.adapter);
}

// How much of a station a row read: whole, in part, or nothing (busy).
int ReadRank(const ScannedRow& row) {
    // Whole is tested first, so a whole read ranks 2 even if the row is also marked busy. A
    // partial read ranks 1 and a busy, unread row ranks 0.
    if (ReadIsWhole(row)) return 2;
    return row.busy ? 0 : 1;
}

// One row per address, in the order the scan found them: a station that
// answered on two adapters (both on its segment) is one station, reported
// by its best read, then on the adapter it was last seen on, so that its
// series stay where they were.
std::vector<const ScannedRow*>
RowPerAddress(const std::vector<ScannedRow>& rows,
              const std::unordered_map<std::string, const RememberedStation*>& remembered) {
    std::vector<const ScannedRow*> chosen;
    std::unordered_map<std::string, size_t> at;
    for (const ScannedRow& row : rows) {
        const std::string address = MacText(row.identity.StationAddress());
        // The first row of an address fixes its place in chosen. Later rows of that address may
        // only replace it.
        const auto [place, added] = at.emplace(address, chosen.size());
        if (added) {
            chosen.push_back(&row);
            continue;
        }
        // A reference into chosen, so the replacement keeps the address at its first-found
        // position.
        const ScannedRow*& kept = chosen[place->second];
        const auto earlier = remembered.find(address);
        // The tie-breaker: is this row on the adapter the address was remembered on?
        const bool onRememberedAdapter =
            earlier != remembered.end() && earlier->second->adapter == AdapterLabelOf(row);
        // A better read always wins. At equal rank, the row on the remembered adapter wins. For
        // example, a partial read on one adapter followed by a whole read on another gives the
        // whole read. With two whole reads, the one on the remembered adapter is kept. Pointers
        // refer into the scan's rows, which must outlive the result.
        if (ReadRank(row) > ReadRank(*kept) ||
            (ReadRank(row) == ReadRank(*kept) && onRememberedAdapter))
            kept = &row;
    }
    return chosen;
}

// The station's series of a run that found it.
void AddFound(const ScannedRow& row, const RememberedStation& station, double endTime,
              Families& f) {
    const MetricLabels labels = StationLabels(station);
    // A found station gets its full set of series. Its last-seen time is this run's end time.
    f.up.samples.push_back({labels, 1});
    f.busy.samples.push_back({labels, row.busy ? 1.0 : 0.0});
    f.whole.samples.push_back({labels, ReadIsWhole(row) ? 1.0 : 0.0});
    for (const QueryName& name : QueryNames)
        f.query.samples.push_back(
            {With(labels, "query", name.label), Answered(row.config, name.query) ? 1.0 : 0.0});
    if (row.access) AddAccessList(*row.access, labels, f);
    f.info.samples.push_back({InfoLabels(station), 1});
    f.lastSeen.samples.push_back({labels, endTime});
}

// A remembered station silent now: down, with what is known of it.
void AddSilent(const RememberedStation& station, Families& f) {
    const MetricLabels labels = StationLabels(station);
    // Only up, busy, info and last-seen are given for a silent station. Read-whole and query
    // series are left out, since nothing was read this run.
    f.up.samples.push_back({labels, 0});
    f.busy.samples.push_back({labels, 0});
    // The info series is dropped when nothing was ever learnt of the station, rather than showing
    // all-empty labels.
    if (AnyFactKnown(station.facts)) f.info.samples.push_back({InfoLabels(station), 1});
    f.lastSeen.samples.push_back({labels, static_cast<double>(station.lastSeen)});
}

void AddDesired(const std::vector<Desired>& desired, const std::vector<const ScannedRow*>& rows,
                Families& f) {
    // rows already holds one row per address, so emplace never meets a duplicate key here.
    std::map<std::string, const ScannedRow*> found;
    for (const ScannedRow* row : rows)
        found.emplace(MacText(row->identity.StationAddress()), row);
    std::set<std::string> named;
    for (const Desired& station : desired) {
        const std::string key = MacText(station.address);
        named.insert(key);
        // Desired-state series are labelled by station alone, with no adapter, so they stay put
        // when a station answers on another adapter.
        f.expected.samples.push_back({{{"station", key}}, 1});
        const auto at = found.find(key);
        // A station not found, or found but not read whole, gets in-state 0 and no drift series at
        // all.
        const bool whole = at != found.end() && ReadIsWhole(*at->second);
        if (!whole) {
            f.inState.samples.push_back({{{"station", key}}, 0});
            continue;
        }
        const ScannedRow& row = *at->second;
        AccessState access;
        // Reached only for a whole read, as checked above. The list's mode and entries are copied
        // into the form DriftOf compares.
        if (row.access) {
            access.mode = *row.access->mode;
            access.entries = *row.access->entries;
        }
        const Drift drift = DriftOf(station, row.config, row.access ? &access : nullptr);
        // An access list never read (a station read by another way) is not
        // compared: its fields are not reported, and the station is not
        // taken to be in its desired state.
        std::vector<std::string> compared = DesiredFields(station);
        // For example, with accessUnread set, every field starting with "access" is dropped, and
        // only the configuration fields get drift series.
        if (drift.accessUnread)
            std::erase_if(compared,
                          [](const std::string& field) { return field.starts_with("access"); });
        for (const std::string& field : compared) {
            const bool differs =
                std::find(drift.fields.begin(), drift.fields.end(), field) != drift.fields.end();
            f.drift.samples.push_back({{{"station", key}, {"field", field}}, differs ? 1.0 : 0.0});
        }
        // Being in the desired state needs both no differing field and an access list that was
        // read. A station whose list went unread stays 0 even with no drift shown.
        const bool inState = drift.fields.empty() && !drift.accessUnread;
        f.inState.samples.push_back({{{"station", key}}, inState ? 1.0 : 0.0});
    }
    for (const auto& [key, row] : found)
        if (!named.count(key)) f.expected.samples.push_back({{{"station", key}}, 0});
}

} // namespace

RememberedStation StationKeyOf(const ScannedRow& row) {
    // The third member is left 0 here. The adapter label follows AdapterLabelOf, so it is empty
    // for the serial station.
    return {MacText(row.identity.StationAddress()), AdapterLabelOf(row), 0, FactsOf(row)};
}

std::optional<std::string> AdapterFailure(const AdapterOutcome& outcome, bool carrier) {
    // The checks run in a set order. A fault wins even over a bound channel. Bound with no fault
    // is no failure. Unbound with messages gives the first message. Unbound with a carrier but no
    // message gives the generic text. Unbound without a carrier counts as passed over, not failed.
    if (!outcome.fault.empty()) return outcome.fault;
    if (outcome.bound) return std::nullopt;
    if (!outcome.messages.empty()) return outcome.messages.front().text;
    if (carrier) return std::string("its channel could not be bound");
    return std::nullopt;
}

SiteMetrics MetricsOfSite(const SiteMetricsInput& input) {
    const SiteScan& scan = *input.scan;
    Families f;
    SiteMetrics result;
    bool adaptersWell = true;
    // Bounded by both lists, so an outcome list longer than AdapterList is never read past its
    // labels.
    for (size_t k = 0; k < scan.adapters.size() && k < AdapterList.size(); ++k) {
        const AdapterOutcome& outcome = scan.adapters[k];
        const MetricLabels adapter = {{"adapter", LabelTextOfBytes(AdapterList[k])}};
        // An adapter with no carrier entry is taken to have had no link.
        const bool carrier = k < input.carrier.size() && input.carrier[k];
        const auto failure = AdapterFailure(outcome, carrier);
        // One failing adapter is enough to make the run's success 0.
        adaptersWell = adaptersWell && !failure;
        f.adapterOpened.samples.push_back({adapter, outcome.bound ? 1.0 : 0.0});
        f.adapterLinkUp.samples.push_back({adapter, carrier ? 1.0 : 0.0});
        f.adapterFailed.samples.push_back({adapter, failure ? 1.0 : 0.0});
        if (failure)
            f.adapterFailure.samples.push_back(
                {With(adapter, "reason", LabelTextOfLatin1(*failure)), 1});
        // This counts the scan's rows before they are collapsed by address. A station answering on
        // two adapters therefore counts on both.
        const auto count = std::count_if(scan.rows.begin(), scan.rows.end(), [&](const auto& row) {
            return row.linkIndex == static_cast<int>(k);
        });
        f.adapterStations.samples.push_back({adapter, static_cast<double>(count)});
    }

    // Each address once: a second series of one station would make the
    // whole file unreadable to node_exporter, and one per adapter would
    // report a station that moved as down where it no longer is.
    std::unordered_map<std::string, const RememberedStation*> remembered;
    // If an address were remembered twice, emplace would keep its first entry.
    for (const RememberedStation& earlier : input.remembered)
        remembered.emplace(earlier.station, &earlier);
    const std::vector<const ScannedRow*> rows = RowPerAddress(scan.rows, remembered);
    std::unordered_set<std::string> reported;
    for (const ScannedRow* row : rows) {
        RememberedStation station = StationKeyOf(*row);
        // This run's facts are combined with the remembered ones through LatestFacts. Both info
        // and seenNow then carry the combined facts.
        if (const auto earlier = remembered.find(station.station); earlier != remembered.end())
            station.facts = LatestFacts(station.facts, earlier->second->facts);
        AddFound(*row, station, input.endTime, f);
        // Shared by the three passes: insert().second below is false for an address that already
        // has its up series.
        reported.insert(station.station);
        result.stations.push_back(StationLabels(station));
        result.seenNow.push_back(std::move(station));
    }
    for (const RememberedStation& earlier : input.remembered) {
        // A remembered station found this run was already reported above.
        if (!reported.insert(earlier.station).second) continue;
        AddSilent(earlier, f);
        result.stations.push_back(StationLabels(earlier));
    }
    if (input.desired) {
        // A station the file names and no run has found is down too, on
        // no adapter: the first query an operator types counts it.
        for (const Desired& station : *input.desired) {
            // Never found: no adapter, no facts, so only up and busy are given, with no info or
            // last-seen series.
            const RememberedStation never{MacText(station.address), "", 0, {}};
            if (!reported.insert(never.station).second) continue;
            f.up.samples.push_back({StationLabels(never), 0});
            f.busy.samples.push_back({StationLabels(never), 0});
            result.stations.push_back(StationLabels(never));
        }
        // Drift is taken from the rows already collapsed by address, the same row each station was
        // reported by.
        AddDesired(*input.desired, rows, f);
    }

    // The run fails if any adapter failed or if the run was marked failed.
    result.success = adaptersWell && !input.runFailed;
    f.success.samples.push_back({{}, result.success ? 1.0 : 0.0});
    f.duration.samples.push_back({{}, input.durationSeconds});
    f.end.samples.push_back({{}, input.endTime});
    // All() is rvalue-qualified, so f must be moved. It is not used after this.
    result.families = std::move(f).All();
    return result;
}

} // namespace kestrel::fleet
