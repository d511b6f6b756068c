// What kestrelctl does with a read that did not answer every query: nothing
// is written from it, and export writes only what apply takes back. Judged
// by exit status, what kestrelctl says and what the simulated stations saw.
#include "tests/e2e/CtlProcess.h"
#include "tests/e2e/SimStations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kestrel::test {
namespace {

using nlohmann::json;

#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)"

// Two hex bytes at the end. Mac(7, 1) gives 02-00-00-00-07-01, which is 17 characters plus the
// terminating NUL within the 18.
std::string Mac(int fifth, int last) {
    char text[18];
    std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", fifth, last);
    return text;
}

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PartialRead, nothing_is_written_and_the_unanswered_queries_are_named) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string a = Mac(7, 1), b = Mac(7, 2);
    // Station a never answers the channel query and b never answers the access list's count, so
    // every read of them comes back partial.
    SimStations sim({.adapters = {"kq0"},
                     .stations = {
                         // The channel reply is lost, every time.
                         "name=a,link=kq0s,mac=" + a + ",silent-to=AT#c,essid=alpha,channel=6",
                         // The access list's count is lost.
                         "name=b,link=kq0s,mac=" + b + ",silent-to=ATsn,acl=0011223344AA",
                     }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ScratchDir scratch;
    const std::string file = scratch.Path("desired.json");
    // Asks for a change on both stations, so apply has to meet both gaps.
    WriteWholeFile(file,
                   "{\"" + a + R"(": {"channel": 11}, ")" + b + R"(": {"access": {"list": []}}})");
    const std::string env = "KESTREL_PASSWORD=admin";

    struct Case {
        std::string arguments;
        int status;
        std::string said; // in standard output or standard error
    };
    // As these cases expect, losing the channel reply leaves both channel and domain unanswered.
    const std::string configGap = "unanswered: channel, domain";
    // Single commands end with 4, and apply ends with 9. apply --check fails as well, since it
    // cannot compare against a partial read. The human-readable lines pad the station column,
    // which is why the expected text has runs of spaces.
    const Case cases[] = {
        {"set " + a + " --channel 11", 4, configGap},
        {"set " + a + " --essid beta", 4, configGap},
        {"acl " + a + " add 001122334455", 4, configGap},
        {"acl " + a + " mode include", 4, configGap},
        {"show " + a, 4, configGap},
        {"acl " + b + " add 001122334455", 4, "unanswered: access list"},
        {"acl " + b + " del 0011223344AA", 4, "unanswered: access list"},
        {"apply --check " + file, 9, a + "   failed        no answer to: channel, domain"},
        {"apply " + file, 9, b + "   failed        no answer to: access list"},
        {"--json apply " + file, 9, "\"error\": \"no answer to: channel, domain\""},
    };
    for (const Case& c : cases) {
        const CtlRun run = RunCtl(scratch, c.arguments, env);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out << run.err;
        EXPECT_TRUE(Holds(run.out + run.err, c.said)) << c.arguments << "\n" << run.out << run.err;
    }
    // Not a setting or a store reached either station; a's read stopped
    // before any session (b's list is read inside the session it opened).
    for (const char* write : {"ATn3", "ATESSID=", "ATc=", "ATs+", "ATs-", "ATsa1", "AT&w"})
        EXPECT_EQ(sim.CountLines({" rx command \"" + std::string(write)}), 0) << write;
    EXPECT_EQ(sim.CountLines({" a kq0s rx command \"AT#999=1"}), 0);
}

