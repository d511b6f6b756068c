#include "fleet/SiteMetrics.h"

#include "fleet/PublishedMetrics.h"

#include "station/AddressText.h"
#include "station/ConfigRead.h"
#include "station/SharedState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::fleet {
namespace {

constexpr const char* Moved = "02-00-00-0A-00-01";
constexpr const char* Busy = "02-00-00-0A-00-02";
constexpr const char* Silent = "02-00-00-0A-00-03";
constexpr const char* Never = "02-00-00-0F-00-01";

void PutText(StationIdentity& identity, size_t offset, const std::string& text) {
    std::memcpy(identity.bytes.data() + offset, text.data(), text.size());
}

// A station as the scan found it on an adapter (position in AdapterList):
// read whole, or busy (found by discovery, left unread).
ScannedRow Row(const char* address, int adapter, bool busy) {
    ScannedRow row{};
    row.identity.SetStationAddress(*ParseMacAddress(address));
    PutText(row.identity, StationIdentity::ManufacturerOffset, "Nimbus Radio");
    PutText(row.identity, StationIdentity::ProductOffset, "NR-2400 Wireless LAN");
    PutText(row.identity, StationIdentity::ModelOffset, "NR-22");
    PutText(row.identity, StationIdentity::VersionOffset, "21");
    row.linkIndex = adapter;
    row.adapter = AdapterList[static_cast<size_t>(adapter)];
    row.busy = busy;
    if (!busy) {
        row.config.networkType = NetworkTypeAccessPoint;
        SetText(row.config.essid, "lab");
        row.config.channel = 6;
        row.config.domain = 2; // ETSI
        row.config.answeredQueries = ConfigQueryNetworkType | ConfigQueryMacId | ConfigQueryEssid |
                                     ConfigQueryChannel | ConfigQueryDomain;
    }
    return row;
}

StationFacts FactsOfLab(const std::string& essid) {
    StationFacts facts{};
    const char* values[] = {"Ethernet", "Nimbus Radio", "NR-2400 Wireless LAN", "NR-22",
                            "2.0.0",    "AP",           essid.c_str(),          "6",
                            "ETSI"};
    for (size_t k = 0; k < StationFactCount; ++k)
        facts[k] = values[k];
    return facts;
}

std::string InfoLine(const char* station, const char* adapter, const std::string& essid) {
    return std::string("kestrel_station_info{station=\"") + station + "\",adapter=\"" + adapter +
           "\",link=\"Ethernet\",manufacturer=\"Nimbus Radio\",product=\"NR-2400 Wireless "
           "LAN\",model=\"NR-22\",firmware_version=\"2.0.0\",network_type=\"AP\",essid=\"" +
           essid + "\",channel=\"6\",domain=\"ETSI\"} 1";
}

// The lines of one metric, whatever their labels.
std::vector<std::string> LinesOf(const std::string& text, const std::string& metric) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(metric + "{") || line.starts_with(metric + " ")) lines.push_back(line);
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SiteMetricsOf : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = AdapterList;
        AdapterList = {"ka0", "ka1"};
    }
    void TearDown() override { AdapterList = saved_; }

    std::string Text(const SiteScan& scan, std::vector<RememberedStation> remembered,
                     const std::vector<Desired>* desired = nullptr,
                     std::vector<bool> carrier = {true, true}) {
        SiteMetricsInput input;
        input.scan = &scan;
        input.desired = desired;
        input.carrier = std::move(carrier);
        input.remembered = std::move(remembered);
        input.endTime = 2000;
        site_ = MetricsOfSite(input);
        return ExpositionText(site_.families);
    }

    SiteMetrics site_;
    std::vector<std::string> saved_;
};

