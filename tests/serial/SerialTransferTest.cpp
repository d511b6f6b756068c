// Reads end on silence, writes give up when the line makes no progress.
#include "link/SerialPortDriver.h"
#include "platform/Wait.h"
#include "tests/support/PtyPeer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::PtyPeer;

// Returns the whole milliseconds since start, rounded down by duration_cast, so a bound such as
// "at least 215" allows for the lost fraction.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Every test gets its own pty peer and a driver already connected to it, so each test starts with
// an empty line and fresh port settings.
class SerialTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer.Ok());
        peer.SetAsComPort(2);
        ASSERT_TRUE(port.Connect());
    }
    void TearDown() override {
        // A std::thread that is still joinable when it is destroyed calls std::terminate. This
        // join covers tests that end early on a failed ASSERT; tests that joined already leave it
        // unjoinable.
        if (talker.joinable()) talker.join();
    }
    // Writes the pieces from a thread, one every gapMs starting at once.
    void SendSpaced(std::vector<std::string> pieces, int gapMs) {
        // The pieces and gapMs are captured by value, so the thread does not depend on the
        // caller's vector. The thread writes lastWrite, and the test reads it only after
        // talker.join().
        talker = std::thread([this, pieces, gapMs] {
            for (size_t i = 0; i < pieces.size(); ++i) {
                // The first piece goes out with no delay. For example, {"OK", "\r\n"} with 150
                // puts "OK" at about 0 ms and "\r\n" at about 150 ms.
                if (i) std::this_thread::sleep_for(milliseconds(gapMs));
                // Stamped before the write: the port may see the byte
                // before this thread runs again.
                lastWrite = Clock::now();
                peer.Write(pieces[i]);
            }
        });
    }
    PtyPeer peer;
    TSerialPortDriver port;
    std::thread talker;
    Clock::time_point lastWrite;
};

// No input timeout is set here, so the read uses the port's default. The read must end between 200
// and 300 ms after the last byte, not after a fixed time from its start.
TEST_F(SerialTransfer, a_read_ends_a_little_over_the_input_timeout_after_the_last_byte) {
    SendSpaced({"OK", "\r\n"}, 150);
    char buffer[20];
    const int got = port.ReadData(buffer, 20);
    const auto end = Clock::now();
    // The talker is joined before lastWrite is read, so its last stamp is complete and visible to
    // this thread.
    talker.join();
    ASSERT_EQ(got, 4);
    EXPECT_EQ(std::string(buffer, 4), "OK\r\n");
    const auto afterLast = std::chrono::duration_cast<milliseconds>(end - lastWrite).count();
    EXPECT_GE(afterLast, 200);
    EXPECT_LT(afterLast, 300);
    EXPECT_EQ(port.HoldCount(), 0);
}

TEST_F(SerialTransfer, a_peer_that_keeps_sending_keeps_the_read_going) {
    // Each 120 ms gap is shorter than the silence that ends a read. Eight bytes also fit the
    // 20-byte buffer, so neither the silence nor the count stops the read early.
    SendSpaced({"a", "b", "c", "d", "e", "f", "g", "h"}, 120);
    char buffer[20];
    const int got = port.ReadData(buffer, 20);
    const auto end = Clock::now();
    talker.join();
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "abcdefgh");
    // Timed from the last byte, not from the read's start: the talker may
    // have sent "a" before the read began.
    const auto afterLast = std::chrono::duration_cast<milliseconds>(end - lastWrite).count();
    EXPECT_GE(afterLast, 200);
    EXPECT_LT(afterLast, 300);
}

