// What a read back after a write makes of the station's answers: the fields
// asked and not held, named with both values, and the verification a worker
// hands back to apply, taken only when it is whole.
#include "cli/Verify.h"
#include "station/ConfigRead.h"

#include <gtest/gtest.h>

namespace kestrel::cli {
namespace {

using nlohmann::json;

// Builds the answers a complete read back gives: every configuration query answered and a domain
// set. Access is Exclude with one entry, and counts as answered only when accessRead is true.
StationAnswers ReadBack(int32_t type, const char* essid, int32_t channel, bool accessRead) {
    StationAnswers answers;
    answers.config.networkType = type;
    SetText(answers.config.essid, essid);
    answers.config.channel = channel;
    answers.config.domain = 2; // ETSI: 1 to 13
    answers.config.answeredQueries = AllConfigQueries;
    answers.accessModeAnswered = answers.accessListAnswered = accessRead;
    answers.accessMode = AccessMode::Exclude;
    answers.accessEntries = {"001122334455"};
    return answers;
}

// Reads the settings as the desired state of station "s"; a refusal fails the test and leaves the
// returned Desired as it was built.
Desired Asked(const json& settings) {
    Desired desired;
    std::string why;
    EXPECT_TRUE(ReadDesiredSettings("s", settings, desired, why)) << why;
    return desired;
}

TEST(FieldsNotHeld, names_each_field_asked_that_the_station_holds_otherwise_and_no_other) {
    // Every case is compared against a station that holds ap, lab, channel 6, and an exclude list
    // of one address.
    const StationAnswers station = ReadBack(NetworkTypeAccessPoint, "lab", 6, true);
    const struct {
        json asked;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"channel", 6}, {"essid", "lab"}, {"type", "ap"}}, {}},
        // The station's other fields differ from nothing asked.
        {{{"channel", 11}}, {"channel: asked 11, the station holds 6 after its restart"}},
        {{{"type", "ad-hoc"}, {"essid", "lab2"}, {"channel", 6}},
         {"type: asked ad-hoc, the station holds ap after its restart",
          "essid: asked lab2, the station holds lab after its restart"}},
        {{{"access", {{"mode", "include"}, {"list", {"001122334455", "0011223344AA"}}}}},
         {"access.mode: asked include, the station holds exclude after its restart",
          "access.list: asked 001122334455 0011223344AA, the station holds 001122334455 after "
          "its restart"}},
        {{{"access", {{"list", json::array()}}}},
         {"access.list: asked no address, the station holds 001122334455 after its restart"}},
    };
    // The lines come in the order shown by each case, type then essid, and so on, and a field that
    // was not asked is never compared.
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        for (const NotHeldField& field : FieldsNotHeld(Asked(c.asked), station))
            lines.push_back(NotHeldLine(field));
        EXPECT_EQ(lines, c.lines) << c.asked.dump();
    }
}

// The entry read back has the same shape as an export entry, and access appears only when both its
// mode and its list were read.
TEST(ReadBackEntry, is_exports_entry_with_access_only_when_it_was_read) {
    EXPECT_EQ(ReadBackEntry(ReadBack(NetworkTypeAdHoc, "lab", 6, true)),
              (json{{"type", "ad-hoc"},
                    {"essid", "lab"},
                    {"channel", 6},
                    {"access", {{"mode", "exclude"}, {"list", {"001122334455"}}}}}));
    EXPECT_EQ(ReadBackEntry(ReadBack(NetworkTypeAdHoc, "lab", 6, false)),
              (json{{"type", "ad-hoc"}, {"essid", "lab"}, {"channel", 6}}));
    StationAnswers broken = ReadBack(NetworkTypeAdHoc, "lab", 6, true);
    // With only the network type answered the read is incomplete, and the entry is null rather
    // than partly filled.
    broken.config.answeredQueries = ConfigQueryNetworkType;
    EXPECT_TRUE(ReadBackEntry(broken).is_null());
}

TEST(VerificationOfJson, takes_back_what_was_written_and_nothing_inconsistent) {
    Verification notHeld;
    notHeld.check = WriteCheck::NotHeld;
    notHeld.after = {{"channel", 6}};
    notHeld.notHeld = {{"channel", "11", "6"}};
    // The verification goes to JSON and back, and must come back with the same check, after and
    // not-held fields.
    const auto back = VerificationOfJson(VerificationJson(notHeld));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->check, WriteCheck::NotHeld);
    EXPECT_EQ(back->after, notHeld.after);
    EXPECT_EQ(NotHeldLine(back->notHeld.at(0)),
              "channel: asked 11, the station holds 6 after its restart");
    // A verification whose check is NotHeld ends the run with ExitNotHeld.
    EXPECT_EQ(ExitOf(*back), ExitNotHeld);

    // Each text is rejected: a changed result that carries not_held and verified, a not held
    // result without its fields, an unknown result, an after that is an array, a numeric asked,
    // and a bare array.
    for (
        const char* text : {
            R"({"result": "changed", "verified": true, "not_held": [{"field": "channel", "asked": "11", "holds": "6"}]})",
            R"({"result": "not held", "verified": false})",
            R"({"result": "done"})",
            R"({"result": "changed", "after": [1]})",
            R"({"result": "not held", "not_held": [{"field": "channel", "asked": 11, "holds": "6"}]})",
            R"(["changed"])",
        })
        EXPECT_FALSE(VerificationOfJson(json::parse(text))) << text;
}

} // namespace
} // namespace kestrel::cli
