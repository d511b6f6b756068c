// The link layer on Ethernet: the packet channel on a veth, a raw socket on the
// other end playing the station.
#include "link/PacketChannel.h"
#include "platform/Wait.h"
#include "tests/link/LinkTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PacketPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace kestrel::test {
namespace {

// The station's configured address: command frames go to it, while its replies come from the
// veth's far MAC, as set in SetUp.
const MacAddress stationAddress{0x00, 0x60, 0xB3, 0x12, 0x34, 0x56};
// Gives each test new interface names, so a link left behind by an earlier test cannot clash with
// a new one.
int vethCount = 0;

class EthernetLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A non-empty namespaceProblem means the test network could not be set up, so every test
        // here is skipped.
        if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
        const int n = vethCount++;
        ours = "kla" + std::to_string(n);
        theirs = "klb" + std::to_string(n);
        std::string why;
        ASSERT_TRUE(AddVethPair(ours, theirs, &why)) << why;
        // Points the global channel at this fixture's channel before it is opened; TearDown clears
        // it again.
        PacketChannel = channel.get();
        ASSERT_TRUE(OpenPacketChannel(ours));
        ASSERT_TRUE(EnablePacketFilter());
        peer = std::make_unique<PacketPeer>(theirs);
        ASSERT_TRUE(peer->Ok());
        // MacAddressOf returns the six raw bytes, so the size check guards the memcpy below.
        const std::string mac = MacAddressOf(ours);
        ASSERT_EQ(mac.size(), 6u);
        std::memcpy(ourMac.data(), mac.data(), 6);
        const std::string peerMac = MacAddressOf(theirs);
        std::memcpy(theirMac.data(), peerMac.data(), 6);

        // One station at index 0 is current; the reply timeout of 300 is why the timing checks use
        // 290 as their lower bound.
        ResetStationTable();
        StationTable.StationCount = 1;
        StationTable.linkIndexes[0] = 0;
        StationTable.identities[0].SetStationAddress(stationAddress);
        // The station answers from its MAC, the far end of the veth.
        WriteMac(StationTable.identities[0].bytes, StationIdentity::ReplySourceOffset, theirMac);
        StationTable.CurrentStation = 0;
        StationTable.ReplyTimeout = 300;
    }
    void TearDown() override {
        ClosePacketChannel();
        PacketChannel = nullptr;
        if (!ours.empty()) DeleteLink(ours);
    }

    // A frame from the station: header with the given type, text at offset 18.
    Bytes StationFrame(uint16_t type, const std::string& text, size_t length = 98) {
        Bytes frame(length, 0);
        FrameHeader header;
        header.destination = ourMac;
        header.source = theirMac;
        header.type = type;
        header.WriteTo(frame);
        // Text is cut to the room after offset 18, and the rest of the frame stays zero.
        std::memcpy(frame.data() + 18, text.data(), std::min(text.size(), length - 18));
        return frame;
    }

    std::string ours, theirs;
    MacAddress ourMac{}, theirMac{};
    std::unique_ptr<TPacketChannel> channel = std::make_unique<TPacketChannel>();
    std::unique_ptr<PacketPeer> peer;
};

TEST_F(EthernetLinkTest, short_frames_are_padded_to_64_bytes_and_longer_ones_go_as_they_are) {
    // An 18-byte frame is below 64 and must be padded, while a 100-byte frame must go out
    // unchanged.
    for (const size_t length : {size_t{18}, size_t{100}}) {
        Bytes frame(length, 0x5A);
        // From our own address: nothing else may leave the adapter.
        FrameHeader header;
        header.source = ourMac;
        header.WriteTo(frame);
        EXPECT_TRUE(SendFrame(frame.data(), static_cast<int>(frame.size())));
        const auto wire = peer->Next(1000);
        ASSERT_TRUE(wire) << length;
        EXPECT_EQ(wire->size(), std::max<size_t>(length, 64));
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), wire->begin())) << length;
        // Every padding byte on the wire is zero.
        for (size_t i = length; i < wire->size(); ++i)
            EXPECT_EQ((*wire)[i], 0) << i;
    }
}

TEST_F(EthernetLinkTest, a_command_line_travels_in_a_98_byte_type_16_frame_to_the_station) {
    EXPECT_TRUE(SendCommandLine("AT\r\n"));
    const auto wire = peer->Next(1000);
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size(), 98u);
    // The destination is the configured station address, not the far end's MAC.
    EXPECT_EQ(ReadMac(*wire, 0), stationAddress);
    EXPECT_EQ(ReadMac(*wire, 6), ourMac);
    EXPECT_EQ(Bytes(wire->begin() + 12, wire->begin() + 18),
              (Bytes{0xAA, 0xAA, 0x56, 0xF5, 0x10, 0x00}));
    // The line is followed by its terminating zero, and the remaining bytes up to 98 are zero.
    EXPECT_EQ(Bytes(wire->begin() + 18, wire->begin() + 23), BytesOf(std::string("AT\r\n\0", 5)));
    EXPECT_EQ(std::count(wire->begin() + 23, wire->end(), 0), 98 - 23);
}

