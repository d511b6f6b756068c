// The protocol over Ethernet: the simulator's stations on the far end of a
// veth pair in the test's own network namespace.
#include "link/PacketChannel.h"
#include "platform/MessageBox.h"
#include "station/Protocol.h"
#include "station/RebootWait.h"
#include "station/StationTable.h"
#include "tests/station/StationRig.h"
#include "tests/support/NetNamespace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;

// Station A is the station the rig points the program at in most tests. Nobody's address belongs
// to no configured station, so it is used both as an unanswered target and as the source of
// foreign replies.
constexpr MacAddress StationA{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress StationB{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr MacAddress Nobody{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Each search resumes one byte past the last match, so overlapping matches count too: "aa" in
// "aaa" counts 2.
int LogCount(const std::string& log, const std::string& needle) {
    int count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++count;
    return count;
}

// The do/while(0) makes the macro a single statement. It skips the test outside a private network
// namespace, and otherwise fails it when the rig reports any setup failure.
#define REQUIRE_RIG(rig)                                                                           \
    do {                                                                                           \
        if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)";  \
        ASSERT_EQ((rig).Failure(), "");                                                            \
    } while (0)

// Discovery broadcasts twice and both stations answer each round, yet each is stored only once.
// Station a's log therefore shows exactly two broadcast requests. The reply timeout is 200 ms
// after discovery.
TEST(EthernetDiscovery, two_stations_answering_both_rounds_are_stored_once_each) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01", "name=b,mac=02-00-00-00-00-02"}, StationA);
    REQUIRE_RIG(rig);
    // Thirty slots for two stations: the third slot stays zeroed, which shows nothing was written
    // past the stations found.
    std::array<StationIdentity, 30> slots{};
    EXPECT_EQ(DiscoverStations(slots.data(), 30), 2);
    EXPECT_EQ(StationTable.ReplyTimeout, 200);
    const std::set<MacAddress> found{slots[0].StationAddress(), slots[1].StationAddress()};
    EXPECT_EQ(found, (std::set<MacAddress>{StationA, StationB}));
    EXPECT_EQ(slots[2].StationAddress(), MacAddress{});
    EXPECT_EQ(slots[0].Manufacturer(), "Nimbus Radio");
    const std::string log = rig.Sim().LogText();
    EXPECT_EQ(LogCount(log, "a kpr1 rx identity-request len=64 dst=FF-FF-FF-FF-FF-FF"), 2);
}

// A capacity of one is filled by the first answer and ends the search after one round. Capacities
// of zero or less return 0 without writing a slot.
TEST(EthernetDiscovery, capacity_limits_the_stations_and_ends_the_search) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01", "name=b,mac=02-00-00-00-00-02"}, StationA);
    REQUIRE_RIG(rig);
    std::array<StationIdentity, 2> slots{};
    EXPECT_EQ(DiscoverStations(slots.data(), 1), 1);
    EXPECT_EQ(slots[1].StationAddress(), MacAddress{});
    EXPECT_EQ(DiscoverStations(slots.data() + 1, 0), 0);
    EXPECT_EQ(DiscoverStations(slots.data() + 1, -3), 0);
    EXPECT_EQ(slots[1].StationAddress(), MacAddress{});
    // Gives any request sent by the zero and negative capacity calls time to reach the simulator's
    // log before counting.
    std::this_thread::sleep_for(300ms); // a request sent now would be logged by then
    // One round only, and nothing for the calls without room.
    EXPECT_EQ(LogCount(rig.Sim().LogText(), "a kpr1 rx identity-request"), 1);
}

// Builds one station per n with the last address byte in hex and the name s<n>. For example, n=20
// gives "name=s20,mac=02-00-00-00-01-14".
std::vector<std::string> NumberedStations(int count) {
    std::vector<std::string> stations;
    for (int n = 1; n <= count; ++n) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02-00-00-00-01-%02X", n);
        stations.push_back("name=s" + std::to_string(n) + ",mac=" + mac);
    }
    return stations;
}

