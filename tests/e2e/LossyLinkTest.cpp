// kestrelctl over a lossy link: stations that lose a share of their frames in
// both directions, seeded so that a failing case can be run again. Every
// command either gives the right result or reports a failure, and no station
// ever stores a value nobody asked for (judged by what the simulator says it
// stored).
#include "tests/e2e/CtlProcess.h"
#include "tests/e2e/SimStations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::test {
namespace {

using nlohmann::json;

#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

// Builds the dash-separated station address that both the simulator options and kestrelctl
// arguments use; Mac(9, 1) gives "02-00-00-00-09-01", 17 characters plus the terminator, which is
// why the buffer holds 18.
std::string Mac(int fifth, int last) {
    char text[18];
    std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", fifth, last);
    return text;
}

// An image of the given size: bytes, then their CRC-16/CCITT-FALSE, low byte first.
std::string FirmwareImage(size_t size) {
    // The body is a fixed pattern, so the upgrade check can compare got.bin byte for byte; for i =
    // 33, 33 * 37 + (33 >> 5) = 1222, and 1222 & 0xFF = 198.
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 37 + (i >> 5)) & 0xFF);
    return ImageWithCrc(std::move(body));
}

using Setting = std::pair<std::string, int>; // ESSID, channel

// What the station's log says it stored ("-- stored ... essid=\"x\" channel=N").
std::vector<Setting> StoredSettings(const SimStations& sim, const std::string& name) {
    // Settings come back in log order, so back() is the latest store for that station.
    std::vector<Setting> stored;
    for (const std::string& line : sim.LogLines()) {
        // The name is matched with a space on each side so "one" does not pick up lines of another
        // station whose name merely contains it.
        if (line.find(" " + name + " ") == std::string::npos) continue;
        const size_t at = line.find(" -- stored type=3 essid=\"");
        if (at == std::string::npos) continue;
        // start is just past the quote that opens the ESSID, and end is the last closing quote
        // before channel=, so a quote inside the ESSID still parses; essid="lossy" channel=11
        // yields ("lossy", 11).
        const size_t start = line.find('"', at) + 1, end = line.rfind("\" channel=");
        stored.emplace_back(line.substr(start, end - start),
                            std::stoi(line.substr(end + std::string("\" channel=").size())));
    }
    return stored;
}

// share is the loss option handed to both stations, and seed is station one's seed; station two
// uses seed + 100, so the two do not lose the same frames.
struct LossCase {
    double share;
    int seed;
};