TEST_F(SerialTransfer, a_read_with_a_limit_ends_there_while_the_peer_keeps_sending) {
    // Each byte 150 ms after the last: within the input timeout, so only the
    // limit ends the read, 70 ms after "b" and 80 ms before "c".
    SendSpaced({"a", "b", "c", "d", "e", "f", "g", "h"}, 150);
    char buffer[20];
    const auto start = Clock::now();
    const int got = port.ReadData(buffer, 20, 220);
    const long took = MsSince(start);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "ab");
    EXPECT_GE(took, 215); // the port counts whole milliseconds
    EXPECT_LT(took, 300);
    EXPECT_EQ(port.HoldCount(), 0);
    // A limit beyond the silence changes nothing: the read still ends on it.
    talker.join();
    // Eight bytes are sent in all and the limited read took "ab", so six bytes wait. The read ends
    // on silence well before 5000 ms.
    EXPECT_EQ(port.ReadData(buffer, 20, 5000), 6);
}

TEST_F(SerialTransfer, a_read_returns_as_soon_as_the_count_is_reached) {
    // 25 bytes arrive in one write. The 20-byte read must return on the count without waiting for
    // silence, which leaves "-rest" (5 bytes) for the next read.
    ASSERT_TRUE(peer.Write("0123456789ABCDEFGHIJ-rest"));
    char buffer[20];
    const auto start = Clock::now();
    ASSERT_EQ(port.ReadData(buffer, 20), 20);
    EXPECT_LT(MsSince(start), 100);
    EXPECT_EQ(std::string(buffer, 20), "0123456789ABCDEFGHIJ");
    EXPECT_EQ(port.ReadData(buffer, 20), 5);
}

TEST_F(SerialTransfer, a_silent_line_gives_nothing_after_the_input_timeout) {
    // Nothing is sent, so only the 100 ms timeout can end the read. The read must return 0 between
    // 100 and 200 ms.
    port.SetInputTimeout(100);
    char buffer[4];
    const auto start = Clock::now();
    EXPECT_EQ(port.ReadData(buffer, 4), 0);
    const long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 100);
    EXPECT_LT(elapsed, 200);
}

TEST_F(SerialTransfer, strings_and_bytes_go_out_unchanged) {
    // The empty string still reports success but puts nothing on the wire. SendData with length 0
    // or -1 returns 0, so the peer sees only 0xC0, "AT\r\n" and the six bytes. Those six include
    // NUL, 0x11, 0x13 and 0xff, and all of them must arrive as written.
    EXPECT_TRUE(port.SendString(""));
    EXPECT_TRUE(port.SendByte(0xC0));
    EXPECT_TRUE(port.SendString("AT\r\n"));
    const char binary[] = {'\0', '\n', '\r', '\x11', '\x13', '\xff'};
    EXPECT_EQ(port.SendData(binary, 6), 6);
    EXPECT_EQ(port.SendData(binary, 0), 0);
    EXPECT_EQ(port.SendData(binary, -1), 0);
    EXPECT_EQ(peer.ReadFor(50), std::string("\xC0"
                                            "AT\r\n") +
                                    std::string(binary, 6));

    // An output queue above 32767 bytes still takes writes.
    port.Disconnect();
    port.SetComPortOutBufSize(40000);
    ASSERT_TRUE(port.Connect());
    EXPECT_EQ(port.SendData(binary, 6), 6);
    EXPECT_EQ(peer.ReadFor(50), std::string(binary, 6));
}

TEST_F(SerialTransfer, flushing_the_input_throws_away_what_waited) {
    ASSERT_TRUE(peer.Write("stale"));
    // The pause gives the five bytes time to reach the port's input queue before anything is
    // counted.
    std::this_thread::sleep_for(milliseconds(20));
    const uint32_t before = port.InputDiscardCount();
    // The first argument flushes input and the second flushes output. Flushing output leaves both
    // the discard count and the 5 queued bytes alone; flushing input empties the queue and adds
    // one discard. Disconnect adds a second discard.
    port.FlushBuffers(false, true);
    EXPECT_EQ(port.InputDiscardCount(), before);
    EXPECT_EQ(port.InQueueCount(), 5);
    port.FlushBuffers(true, false);
    EXPECT_EQ(port.InputDiscardCount(), before + 1);
    EXPECT_EQ(port.InQueueCount(), 0);
    port.SetInputTimeout(20);
    char buffer[8];
    EXPECT_EQ(port.ReadData(buffer, 8), 0);
    port.Disconnect();
    EXPECT_EQ(port.InputDiscardCount(), before + 2);
}