// A station is known by its address: answering on another adapter than it
// last did, it has one up series, on the adapter it answers on now, and is
// remembered there with its facts; one heard on both adapters at once is
// reported once.
TEST_F(SiteMetricsOf, a_station_that_moved_to_another_adapter_is_up_once_and_never_down) {
    SiteScan scan;
    scan.rows = {Row(Moved, 1, false)};
    scan.adapters.resize(2);
    scan.adapters[0].bound = scan.adapters[1].bound = true;
    const std::string text = Text(scan, {{Moved, "ka0", 1500, FactsOfLab("old")}});
    const auto up = LinesOf(text, "kestrel_station_up");
    EXPECT_EQ(up, std::vector<std::string>{"kestrel_station_up{station=\"" + std::string(Moved) +
                                           "\",adapter=\"ka1\"} 1"});
    EXPECT_EQ(LinesOf(text, "kestrel_station_info"),
              std::vector<std::string>{InfoLine(Moved, "ka1", "lab")});
    ASSERT_EQ(site_.seenNow.size(), 1u);
    EXPECT_EQ(site_.seenNow[0].adapter, "ka1");
    EXPECT_EQ(site_.seenNow[0].facts, FactsOfLab("lab"));

    // Heard on both adapters: the busy answer gives way to the read, and
    // between two reads the adapter it was remembered on keeps it.
    scan.rows = {Row(Moved, 0, true), Row(Moved, 1, false)};
    EXPECT_EQ(LinesOf(Text(scan, {}), "kestrel_station_up"),
              std::vector<std::string>{"kestrel_station_up{station=\"" + std::string(Moved) +
                                       "\",adapter=\"ka1\"} 1"});
    scan.rows = {Row(Moved, 0, false), Row(Moved, 1, false)};
    EXPECT_EQ(LinesOf(Text(scan, {{Moved, "ka1", 1500, {}}}), "kestrel_station_up"),
              std::vector<std::string>{"kestrel_station_up{station=\"" + std::string(Moved) +
                                       "\",adapter=\"ka1\"} 1"});
    EXPECT_EQ(LinesOf(text, "kestrel_adapter_stations").size(), 2u);
}

// The info series keeps the last known identity and configuration: a busy
// station (found, unread) shows what it showed before, and a silent one
// still has its info; a station never read whole shows what it answered.
TEST_F(SiteMetricsOf, info_labels_hold_for_a_busy_or_silent_station_from_what_was_remembered) {
    SiteScan scan;
    scan.rows = {Row(Busy, 0, true)};
    scan.adapters.resize(2);
    const std::string text = Text(scan, {{Busy, "ka0", 1500, FactsOfLab("east")},
                                         {Silent, "ka1", 1400, FactsOfLab("west")},
                                         {Never, "ka1", 1400, {}}});
    const auto info = LinesOf(text, "kestrel_station_info");
    EXPECT_EQ(info, (std::vector<std::string>{InfoLine(Busy, "ka0", "east"),
                                              InfoLine(Silent, "ka1", "west")}));
    const auto up = LinesOf(text, "kestrel_station_up");
    EXPECT_TRUE(
        Has(up, "kestrel_station_up{station=\"" + std::string(Silent) + "\",adapter=\"ka1\"} 0"));
    EXPECT_TRUE(
        Has(LinesOf(text, "kestrel_station_busy"),
            "kestrel_station_busy{station=\"" + std::string(Busy) + "\",adapter=\"ka0\"} 1"));

    // Never read whole and nothing remembered: the identity is known, the
    // unread values are empty.
    const auto first = LinesOf(Text(scan, {}), "kestrel_station_info");
    EXPECT_EQ(first, std::vector<std::string>{
                         "kestrel_station_info{station=\"" + std::string(Busy) +
                         "\",adapter=\"ka0\",link=\"Ethernet\",manufacturer=\"Nimbus "
                         "Radio\",product=\"NR-2400 Wireless LAN\",model=\"NR-22\",firmware_"
                         "version=\"2.0.0\",network_type=\"\",essid=\"\",channel=\"\",domain=\"\"} "
                         "1"});
}

