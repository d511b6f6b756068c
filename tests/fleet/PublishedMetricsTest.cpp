// Root's publishing step holds the run's file to what kestrelctl metrics
// writes: other families, label names it never writes, timestamps, times to
// come, floods of series and bytes that are no text are refused, saying
// which line and why.
#include "fleet/PublishedMetrics.h"

#include "station/Discovery.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::fleet {
namespace {

// The run's current time; line-ending times are compared against it, so 1800000601 (601 seconds
// after it) is refused as a time to come.
constexpr double Now = 1'800'000'000;
// One whole sample line ending in a newline; the cut-line case drops only that newline, which is
// refused with no line number.
const std::string Up = "kestrel_station_up{station=\"02-00-00-0A-00-01\",adapter=\"eth0\"} 1\n";
const std::string Head = "# HELP kestrel_station_up 1 when the station answered.\n"
                         "# TYPE kestrel_station_up gauge\n";

// Runs the check with this PC's adapter count (1 unless given) and Now, and returns the refusal
// text, empty when the text is passed on.
std::string Refusal(const std::string& text, size_t adapters = 1) {
    return RefusalOfPublishedMetrics(text, {adapters, Now});
}

TEST(PublishedMetrics, only_what_kestrelctl_writes_is_passed_on) {
    // An empty file is passed on.
    EXPECT_EQ(Refusal(""), "");
    // Everything here must pass: an escaped quote and backslash, a UTF-8 é, empty label values, an
    // exponent in 1.5e-05, NaN as a sample value, and a time equal to Now.
    EXPECT_EQ(Refusal(Head + Up + "kestrel_scan_end_timestamp_seconds 1800000000\n" +
                      "kestrel_station_info{station=\"x\",adapter=\"\",essid=\"a\\\"b\\\\c \xc3\xa9"
                      "\",link=\"\",manufacturer=\"\",product=\"\",model=\"\","
                      "firmware_version=\"\",network_type=\"\",channel=\"\",domain=\"\"} 1\n" +
                      "kestrel_scan_duration_seconds 1.5e-05\nkestrel_station_busy{station=\"x\","
                      "adapter=\"\"} NaN\n"),
              "");
    // Each case pairs a text with the exact refusal, whose line number counts from 1 and includes
    // the HELP and TYPE lines.
    const struct {
        const char* name;
        std::string text;
        std::string refusal;
    } cases[] = {
        {"another package's family", Head + Up + "node_systemd_unit_state{name=\"x\"} 1\n",
         "line 4: the family node_systemd_unit_state, which kestrelctl does not write"},
        {"a family of ours it does not write", "kestrel_station_password 1\n",
         "line 1: the family kestrel_station_password, which kestrelctl does not write"},
        {"its help for another family", "# HELP node_load1 x\n",
         "line 1: the family node_load1, which kestrelctl does not write"},
        {"a type other than gauge", "# TYPE kestrel_station_up counter\n",
         "line 1: a type other than gauge: counter"},
        {"another comment", "# kestrel\n", "line 1: a comment that kestrelctl does not write"},
        {"a label it never writes", "kestrel_station_up{station=\"x\",job=\"y\"} 1\n",
         "line 1: the label job on kestrel_station_up, which kestrelctl does not write"},
        {"a label twice", "kestrel_station_up{station=\"x\",station=\"y\"} 1\n",
         "line 1: the label station twice"},
        {"a timestamped sample", Head + "kestrel_station_up{station=\"x\"} 1 1800000000000\n",
         "line 3: a sample with a timestamp (1800000000000), which kestrelctl never writes"},
        {"a run time to come", "kestrel_scan_end_timestamp_seconds 2082758400\n",
         "line 1: the time 2082758400 of kestrel_scan_end_timestamp_seconds, which is later "
         "than now"},
        {"a sighting to come",
         "kestrel_station_last_seen_timestamp_seconds{station=\"x\"} 1800000601\n",
         "line 1: the time 1800000601 of kestrel_station_last_seen_timestamp_seconds, which is "
         "later than now"},
        {"a time that is none", "kestrel_scan_end_timestamp_seconds +Inf\n",
         "line 1: the time +Inf of kestrel_scan_end_timestamp_seconds"},
        {"a control byte in a value", "kestrel_station_up{station=\"a\x1b[2J\"} 1\n",
         "line 1: a value of the label station that kestrelctl does not write"},
        {"bytes that are no UTF-8", "kestrel_station_up{station=\"caf\xe9\"} 1\n",
         "line 1: a value of the label station that kestrelctl does not write"},
        {"a value that is no number", "kestrel_station_up 0x10\n",
         "line 1: a sample value that is no number: 0x10"},
        {"a cut line", Up.substr(0, Up.size() - 1), "its last line is cut short"},
        {"shown safely", "kestrel_\x1b[31m 1\n",
         "line 1: the family kestrel_, which kestrelctl does not write"},
        {"a blank line", Up + "\n", "line 2: no metric"},
    };
    // The case's name is printed with a failure, since all cases share one expectation.
    for (const auto& c : cases)
        EXPECT_EQ(Refusal(c.text), c.refusal) << c.name;
}

// A site has at most MostStationsPerAdapter stations behind each adapter;
// one adapter more covers the serial station, the desired state's stations
// never found and those remembered on an adapter gone since.
TEST(PublishedMetrics, a_flood_of_series_beyond_what_a_site_of_this_pc_gives_is_refused) {
    // Builds `series` lines of one family whose station labels are 0, 1, 2…, so every line is a
    // new series.
    const auto flood = [](const char* family, size_t series) {
        std::string text;
        for (size_t n = 0; n < series; ++n)
            text += std::string(family) + "{station=\"" + std::to_string(n) + "\"} 1\n";
        return text;
    };
    // With one adapter the limit is one adapter plus one more, so twice MostStationsPerAdapter
    // (4096 × 2 = 8192, as the refusal text shows).
    const size_t most = MostStationsPerAdapter * 2;
    // The limit checked directly agrees with what the flood below finds.
    EXPECT_EQ(MostSeriesOf(*FindKnownFamily("kestrel_station_up"), 1), most);
    // Exactly the limit is passed; one series more is refused on the first line past it.
    EXPECT_EQ(Refusal(flood("kestrel_station_up", most)), "");
    EXPECT_EQ(Refusal(flood("kestrel_station_up", most + 1)),
              "line " + std::to_string(most + 1) + ": more than " + std::to_string(most) +
                  " series of kestrel_station_up (at most 4096 stations for each of this PC's 1 "
                  "adapters and one more)");
    // Families with a series per query count them.
    EXPECT_EQ(Refusal(flood("kestrel_station_query_answered", most * 7)), "");
    // With 3 adapters the limit is 4096 × (3 + 1) = 16384, so the first refused line is 16385; the
    // check stops there instead of reading all 200000 lines.
    EXPECT_EQ(Refusal(flood("kestrel_station_up", 200'000), 3).substr(0, 12), "line 16385: ");
    // One run's series once.
    EXPECT_EQ(Refusal("kestrel_scan_success 1\nkestrel_scan_success 1\n").substr(0, 7), "line 2:");
}

} // namespace
} // namespace kestrel::fleet