// Twenty stations answer the two broadcast rounds. Two more replies are injected later, 1.5 s and
// then 2 s further on, and must still be collected, for 22 distinct stations in all.
TEST(EthernetDiscovery, every_station_past_the_windows_capacity_and_those_still_answering_later) {
    EthernetRig rig(NumberedStations(20), StationA);
    REQUIRE_RIG(rig);
    // Stations that answer late, each within the wait that the one before
    // it started again.
    const MacAddress late1{0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
    const MacAddress late2{0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
    std::thread latecomers([&] {
        std::this_thread::sleep_for(1500ms);
        SendForeignIdentityReply(late1, "Late One");
        std::this_thread::sleep_for(2000ms);
        SendForeignIdentityReply(late2, "Late Two");
    });
    std::vector<StationIdentity> found;
    DiscoverEveryStation(found, 4096);
    latecomers.join();
    std::set<MacAddress> addresses;
    for (const StationIdentity& identity : found)
        addresses.insert(identity.StationAddress());
    EXPECT_EQ(found.size(), 22u);
    EXPECT_EQ(addresses.size(), 22u);
    EXPECT_TRUE(addresses.count(late1));
    EXPECT_TRUE(addresses.count(late2));
    ASSERT_GE(found.size(), 2u);
    // Late replies are appended in arrival order after every station from the rounds, so late1 is
    // second to last and late2 is last.
    EXPECT_EQ(found[found.size() - 2].StationAddress(), late1);
    EXPECT_EQ(found.back().Manufacturer(), "Late Two");
    // The window's two rounds, no more broadcasts.
    EXPECT_EQ(
        LogCount(rig.Sim().LogText(), "s20 kpr1 rx identity-request len=64 dst=FF-FF-FF-FF-FF-FF"),
        2);

    // The same vector is reused with a capacity of 5: the call leaves exactly five entries, not
    // the earlier 22.
    DiscoverEveryStation(found, 5);
    EXPECT_EQ(found.size(), 5u);
}

// The program's broadcast requests as the stations' side hears them.
class BroadcastWatch {
  public:
    // Opens a raw packet socket for frame type 0xAAAA on the station-side interface. If the bind
    // fails, the socket is closed and fd_ is set to -1, so Ok() reports false.
    BroadcastWatch() : fd_(::socket(AF_PACKET, SOCK_RAW, htons(0xAAAA))) {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(0xAAAA);
        at.sll_ifindex = static_cast<int>(::if_nametoindex(StationSide));
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~BroadcastWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    // Waits for the count-th discovery request broadcast from the program's
    // adapter; false when it does not come within 10 s.
    bool WaitForRequest(int count) {
        // Every frame is read, but only well-formed broadcast identity requests whose source is
        // the program's adapter are counted. A failed recv is clamped to length 0, so ReadFrom
        // sees an empty span instead of a negative size.
        for (int heard = 0; heard < count;) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 10000) <= 0) return false;
            std::array<uint8_t, 1600> frame{};
            const ssize_t length = ::recv(fd_, frame.data(), frame.size(), 0);
            const auto header = FrameHeader::ReadFrom(std::span<const uint8_t>(
                frame.data(), static_cast<size_t>(std::max<ssize_t>(length, 0))));
            if (header && header->destination == BroadcastAddress &&
                header->type == IdentityRequestFrame &&
                std::equal(header->source.begin(), header->source.end(),
                           PacketChannel->AdapterAddress.begin()))
                ++heard;
        }
        return true;
    }

  private:
    int fd_;
};

