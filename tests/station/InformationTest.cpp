// The information dialog's exchanges without a window: the access status and
// the silent session close on a scripted serial line, the refusals of "Modify"
// before anything is sent, the channel plan and the rebuilt list row.
#include "station/Information.h"
#include "platform/MessageBox.h"
#include "platform/StationList.h"
#include "station/ConfigRead.h"
#include "station/Protocol.h"
#include "tests/station/StationRig.h"
#include "tests/support/PtyPeer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace kestrel::test {
namespace {

// Each case scripts the replies to "ATsn" (count) and "ATsa" (mode), and a nullopt leaves that
// command unanswered. A mode of 1 reads as "allowed" and 0 as "denied". The count is taken from
// the reply's number, so " +12 entries" still gives 12. A lost count stops the query before "ATsa"
// goes out, while a lost mode comes after both were sent. Both give "No information" and never a
// message box.
TEST(AccessStatus, count_and_mode_give_the_status_text_and_silence_gives_no_information) {
    struct Case {
        std::optional<std::string> count;
        std::optional<std::string> mode;
        std::string status;
        std::string sent;
    };
    const Case cases[] = {
        {"3\r\n", "1\r\n", "Current Status : 3 computers allowed", "ATsn\r\nATsa\r\n"},
        {"3\r\n", "0\r\n", "Current Status : 3 computers denied", "ATsn\r\nATsa\r\n"},
        {" +12 entries\r\n", "0\r\n", "Current Status : 12 computers denied", "ATsn\r\nATsa\r\n"},
        {std::nullopt, "1\r\n", "No information", "ATsn\r\n"},
        {"3\r\n", std::nullopt, "No information", "ATsn\r\nATsa\r\n"},
    };
    for (const Case& c : cases) {
        // A fresh line per case keeps one case's scripted answers and received bytes out of the
        // next.
        ScriptedSerialLine line;
        ASSERT_TRUE(line.Ready());
        if (c.count) line.peer.Answer("ATsn\r\n", *c.count);
        if (c.mode) line.peer.Answer("ATsa\r\n", *c.mode);
        // This answer is keyed to a string the code never sends, so it answers nothing here; every
        // test that wants silence scripts it the same way.
        line.peer.Answer("never sent", "");
        // Recorded boxes must stay empty even when the result is "No information": the status
        // query reports only through its return value.
        RecordingMessageBox boxes;
        EXPECT_EQ(QueryAccessStatus(), c.status);
        EXPECT_EQ(line.peer.Received(), c.sent) << c.status;
        EXPECT_TRUE(boxes.shown.empty());
    }
}

// It sends the same "AT#999=0" as CloseSession, but where CloseSession shows "No Response" on
// silence, this one shows no box at all.
TEST(SilentSessionClose, sends_the_close_and_says_nothing_when_unanswered) {
    ScriptedSerialLine line;
    ASSERT_TRUE(line.Ready());
    line.peer.Answer("never sent", "");
    RecordingMessageBox boxes;
    CloseSessionSilently();
    EXPECT_EQ(line.peer.Received(), "AT#999=0\r\n");
    EXPECT_TRUE(boxes.shown.empty());
}

// The escape that ends the transfer's data mode must reach the station even
// when the port still holds earlier output: here the far end reads nothing
// yet, so the kernel keeps what follows the first 4 KiB, as a slow line or a
// busy machine would, and a purge of the output would drop the "+++".
TEST(UpgradeReread, keeps_its_escape_while_the_port_still_holds_earlier_output) {
    ScriptedSerialLine line;
    ASSERT_TRUE(line.Ready());
    const int slave = ::open(line.peer.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    // The write must go through whole, or the port would not hold the output the escape has to
    // queue behind.
    const std::string held(6000, 'x');
    ASSERT_EQ(::write(slave, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    ::close(slave);
    RecordingMessageBox boxes;
    FirmwareInfo info{};
    StationConfig config{};
    // Zeroed records are enough, since only the bytes that reach the far end are checked.
    RereadStationAfterUpgrade(info, config);
    std::string received;
    // Drains the far end until a read comes back empty, collecting the held filler and everything
    // the reread sent after it.
    for (std::string part; !(part = line.peer.Read(65536, 200)).empty();)
        received += part;
    // Searching for "x+++" instead of "+++" demands that the escape follows the last held byte
    // directly, so the held output was kept and nothing was dropped between.
    const size_t escape = received.find("x+++");
    EXPECT_NE(escape, std::string::npos) << received.size() << " bytes came";
    // Searching from the escape's position checks that the "AT" probe came after it.
    EXPECT_NE(received.find("AT\r\n", escape), std::string::npos);
}

// Each refusal must come before the session request ("AT#999=1/..."), leave the list untouched and
// show exactly one "Configuration" warning. The refused inputs are an ESSID of 20 characters, an
// ESSID with a quote, CR or LF, a channel position outside the domain's plan, and network type -1.
TEST(ModifyRefusal, unsendable_changes_send_not_even_the_session_request) {
    struct Case {
        std::string essid;
        int channelPosition;
        std::string message;
        // Defaults to access point so that only the type case has to override it.
        int32_t networkType = NetworkTypeAccessPoint;
    };
    const Case cases[] = {
        {"twenty-characters-xx", 0, "The ESSID can hold at most 19 characters; nothing was sent."},
        {"a\"b", 0, "The ESSID must not contain a double quote, a carriage return or a line feed."},
        {"lab\r\nATz", 0,
         "The ESSID must not contain a double quote, a carriage return or a line feed."},
        {"lab", -1, "Choose a channel from the list; nothing was sent."},
        {"lab", 2, "Choose a channel from the list; nothing was sent."}, // Spain has two
        {"lab", 0, "Choose a network type; nothing was sent.", -1},
    };
    // A password is set so that "No Password" cannot be what stops the request; it is cleared
    // after the loop so later tests start without one.
    SessionPassword = "admin";
    for (const Case& c : cases) {
        ScriptedSerialLine line;
        ASSERT_TRUE(line.Ready());
        line.peer.Answer("never sent", "");
        RecordingMessageBox boxes;
        StationConfig current{};
        // Domain 3's plan is {10, 11} (see ChannelPlan), so positions 0 and 1 are valid while -1
        // and 2 fall outside it.
        current.domain = 3;
        current.channel = 11;
        // Counts every call, so any row change during a refused modification shows up as a nonzero
        // count.
        struct : StationListSink {
            void DeleteAllRows() override { ++calls; }
            void AddRow(const StationRow&) override { ++calls; }
            void DeleteRow(int) override { ++calls; }
            void InsertRow(int, const StationRow&) override { ++calls; }
            int calls = 0;
        } list;
        // The third field is a position in the domain's channel plan, not a channel number.
        const ConfigChange change{c.networkType, c.essid, c.channelPosition};
        EXPECT_FALSE(ModifyStationConfig(change, current, FirmwareInfo{}, list));
        EXPECT_EQ(line.peer.Received(), "") << c.essid;
        EXPECT_EQ(list.calls, 0);
        const std::vector<ShownMessage> expected{
            {c.message, "Configuration", MessageIcon::Warning}};
        EXPECT_EQ(boxes.shown, expected);
    }
    SessionPassword.clear();
}

// Only network type and MAC id are marked answered. The refusal lists the missing queries in the
// order the read asks them (ESSID, channel, domain) and sends nothing, even with a password set.
TEST(ModifyConfig, after_a_read_that_lost_a_reply_nothing_is_sent) {
    // The ESSID reply was lost: the form's empty ESSID was never the station's.
    ScriptedSerialLine line;
    ASSERT_TRUE(line.Ready());
    line.peer.Answer("never sent", "");
    RecordingMessageBox boxes;
    StationConfig current{};
    current.networkType = NetworkTypeAccessPoint;
    current.domain = 2;
    current.answeredQueries = ConfigQueryNetworkType | ConfigQueryMacId;
    DiscardedStationList list;
    SessionPassword = "admin";
    EXPECT_FALSE(
        ModifyStationConfig({NetworkTypeAccessPoint, "", 5}, current, FirmwareInfo{}, list));
    SessionPassword.clear();
    EXPECT_EQ(line.peer.Received(), "");
    const std::vector<ShownMessage> expected{
        {"The station did not answer every query (unanswered: ESSID, channel, domain); nothing "
         "was sent.",
         "Configuration", MessageIcon::Warning}};
    EXPECT_EQ(boxes.shown, expected);
}

// ChannelPosition and ChannelAtPosition invert each other over a plan. In domain 3, for example,
// channel 11 sits at position 1 and position 1 gives 11, while one past either end gives -1.
TEST(ChannelPlan, each_domain_lists_its_run_of_channels) {
    const std::vector<int32_t> expected[] = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
        {10, 11},
        {10, 11, 12, 13},
        {14},
    };
    // This loop relies on DomainNameCount being 6, the number of rows in expected.
    for (int32_t domain = 0; domain < DomainNameCount; ++domain) {
        EXPECT_EQ(ChannelPlan(domain), expected[domain]) << DomainName(domain);
        const auto& channels = expected[domain];
        for (size_t at = 0; at < channels.size(); ++at) {
            EXPECT_EQ(ChannelPosition(domain, channels[at]), static_cast<int>(at));
            EXPECT_EQ(ChannelAtPosition(domain, static_cast<int>(at)), channels[at]);
        }
        EXPECT_EQ(ChannelAtPosition(domain, static_cast<int>(channels.size())), -1);
        EXPECT_EQ(ChannelPosition(domain, channels.back() + 1), -1);
    }
    // -1, 6 and 99 lie outside the six domains, so each gives an empty plan and no position.
    for (int32_t unknown : {-1, 6, 99}) {
        EXPECT_TRUE(ChannelPlan(unknown).empty());
        EXPECT_EQ(ChannelPosition(unknown, 1), -1);
    }
    // A one-digit channel is padded to two columns ("CH 1" against "CH10"). Channels 1 to 13 sit
    // at 2407 + 5 × n MHz (1 gives 2412, 13 gives 2472), channel 14 stands apart at 2484, and
    // anything outside 1 to 14 gives an empty name.
    EXPECT_EQ(ChannelName(1), "CH 1, 2412MHz");
    EXPECT_EQ(ChannelName(10), "CH10, 2457MHz");
    EXPECT_EQ(ChannelName(13), "CH13, 2472MHz");
    EXPECT_EQ(ChannelName(14), "CH14, 2484MHz");
    EXPECT_EQ(ChannelName(0), "");
    EXPECT_EQ(ChannelName(15), "");
}

// The row holds the address as uppercase hex bytes, each followed by a space, then the link, the
// type name, the channel in decimal, the manufacturer, the ESSID and the domain name (2 gives
// "ETSI").
TEST(RefreshedRow, shows_the_values_given_with_blanks_for_an_unknown_type) {
    StationConfig config{};
    config.stationAddress = {0x00, 0x60, 0xB3, 0x0A, 0xBC, 0xFF};
    SetText(config.essid, "lab");
    config.channel = 6;
    config.domain = 2;
    FirmwareInfo info{};
    SetText(info.manufacturer, "Maker");
    // Type -1 gives three spaces and type 4, beyond the four names, gives an empty string.
    const std::pair<int32_t, std::string> types[] = {
        {-1, "   "}, {0, "Infrastructure"}, {1, "Ad-Hoc"}, {2, "AP"}, {3, "Repeater"}, {4, ""}};
    for (const auto& [type, name] : types) {
        config.networkType = type;
        const StationRow expected{
            "00 60 B3 0A BC FF ", "Ethernet", name, "6", "Maker", "lab", "ETSI"};
        EXPECT_EQ(MakeRefreshedStationRow(config, info, false), expected);
    }
    // Only the link column depends on the last argument.
    EXPECT_EQ(MakeRefreshedStationRow(config, info, true)[1], "RS232");
}

} // namespace
} // namespace kestrel::test