class LossyLink : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyLink, every_command_is_right_or_fails_and_nothing_unasked_is_stored) {
    SKIP_WITHOUT_NAMESPACE();
    const LossCase loss = GetParam();
    ScratchDir scratch;
    const std::string one = Mac(9, 1), two = Mac(9, 2);
    const std::string lossy = ",loss=" + std::to_string(loss.share) + ",restart-ms=200," +
                              "retry-ms=300,retries=30,block-size=256";
    SimStations sim({.adapters = {"kz0"},
                     .stations = {
                         "name=one,link=kz0s,mac=" + one +
                             ",essid=first,channel=6,seed=" + std::to_string(loss.seed) + lossy,
                         "name=two,link=kz0s,mac=" + two +
                             ",essid=second,channel=1,seed=" + std::to_string(loss.seed + 100) +
                             lossy + ",image-out=" + scratch.Path("got.bin"),
                     }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    const std::string env = "KESTREL_PASSWORD=admin";
    // Every value either station may hold: its own, and what was asked of it.
    const std::set<std::string> essids = {"first", "second", "lossy", "other"};
    const std::set<int> channels = {6, 1, 11, 3, 9};
    // Any value from the set passes, because under loss an earlier set or apply may or may not
    // have landed before a read.
    const auto judgeRead = [&](const json& essid, const json& channel, const std::string& what) {
        EXPECT_TRUE(essid.is_string() && essids.count(essid.get<std::string>())) << what;
        EXPECT_TRUE(channel.is_number() && channels.count(channel.get<int>())) << what;
    };

    const CtlRun scan = RunCtl(scratch, "--json scan");
    const json rows = json::parse(scan.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << scan.out << scan.err;
    // Rows that list unanswered queries are not judged, since their fields may be missing.
    for (const json& row : rows)
        if (row.value("unanswered", json::array()).empty())
            judgeRead(row["essid"], row["channel"], "scan: " + row.dump());

    const CtlRun show = RunCtl(scratch, "--json show " + one);
    // Under loss, show either succeeds with plausible values and a model, or exits non-zero with a
    // message.
    if (show.status == 0) {
        const json shown = json::parse(show.out, nullptr, false);
        judgeRead(shown["essid"], shown["channel"], "show: " + show.out);
        // A lost firmware reply must not pass for a station without a model.
        EXPECT_TRUE(shown["model"].is_string() && !shown["model"].get<std::string>().empty())
            << "show: " << show.out;
    } else {
        EXPECT_FALSE(show.err.empty()) << "a failed show says why";
    }

    const CtlRun set = RunCtl(scratch, "set " + one + " --essid lossy --channel 11", env);
    if (set.status == 0) {
        // Only set has written to station one so far, so its last store must be exactly what set
        // asked for.
        const auto stored = StoredSettings(sim, "one");
        ASSERT_FALSE(stored.empty()) << set.err;
        EXPECT_EQ(stored.back(), Setting("lossy", 11)) << set.err;
    } else {
        EXPECT_FALSE(set.err.empty()) << "a failed set says why";
        std::printf("set: %s", set.err.c_str());
    }

    // Station one is given only a channel, so its stored ESSID is whatever it held then: "lossy"
    // if set landed, "first" if not; both pairs are in the asked set below.
    WriteWholeFile(scratch.Path("desired.json"), "{\"" + one + R"(": {"channel": 3}, ")" + two +
                                                     R"(": {"essid": "other", "channel": 9}})");
    const CtlRun apply = RunCtl(scratch, "--json apply " + scratch.Path("desired.json"), env);
    const json outcomes = json::parse(apply.out, nullptr, false);
    ASSERT_TRUE(outcomes.is_array()) << apply.out << apply.err;
    // apply's exit status must be zero exactly when no per-station outcome reports "failed".
    EXPECT_EQ(apply.status == 0,
              std::none_of(outcomes.begin(), outcomes.end(),
                           [](const json& o) { return o["result"] == "failed"; }))
        << apply.out;
    for (const json& outcome : outcomes) {
        // Outcomes other than "changed" are not checked against the log here; the sweep at the end
        // still covers every store.
        if (outcome["result"] != "changed") continue;
        const bool isOne = outcome["station"] == one;
        const auto stored = StoredSettings(sim, isOne ? "one" : "two");
        ASSERT_FALSE(stored.empty()) << outcome.dump();
        if (isOne)
            EXPECT_EQ(stored.back().second, 3) << outcome.dump();
        else
            EXPECT_EQ(stored.back(), Setting("other", 9)) << outcome.dump();
    }

    const std::string image = FirmwareImage(2048);
    WriteWholeFile(scratch.Path("image.bin"), image);
    const CtlRun upgrade = RunCtl(scratch, "upgrade " + two + " " + scratch.Path("image.bin"), env);
    // On success the image the station wrote out must equal the one sent, CRC included.
    if (upgrade.status == 0)
        EXPECT_EQ(ReadWholeFile(scratch.Path("got.bin")), image) << upgrade.err;
    else
        EXPECT_FALSE(upgrade.err.empty()) << "a failed upgrade says why";

    // Stored: only what was asked, whole. The type was never asked for.
    const std::set<Setting> asked = {{"lossy", 11}, {"lossy", 3}, {"first", 3}, {"other", 9}};
    // Every store logged by either station must be one of the pairs some command asked for, so a
    // half-applied or mixed setting fails.
    for (const char* name : {"one", "two"})
        for (const Setting& stored : StoredSettings(sim, name))
            EXPECT_TRUE(asked.count(stored))
                << name << " stored " << stored.first << " " << stored.second;
    // No logged command may start with ATn followed by 1, 2, 4 or 5; the ATn query without a digit
    // does not match these prefixes.
    for (const char* type : {"ATn1", "ATn2", "ATn4", "ATn5"})
        EXPECT_EQ(sim.CountLines({" rx command \"" + std::string(type)}), 0) << type;
    // Share and seed are printed with the statuses and the number of lost frames, so a failing
    // case can be found and run again.
    std::printf(
        "loss %.2f seed %d: scan %d, show %d, set %d, apply %d, upgrade %d; frames lost %d\n",
        loss.share, loss.seed, scan.status, show.status, set.status, apply.status, upgrade.status,
        sim.CountLines({" -- lost "}));
}

INSTANTIATE_TEST_SUITE_P(SharesAndSeeds, LossyLink,
                         ::testing::Values(LossCase{0.01, 5}, LossCase{0.1, 7}, LossCase{0.2, 3},
                                           LossCase{0.35, 11}),
                         [](const auto& info) {
                             // Case names carry the share in hundredths and the seed;
                             // LossCase{0.1, 7} becomes "share10_seed7".
                             return "share" +
                                    std::to_string(static_cast<int>(info.param.share * 100)) +
                                    "_seed" + std::to_string(info.param.seed);
                         });

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    // Runs before InitGoogleTest and before any test, so every test's namespace check sees the
    // result of this step.
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