// Other hosts' discovery broadcasts may take every receive of the second
// round when the first heard nothing: the answers queued behind them are
// still read.
TEST(EthernetDiscovery, answers_queued_behind_other_hosts_broadcasts_are_read) {
    EthernetRig rig({}, StationA);
    REQUIRE_RIG(rig);
    BroadcastWatch watch;
    ASSERT_TRUE(watch.Ok());
    const MacAddress otherHost{0x02, 0x00, 0x00, 0x00, 0x03, 0x01};
    const MacAddress late{0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
    std::atomic<bool> sent{false};
    std::thread others([&] {
        // If the second request never arrives within the watch's 10 s, sent stays false and the
        // ASSERT below fails the test.
        if (!watch.WaitForRequest(2)) return;
        for (int n = 0; n < 30; ++n)
            SendForeignDiscoveryRequest(otherHost);
        sent = SendForeignIdentityReply(late, "Late One");
    });
    std::vector<StationIdentity> found;
    const uint32_t lost = DiscoverEveryStation(found, 4096);
    others.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(lost, 0u);
    const auto heard =
        std::find_if(found.begin(), found.end(), [&](const StationIdentity& station) {
            return station.StationAddress() == late;
        });
    ASSERT_NE(heard, found.end());
    EXPECT_EQ(heard->Manufacturer(), "Late One");
}

// A reply from a foreign source is queued before each query; both queries must skip it and return
// station A's data. The firmware query sets the reply timeout to 1000 ms and the identity query to
// 500 ms. Each query sends one request addressed to A, so the log shows two.
TEST(EthernetIdentity, reply_from_another_source_is_skipped) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01"}, StationA);
    REQUIRE_RIG(rig);
    ASSERT_TRUE(SendForeignIdentityReply(Nobody, "Impostor"));
    FirmwareInfo info{};
    ASSERT_TRUE(QueryFirmwareInfo(info));
    EXPECT_EQ(StationTable.ReplyTimeout, 1000);
    EXPECT_EQ(TextOf(info.manufacturer), "Nimbus Radio");
    EXPECT_EQ(TextOf(info.model), "NR-11");
    EXPECT_EQ(TextOf(info.version), "2.1");

    ASSERT_TRUE(SendForeignIdentityReply(Nobody, "Impostor"));
    StationIdentity identity;
    ASSERT_TRUE(QueryStationIdentity(identity));
    EXPECT_EQ(StationTable.ReplyTimeout, 500);
    EXPECT_EQ(identity.ReplySource(), StationA);
    EXPECT_EQ(identity.Manufacturer(), "Nimbus Radio");
    EXPECT_EQ(
        LogCount(rig.Sim().LogText(), "a kpr1 rx identity-request len=64 dst=02-00-00-00-00-01"),
        2);
}

// Other programs on the segment make other stations answer too: more of
// their frames than there are receives must not hide the station's reply.
TEST(EthernetIdentity, a_burst_of_other_stations_answers_does_not_hide_the_reply) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01"}, StationA);
    REQUIRE_RIG(rig);
    // Eight foreign replies are queued ahead of the query; the station's real reply must still be
    // found behind them.
    for (int n = 0; n < 8; ++n)
        ASSERT_TRUE(SendForeignIdentityReply(Nobody, "Impostor"));
    FirmwareInfo info{};
    ASSERT_TRUE(QueryFirmwareInfo(info));
    EXPECT_EQ(StationTable.ReplyTimeout, 1000);
    EXPECT_EQ(TextOf(info.manufacturer), "Nimbus Radio");
}

// The rig targets Nobody, so no station answers. With a zero reply timeout the query fails at
// once, and the preset manufacturer text must survive.
TEST(EthernetIdentity, unanswered_query_leaves_the_record_untouched) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01"}, Nobody);
    REQUIRE_RIG(rig);
    FirmwareInfo info{};
    SetText(info.manufacturer, "kept");
    StationTable.ReplyTimeout = 0;
    EXPECT_FALSE(QueryFirmwareInfo(info));
    EXPECT_EQ(TextOf(info.manufacturer), "kept");
}

// With fault=long-text the identity reply keeps 64 characters of manufacturer, while the firmware
// record holds only the first 19 of each text.
TEST(EthernetIdentity, overlong_identity_texts_are_cut_to_the_firmware_fields) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01,fault=long-text"}, StationA);
    REQUIRE_RIG(rig);
    StationIdentity identity;
    ASSERT_TRUE(QueryStationIdentity(identity));
    EXPECT_EQ(identity.Manufacturer().size(), 64u);
    FirmwareInfo info{};
    ASSERT_TRUE(QueryFirmwareInfo(info));
    EXPECT_EQ(TextOf(info.manufacturer), identity.Manufacturer().substr(0, 19));
    EXPECT_EQ(TextOf(info.product), identity.Product().substr(0, 19));
}

