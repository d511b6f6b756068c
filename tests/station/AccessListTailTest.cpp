// Reading a serial station's access list when the "ATs" answer is longer
// than what is read of it: the rest is dropped so that it is not taken for
// the next answer, and a station that never stops sending is cut off within
// a bound instead of holding the program for as long as it sends.
#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "station/AccessControl.h"
#include "tests/station/StationRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

using namespace kestrel;
using namespace std::chrono;
using kestrel::test::ScriptedSerialLine;

namespace {

// Access list entries as a station sends them, "0200000001NN\r\n", from n on.
std::string Entries(int from, int count) {
    std::string text;
    char entry[16];
    for (int n = from; n < from + count; ++n) {
        std::snprintf(entry, sizeof entry, "0200000001%02X\r\n", n & 0xFF);
        text += entry;
    }
    return text;
}

// Plays a station that answers "ATs" without end: once the command has come,
// entries go out in bursts of `burst` bytes every `pauseMs`, until stopped
// (or, should the program never stop reading, after 20 s).
class EndlessList {
  public:
    EndlessList(test::PtyPeer& peer, size_t burst, int pauseMs)
        : heard_(peer.Received().size()),
          thread_([this, &peer, burst, pauseMs] { Run(peer, burst, pauseMs); }) {}
    ~EndlessList() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    void Run(test::PtyPeer& peer, size_t burst, int pauseMs) {
        const auto until = steady_clock::now() + 20s;
        while (!stop_ && peer.Received().find("ATs\r\n", heard_) == std::string::npos)
            std::this_thread::sleep_for(1ms);
        const std::string text = Entries(0, 256);
        size_t at = 0;
        while (!stop_ && steady_clock::now() < until) {
            std::string part;
            while (part.size() < burst) {
                part += text[at];
                at = (at + 1) % text.size();
            }
            peer.Write(part);
            if (pauseMs > 0) std::this_thread::sleep_for(milliseconds(pauseMs));
        }
    }
    const size_t heard_; // what the program had sent before
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool Told(const RecordingMessageBox& boxes, const std::string& part) {
    for (const ShownMessage& shown : boxes.shown)
        if (shown.text.find(part) != std::string::npos) return true;
    return false;
}

constexpr const char* NotStopped = "did not stop sending its access list";

class AccessListTail : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(line.Ready());
        // At 115200 bit/s the 8192 bytes that may be dropped take 711 ms.
        line.rig.Port().SetComPortSpeed(br115200);
        line.peer.Answer("ATsn\r\n", "2000\r\n");
    }
    // ReadAccessList's time in ms.
    int64_t TimeReadAccessList() {
        const auto start = steady_clock::now();
        EXPECT_TRUE(ReadAccessList(table));
        return duration_cast<milliseconds>(steady_clock::now() - start).count();
    }

    ScriptedSerialLine line;
    TAccessTable table;
    RecordingMessageBox boxes;
};

TEST_F(AccessListTail, TailThatEndsIsDroppedWholeAndTheNextAnswerIsTheStations) {
    // 3000 characters: 1000 are read, the rest is dropped.
    line.peer.Answer("ATs\r\n", Entries(0, 214) + "\r\n");
    line.peer.Answer("ATsa\r\n", "1\r\n");
    TimeReadAccessList();
    EXPECT_EQ(table.count, AccessTableSlots);
    EXPECT_EQ(table.Entry(0), "020000000100");
    EXPECT_FALSE(Told(boxes, NotStopped));
    AccessMode mode = AccessMode::Exclude;
    ASSERT_TRUE(QueryAccessMode(mode));
    EXPECT_EQ(mode, AccessMode::Include);
}

// A station that never stops is cut off by the byte limit when it sends fast,
// by the time limit when it trickles; either way the read returns, the user
// is told, and the next exchange returns too.
TEST_F(AccessListTail, StationThatNeverStopsIsCutOffAndTheNextExchangeReturns) {
    struct Case {
        const char* what;
        size_t burst;
        int pauseMs;
        int64_t withinMs; // the count's answer, the list's first 1000 bytes, the cut-off
    };
    const Case cases[] = {
        // 8192 bytes come long before the 1711 ms are up.
        {"fast", 512, 0, 200 + 1000},
        // A byte every 2 ms: the time is up long before 8192 bytes came.
        {"slow", 1, 2, 200 + 1000 * 3 + 1711 + 1000},
    };
    for (const Case& c : cases) {
        boxes.shown.clear();
        EndlessList station(line.peer, c.burst, c.pauseMs);
        const int64_t took = TimeReadAccessList();
        EXPECT_LT(took, c.withinMs) << c.what;
        EXPECT_EQ(table.count, AccessTableSlots) << c.what;
        EXPECT_EQ(table.Entry(1), "020000000101") << c.what;
        EXPECT_TRUE(Told(boxes, NotStopped)) << c.what;
        for (const ShownMessage& shown : boxes.shown)
            EXPECT_EQ(shown.title, "Access Control") << c.what;

        const auto start = steady_clock::now();
        AccessMode mode;
        QueryAccessMode(mode);
        EXPECT_LT(steady_clock::now() - start, 1500ms) << c.what;
        station.Stop();
        line.peer.ReadFor(300);
        // What the station sent after the program had stopped reading.
        line.rig.Port().FlushBuffers(true, false);
    }
}

// A station may report any count; one it confirms an addition to after
// reporting the largest count there is keeps that count instead of wrapping
// to a negative one.
TEST(AccessListCount, an_addition_to_a_count_of_two_to_the_31_or_more_keeps_it_at_its_largest) {
    RecordingMessageBox boxes;
    for (const char* count : {"2147483647\r\n", "2147483648\r\n", "99999999999\r\n"}) {
        SCOPED_TRACE(count);
        ScriptedSerialLine line;
        ASSERT_TRUE(line.Ready());
        line.peer.Answer("ATsn\r\n", count);
        line.peer.Answer("ATs\r\n", Entries(0, 1) + "\r\n");
        line.peer.Answer("ATs+0200000001FF\r\n", "OK\r\n");
        TAccessTable table;
        ASSERT_TRUE(ReadAccessList(table));
        EXPECT_EQ(AddAccessEntry(table, "0200000001FF"), AccessChange::Done);
        EXPECT_EQ(table.reported, std::numeric_limits<int32_t>::max());
        EXPECT_EQ(table.count, 2);
        EXPECT_EQ(table.Entry(1), "0200000001FF");
    }
}

} // namespace