TEST_F(SerialTransfer, a_write_held_by_xoff_gives_up_after_the_output_timeout) {
    // The peer sends XOFF (0x13), which stops output under XON/XOFF handshaking. The write must
    // fail between 300 and 450 ms, and no byte may reach the peer.
    port.SetComPortSwHandshaking(shXONXOFF);
    port.SetOutputTimeout(300);
    ASSERT_TRUE(peer.Write("\x13"));
    std::this_thread::sleep_for(milliseconds(20));
    const auto start = Clock::now();
    EXPECT_FALSE(port.SendString("AT\r\n"));
    const long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 450);
    EXPECT_EQ(peer.ReadFor(50), "");

    // A stall shorter than the timeout only delays the write.
    SendSpaced({"", "\x11"}, 200);
    EXPECT_TRUE(port.SendString("AT\r\n"));
    EXPECT_EQ(peer.ReadFor(50), "AT\r\n");
}

TEST_F(SerialTransfer, a_write_nobody_reads_stops_after_the_output_timeout_with_the_count) {
    port.SetOutputTimeout(200);
    // 1 MiB with no reader fills the pty. SendData must return a partial count after at least 200
    // ms, and exactly that many bytes must be readable at the peer.
    const std::string block(1 << 20, 'x');
    const auto start = Clock::now();
    const int written = port.SendData(block.data(), static_cast<int>(block.size()));
    const long elapsed = MsSince(start);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(block.size()));
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 1000);
    // Every byte counted went out.
    EXPECT_EQ(peer.ReadFor(50).size(), static_cast<size_t>(written));
}

// XOFF stalls output and nothing is sent in, so both the read and the write have to wait. The hook
// disconnects the port during each of those waits: the read returns 0, and after Connect the write
// fails.
TEST_F(SerialTransfer, a_port_closed_by_the_wait_hook_moves_nothing_more) {
    port.SetInputTimeout(100);
    port.SetOutputTimeout(100);
    port.SetComPortSwHandshaking(shXONXOFF);
    ASSERT_TRUE(peer.Write("\x13"));
    std::this_thread::sleep_for(milliseconds(20));
    SetWaitHook([this] { port.Disconnect(); });
    char buffer[4];
    EXPECT_EQ(port.ReadData(buffer, 4), 0);
    EXPECT_EQ(port.HoldCount(), 0);
    ASSERT_TRUE(port.Connect());
    EXPECT_FALSE(port.SendString("AT\r\n"));
    // The hook is installed through a free function, so it is cleared before the test ends and
    // cannot reach later tests. Connected() is checked afterwards to see the disconnect made by
    // the write's wait.
    SetWaitHook({});
    EXPECT_FALSE(port.Connected());
}

TEST_F(SerialTransfer, a_station_that_answers_only_at_19200_is_heard_only_there) {
    // The peer replies only when the line runs at 19200. The loop goes back to 19200 last to show
    // that switching back brings the reply back. The peer still records every "AT\r\n", whatever
    // the speed.
    peer.Answer("AT\r\n", "OK\r\n", 19200);
    port.SetInputTimeout(100);
    char reply[8] = {};
    for (TComPortBaudRate speed : {br9600, br19200, br56000, br19200}) {
        SCOPED_TRACE(BaudRateBits(speed));
        port.SetComPortSpeed(speed);
        ASSERT_TRUE(port.SendString("AT\r\n"));
        const int got = port.ReadData(reply, 8);
        EXPECT_EQ(std::string(reply, static_cast<size_t>(got)), speed == br19200 ? "OK\r\n" : "");
    }
    EXPECT_EQ(peer.Received(), "AT\r\nAT\r\nAT\r\nAT\r\n");
}

} // namespace
} // namespace kestrel