// A station the desired-state file names and no run ever found is down on
// no adapter; one remembered is down where it was last seen; every station
// has one up series.
TEST_F(SiteMetricsOf, an_expected_station_never_found_is_down) {
    SiteScan scan;
    scan.adapters.resize(2);
    std::vector<Desired> desired(2);
    desired[0].address = *ParseMacAddress(Never);
    desired[1].address = *ParseMacAddress(Silent);
    const std::string text = Text(scan, {{Silent, "ka1", 1400, {}}}, &desired);
    EXPECT_EQ(LinesOf(text, "kestrel_station_up"),
              (std::vector<std::string>{
                  "kestrel_station_up{station=\"" + std::string(Silent) + "\",adapter=\"ka1\"} 0",
                  "kestrel_station_up{station=\"" + std::string(Never) + "\",adapter=\"\"} 0"}));
    EXPECT_TRUE(Has(LinesOf(text, "kestrel_station_expected"),
                    "kestrel_station_expected{station=\"" + std::string(Never) + "\"} 1"));
    EXPECT_TRUE(LinesOf(text, "kestrel_station_info").empty());
    EXPECT_EQ(site_.stations.size(), 2u);
    EXPECT_TRUE(site_.seenNow.empty());
}

// Each adapter tells whether it has a link apart from whether it opened: a
// lost link is no failure to open, and an adapter with a link whose channel
// did not bind is one.
TEST_F(SiteMetricsOf, an_adapter_tells_its_link_beside_its_opening) {
    SiteScan scan;
    scan.adapters.resize(2);
    scan.adapters[0].bound = true;
    const std::string text = Text(scan, {}, nullptr, {true, false});
    EXPECT_EQ(LinesOf(text, "kestrel_adapter_link_up"),
              (std::vector<std::string>{"kestrel_adapter_link_up{adapter=\"ka0\"} 1",
                                        "kestrel_adapter_link_up{adapter=\"ka1\"} 0"}));
    EXPECT_TRUE(Has(LinesOf(text, "kestrel_adapter_open_failed"),
                    "kestrel_adapter_open_failed{adapter=\"ka1\"} 0"));
    const auto unbound =
        LinesOf(Text(scan, {}, nullptr, {true, true}), "kestrel_adapter_open_failed");
    EXPECT_TRUE(Has(unbound, "kestrel_adapter_open_failed{adapter=\"ka1\"} 1"));
}

// Root publishes only what a run writes: whatever a site gives the writer
// (a failing adapter's reason, station texts with quotes, backslashes and
// control bytes, access lists, drift, stations silent or never found),
// publishing passes it on. A family written and not on publishing's list
// would fail here, in NewGauge.
TEST_F(SiteMetricsOf, whatever_a_site_gives_publishing_passes_on) {
    SiteScan scan;
    ScannedRow read = Row(Moved, 0, false);
    SetText(read.config.essid, std::string("a\"b\\c\x01\xe9", 7));
    read.access = AccessListRead{AccessMode::Include, std::vector<std::string>{Busy}, 1};
    scan.rows = {read, Row(Busy, 1, true)};
    scan.adapters.resize(2);
    scan.adapters[0].bound = true;
    scan.adapters[1].fault = "the worker \"ka1\" stopped\n\x1b[2J";
    std::vector<Desired> desired(2);
    desired[0].address = *ParseMacAddress(Moved);
    desired[0].essid = "lab";
    desired[0].channel = 6;
    desired[0].type = 3;
    desired[0].access.mode = AccessMode::Exclude;
    desired[0].access.entries = std::vector<std::string>{};
    desired[1].address = *ParseMacAddress(Never);
    const std::string text =
        Text(scan, {{Silent, "gone0", 1400, FactsOfLab("w\\est")}}, &desired, {true, true});
    EXPECT_EQ(LinesOf(text, "kestrel_station_drift").size(), 5u) << text;
    EXPECT_EQ(LinesOf(text, "kestrel_adapter_open_failure_info").size(), 1u) << text;
    EXPECT_EQ(RefusalOfPublishedMetrics(text, {2, 2000}), "") << text;
}

} // namespace
} // namespace kestrel::fleet