TEST_F(EthernetLinkTest, a_command_that_does_not_fit_the_frame_is_not_sent) {
    // "AT#999=1/" and a password typed far too long: cutting it would send another password.
    const std::string tooLong = std::string(78, 'A') + "\r\n";
    EXPECT_FALSE(SendCommandLine(tooLong.c_str()));
    EXPECT_FALSE(peer->Next(300));
    const std::string longest = std::string(77, 'A') + "\r\n";
    EXPECT_TRUE(SendCommandLine(longest.c_str()));
    const auto wire = peer->Next(1000);
    ASSERT_TRUE(wire);
    // 77 + 2 = 79 bytes occupy offsets 18 to 96, and the zero lands at 97, the last byte.
    EXPECT_EQ(TextOf(Bytes(wire->begin() + 18, wire->begin() + 18 + 79)), longest);
    EXPECT_EQ((*wire)[97], 0);
}

TEST_F(EthernetLinkTest, only_a_type_17_frame_counts_as_the_reply_and_it_fits_the_callers_buffer) {
    char reply[500];
    // A type 17 frame is what this test expects as the reply, so this identity reply frame is
    // skipped; the call waits out the whole timeout and returns 0.
    ASSERT_TRUE(peer->Send(StationFrame(IdentityReplyFrame, "OK\r\n")));
    const uint32_t start = TickCountMs();
    EXPECT_EQ(ReceiveReplyLine(reply, sizeof reply), 0);
    EXPECT_GE(TickCountMs() - start, 290u); // skipped, and the wait went on

    ASSERT_TRUE(peer->Send(StationFrame(CommandReplyFrame, "IBss\r\n")));
    EXPECT_EQ(ReceiveReplyLine(reply, sizeof reply), 6);
    EXPECT_STREQ(reply, "IBss\r\n");

    // 80 text bytes without a zero, into a buffer of 8: never more than 8 bytes written.
    ASSERT_TRUE(peer->Send(StationFrame(CommandReplyFrame, std::string(80, 'x'))));
    char small[12];
    std::memset(small, '#', sizeof small);
    // 80 bytes with no zero go into a capacity of 8, so the call returns 8 and writes no
    // terminator; the '#' bytes after it show that nothing beyond the capacity was written.
    EXPECT_EQ(ReceiveReplyLine(small, 8), 8);
    EXPECT_EQ(std::string(small, 12), std::string(8, 'x') + "####");
}

TEST_F(EthernetLinkTest, a_reply_from_another_source_is_skipped_within_the_same_timeout) {
    char reply[100];
    const MacAddress stranger{0x02, 0x00, 0x00, 0x00, 0x77, 0x77};
    // Replies from the station address and from the veth MAC are both accepted; when only
    // strangers send, the call returns 0.
    const MacAddress sources[] = {stranger, stationAddress, theirMac};
    for (const MacAddress& source : sources) {
        Bytes other = StationFrame(CommandReplyFrame, "Other\r\n");
        WriteMac(other, 6, stranger);
        ASSERT_TRUE(peer->Send(other));
        Bytes ours = StationFrame(CommandReplyFrame, "Mine\r\n");
        WriteMac(ours, 6, source);
        ASSERT_TRUE(peer->Send(ours));
        const uint32_t start = TickCountMs();
        const int length = ReceiveReplyLine(reply, sizeof reply);
        if (source == stranger) {
            EXPECT_EQ(length, 0);
            EXPECT_GE(TickCountMs() - start, 290u);
            // Under 400 ms shows that skipping the stranger's frame did not restart the 300 ms
            // wait.
            EXPECT_LT(TickCountMs() - start, 400u);
        } else {
            ASSERT_EQ(length, 6);
            EXPECT_STREQ(reply, "Mine\r\n");
        }
    }
}

TEST_F(EthernetLinkTest, no_reply_is_0_after_the_reply_timeout) {
    char reply[100];
    const uint32_t start = TickCountMs();
    EXPECT_EQ(ReceiveReplyLine(reply, sizeof reply), 0);
    EXPECT_GE(TickCountMs() - start, 290u);
}

TEST_F(EthernetLinkTest, a_frame_longer_than_the_capacity_is_cut_to_it) {
    // A 171-byte frame is read into a 40-byte capacity: the call returns 40 and leaves byte 40 as
    // it was.
    const Bytes sent = StationFrame(IdentityReplyFrame, std::string(150, 'm'), 171);
    ASSERT_TRUE(peer->Send(sent));
    Bytes buffer(200, 0xEE);
    EXPECT_EQ(ReceiveFrame(buffer.data(), 40), 40);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 40, buffer.begin()));
    EXPECT_EQ(buffer[40], 0xEE);
}

} // namespace
} // namespace kestrel::test
