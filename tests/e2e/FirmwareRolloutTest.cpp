// Firmware rollouts as an administrator runs them with kestrelctl: an
// upgrade is done only when the station reports the version asked after its
// restart, a second run leaves the stations at that version alone, a failed
// upgrade stops the roll, and a desired state that names a version is
// checked, reported as drift and reached by apply.
#include "tests/e2e/CtlProcess.h"
#include "tests/e2e/SimStations.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::test {
namespace {

// Every test starts with this skip, since its simulated stations live only inside the private
// namespace that main tries to enter.
#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

using nlohmann::json;

// Each test picks its own fifth byte, and the last byte numbers its stations.
std::string Mac(int fifth, int last) {
    char text[24];
    std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", fifth, last);
    return text;
}

// Image bytes followed by their CRC-16/CCITT-FALSE, low byte first.
std::string FirmwareImage(size_t size) {
    // The body is the same byte pattern on every run, so an image of a given size is always the
    // same file.
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return ImageWithCrc(std::move(body));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The stations' rows of an upgrade --all or apply --json, by station.
std::map<std::string, json> RowsByStation(const std::string& out) {
    std::map<std::string, json> rows;
    // Parsing without exceptions turns output that is not JSON into a value that is no array,
    // which gives an empty map, and the size check that follows then fails with the output shown.
    const json document = json::parse(out, nullptr, false);
    if (!document.is_array()) return rows;
    for (const json& row : document)
        rows[row.value("station", "")] = row;
    return rows;
}

// The value of the metrics' sample whose line holds every label given.
std::string Sample(const std::string& metrics, const std::string& name,
                   const std::vector<std::string>& labels) {
    for (const std::string& line : Lines(metrics)) {
        // Requiring the brace skips samples without labels and metrics whose names only begin with
        // this one.
        if (!line.starts_with(name + "{")) continue;
        if (std::all_of(labels.begin(), labels.end(),
                        [&](const std::string& label) { return Has(line, label); }))
            return line.substr(line.rfind(' ') + 1);
    }
    // "absent" is a value no sample can have, so a missing sample fails a comparison instead of
    // matching one.
    return "absent";
}

// The most stations that were between their upgrade request and their
// transfer's end at one time, from the simulator's log.
int MostUpgradingAtOnce(const std::vector<std::string>& log) {
    std::vector<std::pair<double, int>> events;
    for (const std::string& line : log) {
        // Each log line starts with its time, which stod reads from the front of the line; a
        // request adds one station and a finished transfer removes one.
        if (Has(line, " rx upgrade-request")) events.emplace_back(std::stod(line), 1);
        if (Has(line, " -- upgrade-finished")) events.emplace_back(std::stod(line), -1);
    }
    // Pairs sort by time and then by step, so at the same time -1 comes before +1, and one
    // transfer ending as the next starts is not counted as an overlap.
    std::sort(events.begin(), events.end());
    int now = 0, most = 0;
    for (const auto& [time, step] : events)
        most = std::max(most, now += step);
    return most;
}

// The version bytes 0x02 0x31 are what show prints as 2.3.1.
const std::string NewVersion = "upgraded-version=0x02.0x31";

TEST(FirmwareExpect, an_upgrade_is_done_only_when_the_station_reports_the_version_asked) {
    SKIP_WITHOUT_NAMESPACE();
    // takes adopts the new version, keeps=firmware keeps its old one, and gone's 30000 ms restart
    // leaves the read back after it unanswered.
    SimStations sim(
        {.adapters = {"fx0"},
         .serial = false,
         .stations = {
             "name=takes,link=fx0s,mac=" + Mac(0x41, 1) + "," + NewVersion,
             "name=keeps,link=fx0s,mac=" + Mac(0x41, 2) + "," + NewVersion + ",keeps=firmware",
             "name=gone,link=fx0s,mac=" + Mac(0x41, 3) + "," + NewVersion + ",restart-ms=30000",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    ScratchDir scratch;
    WriteWholeFile(scratch.Path("image.bin"), FirmwareImage(3000));
    struct Case {
        std::string station;
        int status;
        std::string result;
        std::string line; // on standard error
        json after;
    };
    // The statuses expected are 0 when the version is held, 11 when it is not held, and 12 when it
    // is written but not verified.
    const std::vector<Case> cases = {
        {Mac(0x41, 1), 0, "upgraded", "", {{"firmware_version", "2.3.1"}}},
        {Mac(0x41, 2),
         11,
         "not held",
         "kestrelctl: firmware_version: asked 2.3.1, the station holds 2.0.0 after its restart",
         {{"firmware_version", "2.0.0"}}},
        {Mac(0x41, 3), 12, "written, not verified",
         "kestrelctl: written, not verified: the station did not answer the read back after its "
         "restart",
         nullptr},
    };
    for (const Case& c : cases) {
        // The password comes through the environment because RunCtl gives kestrelctl an empty
        // standard input.
        const CtlRun run = RunCtl(scratch,
                                  "--json upgrade " + c.station + " " + scratch.Path("image.bin") +
                                      " --expect 2.3.1",
                                  "KESTREL_PASSWORD=admin");
        EXPECT_EQ(run.status, c.status) << c.station << ": " << run.err;
        const json row = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(row.is_object()) << run.out;
        EXPECT_EQ(row.value("result", ""), c.result) << run.out;
        // The default equals the expected value, so a row that leaves out verified is not failed
        // by this check.
        EXPECT_EQ(row.value("verified", !c.status), c.status == 0) << run.out;
        EXPECT_EQ(row.value("after", json()), c.after) << run.out;
        if (!c.line.empty()) {
            EXPECT_TRUE(Has(run.err, c.line + "\n")) << run.err;
        }
        // The whole image reached each station: the failure is what it runs after.
        EXPECT_EQ(sim.CountLines({c.station == Mac(0x41, 1)   ? " takes "
                                  : c.station == Mac(0x41, 2) ? " keeps "
                                                              : " gone ",
                                  "upgrade-received", "crc=ok"}),
                  1);
    }
    // What "2.3" asks is what show prints as 2.3.0; anything else is refused
    // before a station is searched, by upgrade and check alike.
    const CtlRun loose = RunCtl(
        scratch, "upgrade " + Mac(0x41, 1) + " " + scratch.Path("image.bin") + " --expect 2.x",
        "KESTREL_PASSWORD=admin");
    // A version that cannot be read is a usage error with status 2.
    EXPECT_EQ(loose.status, 2) << loose.err;
    EXPECT_TRUE(Has(loose.err, "--expect: a firmware version")) << loose.err;
    const CtlRun checked =
        RunCtl(scratch, "check --image " + scratch.Path("image.bin") + " --expect 2.x");
    EXPECT_EQ(checked.status, 2) << checked.err;
    EXPECT_EQ(
        RunCtl(scratch, "check --image " + scratch.Path("image.bin") + " --expect 2.3").status, 0);
    // Only the three upgrades of the cases reached a station; the refused and checked runs sent no
    // request.
    EXPECT_EQ(sim.CountLines({" rx upgrade-request"}), 3);
}

TEST(FirmwareExpect, all_twice_leaves_the_stations_at_the_version_alone_the_second_time) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(
        {.adapters = {"fy0"},
         .serial = false,
         .stations = {
             "name=a,link=fy0s,mac=" + Mac(0x42, 1) + "," + NewVersion,
             "name=b,link=fy0s,mac=" + Mac(0x42, 2) + "," + NewVersion,
             "name=worn,link=fy0s,mac=" + Mac(0x42, 3) + "," + NewVersion + ",keeps=firmware",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    ScratchDir scratch;
    WriteWholeFile(scratch.Path("image.bin"), FirmwareImage(3000));
    const std::string command =
        "--json upgrade --all " + scratch.Path("image.bin") + " --expect 2.3.1";
    const CtlRun first = RunCtl(scratch, command, "KESTREL_PASSWORD=admin");
    // One station not holding the version makes the whole run end with 9.
    EXPECT_EQ(first.status, 9) << first.err;
    auto rows = RowsByStation(first.out);
    ASSERT_EQ(rows.size(), 3u) << first.out;
    for (const int n : {1, 2}) {
        const json& row = rows[Mac(0x42, n)];
        EXPECT_EQ(row.value("result", ""), "upgraded") << row;
        EXPECT_EQ(row.value("verified", false), true) << row;
        EXPECT_EQ(row.value("after", json()), json({{"firmware_version", "2.3.1"}})) << row;
    }
    const json& worn = rows[Mac(0x42, 3)];
    EXPECT_EQ(worn.value("result", ""), "not held") << worn;
    EXPECT_EQ(worn.value("exit_code", 0), 11) << worn;
    EXPECT_EQ(worn.value("verified", true), false) << worn;
    EXPECT_EQ(worn.value("not_held", json()),
              json::parse(R"([{"field": "firmware_version", "asked": "2.3.1", "holds": "2.0.0"}])"))
        << worn;
    EXPECT_TRUE(Has(first.err, Mac(0x42, 3) +
                                   ": firmware_version: asked 2.3.1, the station holds 2.0.0 "
                                   "after its restart"))
        << first.err;

    // The second run sends no image to a station that runs the version.
    const CtlRun second = RunCtl(scratch, command, "KESTREL_PASSWORD=admin");
    EXPECT_EQ(second.status, 9) << second.err;
    rows = RowsByStation(second.out);
    for (const int n : {1, 2}) {
        EXPECT_EQ(rows[Mac(0x42, n)].value("result", ""), "current") << second.out;
        EXPECT_EQ(rows[Mac(0x42, n)].value("verified", false), true) << second.out;
    }
    EXPECT_EQ(rows[Mac(0x42, 3)].value("result", ""), "not held") << second.out;
    // a and b received one request over both runs; worn, still reporting its old version, got an
    // image each time.
    EXPECT_EQ(sim.CountLines({" a fy0s rx upgrade-request"}), 1);
    EXPECT_EQ(sim.CountLines({" b fy0s rx upgrade-request"}), 1);
    EXPECT_EQ(sim.CountLines({" worn fy0s rx upgrade-request"}), 2);
}

TEST(FirmwareExpect, a_failure_limit_stops_the_roll_and_names_the_stations_not_started) {
    SKIP_WITHOUT_NAMESPACE();
    std::vector<std::string> stations;
    // s1 refuses the upgrade, and the other three would take it.
    for (int n = 1; n <= 4; ++n)
        stations.push_back("name=s" + std::to_string(n) + ",link=fz0s,mac=" + Mac(0x43, n) + "," +
                           NewVersion + (n == 1 ? ",fault=refuse-upgrade" : ""));
    SimStations sim({.adapters = {"fz0"}, .serial = false, .stations = stations});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    ScratchDir scratch;
    WriteWholeFile(scratch.Path("image.bin"), FirmwareImage(2000));
    // With one at a time and one failure allowed, the run stops after the refusal, wherever s1
    // comes in the scan's order.
    const CtlRun run = RunCtl(scratch,
                              "--json upgrade --all " + scratch.Path("image.bin") +
                                  " --expect 2.3.1 --max-parallel 1 --max-failures 1",
                              "KESTREL_PASSWORD=admin");
    EXPECT_EQ(run.status, 9) << run.err;
    const json rows = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 4u) << run.out;
    // One at a time in the scan's order: those before the refusal are
    // upgraded, every one after it is left as it was and named.
    std::vector<std::string> results, notStarted;
    for (const json& row : rows) {
        results.push_back(row.value("result", ""));
        if (results.back() == "not started") notStarted.push_back(row.value("station", ""));
    }
    // The refusal's position is looked up because the scan's order of the stations is not fixed by
    // the test.
    const auto refused = std::find(results.begin(), results.end(), "refused");
    ASSERT_NE(refused, results.end()) << run.out;
    EXPECT_TRUE(std::all_of(results.begin(), refused, [](const std::string& r) {
        return r == "upgraded";
    })) << run.out;
    EXPECT_TRUE(std::all_of(refused + 1, results.end(), [](const std::string& r) {
        return r == "not started";
    })) << run.out;
    for (const std::string& station : notStarted) {
        EXPECT_TRUE(Has(run.err, station)) << run.err;
        EXPECT_EQ(
            sim.CountLines({"s" + std::string(1, station.back()) + " fz0s rx upgrade-request"}), 0);
    }
    EXPECT_TRUE(Has(run.err, "1 upgrade failed (--max-failures 1): not started: ")) << run.err;
}

TEST(FirmwareDesiredState, check_reports_the_drift_apply_reaches_the_version_and_metrics_agree) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim(
        {.adapters = {"fd0"},
         .serial = false,
         .stations = {
             "name=a,link=fd0s,mac=" + Mac(0x44, 1) + "," + NewVersion + ",restart-ms=50",
             "name=b,link=fd0s,mac=" + Mac(0x44, 2) + "," + NewVersion + ",restart-ms=50",
             "name=c,link=fd0s,mac=" + Mac(0x44, 3) + "," + NewVersion + ",restart-ms=50",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    ScratchDir scratch;
    RunCommand("mkdir -p '" + scratch.Path("images") + "'");
    WriteWholeFile(scratch.Path("images/nr11-2.3.1.bin"), FirmwareImage(3000));
    // a names the version, b and c have it from their model; b's channel too.
    const std::string state = scratch.Path("state.json");
    // The firmware map ties a version to an image path given relative to the file, and the models
    // map gives every NR-11 a version. Station a also names the version itself, b adds a channel,
    // and c takes only what its model gives.
    WriteWholeFile(state, R"({
  "firmware": {"2.3.1": "images/nr11-2.3.1.bin"},
  "models": {"NR-11": {"firmware_version": "2.3.1"}},
  ")" + Mac(0x44, 1) + R"(": {"firmware_version": "2.3.1"},
  ")" + Mac(0x44, 2) + R"(": {"channel": 11},
  ")" + Mac(0x44, 3) + R"(": {}
})");
    // The state file passes its check before anything is run.
    EXPECT_EQ(RunCtl(scratch, "check --state " + state).status, 0);
    const std::string metrics =
        "metrics --output - --state " + scratch.Path("remembered.json") + " --desired " + state;
    const CtlRun dry = RunCtl(scratch, "apply --check " + state);
    EXPECT_EQ(dry.status, 0) << dry.err;
    const auto lines = Lines(dry.out);
    // Of the four lines, the second and third are those of a and b.
    ASSERT_EQ(lines.size(), 4u) << dry.out;
    EXPECT_EQ(lines[1], Mac(0x44, 1) + "   would change  firmware_version 2.0.0 -> 2.3.1");
    EXPECT_EQ(lines[2],
              Mac(0x44, 2) + "   would change  firmware_version 2.0.0 -> 2.3.1; channel 6 -> 11");
    // The dry run sent no upgrade request to any station.
    EXPECT_EQ(sim.CountLines({" rx upgrade-request"}), 0);

    const CtlRun applied = RunCtl(scratch, "--json apply " + state, "KESTREL_PASSWORD=admin");
    EXPECT_EQ(applied.status, 0) << applied.err;
    auto rows = RowsByStation(applied.out);
    ASSERT_EQ(rows.size(), 3u) << applied.out;
    for (const int n : {1, 2, 3}) {
        const json& row = rows[Mac(0x44, n)];
        EXPECT_EQ(row.value("result", ""), "changed") << row;
        EXPECT_EQ(row.value("verified", false), true) << row;
        EXPECT_EQ(row["after"].value("firmware_version", ""), "2.3.1") << row;
        // The firmware change is listed first, and b's channel change follows it.
        EXPECT_EQ(row["changes"].at(0), "firmware_version 2.0.0 -> 2.3.1") << row;
    }
    EXPECT_EQ(rows[Mac(0x44, 2)]["changes"].at(1), "channel 6 -> 11");
    // b's channel command was sent once.
    EXPECT_EQ(sim.CountLines({" b fd0s rx command \"ATc=11"}), 1);
    // Never every station of the site at once.
    EXPECT_EQ(sim.CountLines({" rx upgrade-request"}), 3);
    // The log shows at most two stations between their request and their transfer's end at any one
    // time.
    EXPECT_LE(MostUpgradingAtOnce(sim.LogLines()), 2);

    // The metrics read the remembered file and the desired state, and show no firmware drift and
    // every station in its desired state.
    const std::string after = RunCtl(scratch, metrics).out;
    for (const int n : {1, 2, 3}) {
        EXPECT_EQ(Sample(after, "kestrel_station_drift",
                         {"station=\"" + Mac(0x44, n) + "\"", "field=\"firmware_version\""}),
                  "0")
            << after;
        EXPECT_EQ(
            Sample(after, "kestrel_station_in_desired_state", {"station=\"" + Mac(0x44, n) + "\""}),
            "1");
    }

    // A second run sends no image again.
    const CtlRun again = RunCtl(scratch, "apply " + state, "KESTREL_PASSWORD=admin");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(Has(again.out, " changed")) << again.out;
    // The request count is still 3, so the stations already at 2.3.1 got no image.
    EXPECT_EQ(sim.CountLines({" rx upgrade-request"}), 3);
}

TEST(FirmwareDesiredState, a_version_no_image_brings_fails_that_station_and_writes_nothing_to_it) {
    SKIP_WITHOUT_NAMESPACE();
    SimStations sim({.adapters = {"fe0"},
                     .serial = false,
                     .stations = {
                         "name=a,link=fe0s,mac=" + Mac(0x45, 1),
                         "name=b,link=fe0s,mac=" + Mac(0x45, 2),
                     }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    SetAbsentComPorts();
    ScratchDir scratch;
    const std::string state = scratch.Path("state.json");
    // a asks version 2.4 and channel 11, with no firmware map to reach that version; b asks only
    // channel 11.
    WriteWholeFile(state, "{\"" + Mac(0x45, 1) +
                              "\": {\"firmware_version\": \"2.4\", \"channel\": 11}, \"" +
                              Mac(0x45, 2) + "\": {\"channel\": 11}}");
    const CtlRun run = RunCtl(scratch, "apply " + state, "KESTREL_PASSWORD=admin");
    EXPECT_EQ(run.status, 9) << run.err;
    EXPECT_TRUE(Has(run.out, "firmware_version: asked 2.4, the station runs 2.0.0, and the "
                             "file's \"firmware\" names no image that brings it"))
        << run.out;
    // a receives no command line of this form at all, while b's channel write still goes through:
    // a's failure does not stop b.
    EXPECT_EQ(sim.CountLines({" a fe0s rx command \"AT#999=1"}), 0);
    EXPECT_EQ(sim.CountLines({" b fe0s rx command \"ATc=11"}), 1);

    // An image that fails its check is refused before any station is searched.
    WriteWholeFile(scratch.Path("bad.bin"), "not an image");
    // bad.bin, named as the image of 2.4, has no valid checksum.
    WriteWholeFile(state, "{\"firmware\": {\"2.4\": \"bad.bin\"}, \"" + Mac(0x45, 1) +
                              "\": {\"firmware_version\": \"2.4\"}}");
    // The log's length is recorded so that any station contacted by the two runs below would show
    // as new lines.
    const int before = static_cast<int>(sim.LogLines().size());
    // Both the dry run and the check end with 7 for the bad image.
    EXPECT_EQ(RunCtl(scratch, "apply --check " + state).status, 7);
    EXPECT_EQ(RunCtl(scratch, "check --state " + state).status, 7);
    EXPECT_EQ(static_cast<int>(sim.LogLines().size()), before);
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    // main enters the namespace before any test runs, and the tests skip themselves when it is not
    // in effect.
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