TEST(ExportBackup, writes_only_what_apply_takes_back_and_names_the_rest) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string whole = Mac(8, 1), noChannel = Mac(8, 2), noEssid = Mac(8, 3),
                      quoted = Mac(8, 4), oddEntry = Mac(8, 5);
    SimStations sim(
        {.adapters = {"kx0"},
         .stations = {
             "name=whole,link=kx0s,mac=" + whole +
                 ",essid=plain,channel=3,acl=0011223344AA,acl-mode=include",
             "name=nochan,link=kx0s,mac=" + noChannel + ",silent-to=AT#c",
             "name=noessid,link=kx0s,mac=" + noEssid + ",silent-to=ATESSID",
             "name=quoted,link=kx0s,mac=" + quoted + ",essid=Say \"hi\",channel=9",
             "name=odd,link=kx0s,mac=" + oddEntry + ",acl=0011223344AA,acl-text=0123456789A\\r",
         }});
    std::string why;
    ASSERT_TRUE(sim.Ready(&why)) << why;
    ScratchDir scratch;

    // Ends with 9 because two stations could not be read whole, though the other stations are
    // still written.
    const CtlRun exported = RunCtl(scratch, "--json export");
    EXPECT_EQ(exported.status, 9) << exported.err;
    const json backup = json::parse(exported.out, nullptr, false);
    ASSERT_TRUE(backup.is_object()) << exported.out;

    struct Case {
        std::string station;
        json entry; // null: not written
        std::string said;
    };
    // The quoted station loses only its ESSID, because apply rejects a double quote. The odd
    // station keeps its access mode but loses its list, because one entry is not a station
    // address. The stations that could not be read whole are left out of the backup.
    const Case cases[] = {
        {whole,
         {{"type", "ap"},
          {"essid", "plain"},
          {"channel", 3},
          {"access", {{"mode", "include"}, {"list", {"0011223344AA"}}}},
          {"firmware_version", "2.0.0"}},
         ""},
        {noChannel, nullptr,
         noChannel + ": not written: the station did not answer every query (unanswered: "
                     "channel, domain)"},
        {noEssid, nullptr,
         noEssid + ": not written: the station did not answer every query (unanswered: ESSID, "
                   "channel, domain)"},
        {quoted,
         {{"type", "ap"},
          {"channel", 9},
          {"access", {{"mode", "exclude"}, {"list", json::array()}}},
          {"firmware_version", "2.0.0"}},
         quoted + ": essid left out: apply cannot send it back: The ESSID must not contain a "
                  "double quote"},
        {oddEntry,
         {{"type", "ap"},
          {"essid", "kestrel"},
          {"channel", 6},
          {"access", {{"mode", "exclude"}}},
          {"firmware_version", "2.0.0"}},
         oddEntry + ": access.list left out: the entry \"0123456789A\\r\" is no station address"},
    };
    for (const Case& c : cases) {
        if (c.entry.is_null()) {
            EXPECT_FALSE(backup.contains(c.station)) << c.station;
        } else {
            EXPECT_EQ(backup.value(c.station, json()), c.entry) << c.station;
        }
        if (!c.said.empty()) {
            EXPECT_TRUE(Holds(exported.err, c.said)) << exported.err;
        }
    }
    // The same in the report that ends standard error.
    const std::string last =
        exported.err.substr(exported.err.rfind('\n', exported.err.size() - 2) + 1);
    const json report = json::parse(last, nullptr, false);
    std::map<std::string, json> failed, leftOut;
    // Collects the stations that failed with their unanswered fields, and the stations that lost a
    // field with that field's name. These must match the messages checked above.
    for (const json& row : report.value("failed", json::array()))
        failed[row.value("station", "")] = row.value("unanswered", json());
    for (const json& row : report.value("left_out", json::array()))
        leftOut[row.value("station", "")] = row.value("field", json());
    EXPECT_EQ(failed, (std::map<std::string, json>{{noChannel, {"channel", "domain"}},
                                                   {noEssid, {"ESSID", "channel", "domain"}}}))
        << last;
    EXPECT_EQ(leftOut, (std::map<std::string, json>{{quoted, "essid"}, {oddEntry, "access.list"}}))
        << last;

    // The backup as it is finds nothing to change.
    WriteWholeFile(scratch.Path("backup.json"), exported.out);
    const CtlRun check = RunCtl(scratch, "apply --check " + scratch.Path("backup.json"));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (const std::string& station : {whole, quoted, oddEntry})
        EXPECT_TRUE(Holds(check.out, station + "   unchanged\n")) << check.out;
    EXPECT_EQ(sim.CountLines({" rx command \"AT#999=1"}), 0);
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    // Entered before GoogleTest starts, so all tests run inside the namespace. Real serial ports
    // are hidden.
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