// The station starts as type Bss and domain ETSI, which read back as networkType 0 and domain 2.
// Writing networkType 2 must send ATn3 to the station. The wrong password produces exactly one
// warning box, and the correct one opens the session.
TEST(EthernetConfig, session_write_and_read_back_after_the_restart) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01,type=Bss,essid=old,channel=1,domain=ETSI,"
                     "restart-ms=200"},
                    StationA);
    REQUIRE_RIG(rig);
    RecordingMessageBox boxes;
    StationConfig config{};
    ASSERT_TRUE(ReadStationConfig(config));
    EXPECT_EQ(config.networkType, 0);
    EXPECT_EQ(TextOf(config.essid), "old");
    EXPECT_EQ(config.channel, 1);
    EXPECT_EQ(config.domain, 2);
    // The timeout is raised to 600 ms before the session, write and read back against a station
    // that restarts in 200 ms.
    StationTable.ReplyTimeout = 600;

    SessionPassword = "wrong";
    EXPECT_FALSE(OpenSession());
    SessionPassword = "admin";
    ASSERT_TRUE(OpenSession());
    config.networkType = 2;
    SetText(config.essid, "lab");
    config.channel = 6;
    EXPECT_TRUE(WriteStationConfig(config));
    SessionPassword.clear();
    const std::vector<ShownMessage> expected{
        {"Error Password", "Open Session", MessageIcon::Warning}};
    EXPECT_EQ(boxes.shown, expected);

    StationConfig after{};
    ASSERT_TRUE(ReadStationConfig(after));
    EXPECT_EQ(after.networkType, 2);
    EXPECT_EQ(TextOf(after.essid), "lab");
    EXPECT_EQ(after.channel, 6);

    const std::string log = rig.Sim().LogText();
    // Records the first log position of each command. Sorted positions prove the order. A missing
    // command yields npos, which sorts last, so the separate count of npos entries is what proves
    // every command was logged.
    std::vector<size_t> at;
    for (const char* command :
         {"ATn3\\r\\n", "ATESSID=\\\"lab\\\"\\r\\n", "ATc=6\\r\\n", "AT&w\\r\\n", "ATz\\r\\n"})
        at.push_back(log.find(std::string("rx command \"") + command + "\""));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
    EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << log;
}

// A silent station gets one ATz and exactly three AT polls. The wait then fails with
// RebootPollCount left at 0.
TEST(EthernetRebootWait, silent_station_gets_the_restart_and_three_polls) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01,fault=silent"}, StationA);
    REQUIRE_RIG(rig);
    StationTable.ReplyTimeout = 200;
    EXPECT_FALSE(WaitForReboot(3));
    EXPECT_EQ(RebootPollCount, 0);
    const std::string log = rig.Sim().LogText();
    EXPECT_EQ(CommandsReceived(log, "ATz\r\n"), 1);
    EXPECT_EQ(CommandsReceived(log, "AT\r\n"), 3);
}

// A poll budget of zero still sends one AT poll before giving up.
TEST(EthernetRebootWait, no_polls_left_still_polls_once) {
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01,fault=silent"}, StationA);
    REQUIRE_RIG(rig);
    StationTable.ReplyTimeout = 200;
    EXPECT_FALSE(WaitForReboot(0));
    EXPECT_EQ(CommandsReceived(rig.Sim().LogText(), "AT\r\n"), 1);
}

// Every poll but the first finds the restart over, so WaitForReboot stops at the second poll and
// records a RebootPollCount of 2.
TEST(EthernetRebootWait, station_back_at_the_second_poll) {
    // The first poll comes while the station is still restarting (150 ms);
    // the second, 400 ms later, is answered.
    EthernetRig rig({"name=a,mac=02-00-00-00-00-01,restart-ms=150"}, StationA);
    REQUIRE_RIG(rig);
    StationTable.ReplyTimeout = 400;
    EXPECT_TRUE(WaitForReboot(3));
    EXPECT_EQ(RebootPollCount, 2);
    const std::string log = rig.Sim().LogText();
    EXPECT_EQ(CommandsReceived(log, "ATz\r\n"), 1);
    EXPECT_EQ(CommandsReceived(log, "AT\r\n"), 2) << log;
}

} // namespace
} // namespace kestrel::test
