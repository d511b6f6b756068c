// The raw-frame helper started as the programs start it, spoken to in its
// records over a socket pair, with a veth pair and loopback in the test's own
// network namespace.
#include "helper/RawFrameRecords.h"
#include "platform/RawFrameHelperPath.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PacketPeer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::rawframes {
namespace {

using Bytes = std::vector<uint8_t>;

// Set by main when the private network namespace cannot be entered; while it is non-empty, every
// fixture test skips with it as the reason.
std::string namespaceProblem;
// Numbers each test's veth pair (kha0/khb0, kha1/khb1…), so no two tests in one run use the same
// link names.
int vethCount = 0;

// Runs one helper process and talks to it over one end of a stream socket pair, splitting what it
// sends back into records.
class Helper {
  public:
    // If socketpair fails, socket and pid stay -1; later writes then fail their assertion and
    // reads time out.
    Helper() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both ends are close-on-exec, but the copy dup2 makes on standard input is not, so the
        // helper keeps only its stdin end.
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        const std::string path = RawFrameHelperPath();
        char name[] = "kestrel-rawframes";
        char* argv[] = {name, nullptr};
        // The helper starts with no environment variables and with the argv[0] name given above.
        char* environment[] = {nullptr};
        // A failed spawn leaves pid at -1, so the destructor does not wait on a process that never
        // started.
        if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environment) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        // The helper's end was closed in this process just above, so the helper's stdin is its
        // only copy and closing or shutting down `socket` gives the helper end of input.
        socket = ends[0];
    }
    // The socket is closed first so the helper sees end of input and can end; waiting then reaps
    // it, or kills it after about two seconds.
    ~Helper() {
        if (socket >= 0) ::close(socket);
        if (pid > 0) ExitStatus();
    }

    // A short or failed write fails the calling test; ASSERT only returns from this function.
    void Write(const Bytes& bytes) {
        ASSERT_EQ(::write(socket, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next record within a second.
    std::optional<Record> Read() {
        // Records already buffered are returned before polling, so a read that brought several
        // records does not wait for more.
        for (;;) {
            Record record;
            const auto outcome = splitter.Next(record);
            if (outcome == RecordSplitter::Outcome::Record) return record;
            if (outcome == RecordSplitter::Outcome::Malformed) return std::nullopt;
            pollfd ready{socket, POLLIN, 0};
            // One second with nothing arriving ends the read with no record; tests use this to
            // show nothing else comes.
            if (::poll(&ready, 1, 1000) <= 0) return std::nullopt;
            uint8_t chunk[4096];
            // Reads no more than the splitter still has room for.
            const ssize_t n = ::read(socket, chunk, std::min(sizeof chunk, splitter.FreeSpace()));
            if (n <= 0) return std::nullopt;
            splitter.Append(chunk, static_cast<size_t>(n));
        }
    }
    // The error number of the next reply (-1: no reply).
    int ReplyError(Bytes* data = nullptr) {
        const auto record = Read();
        // A reply's first four bytes are the error number; any other record, or a reply shorter
        // than four bytes, counts as no reply (-1).
        if (!record || record->type != RecordType::Reply || record->payload.size() < 4) return -1;
        // The bytes after the error number are handed back; after Bind they are the adapter's MAC
        // address.
        if (data) data->assign(record->payload.begin() + 4, record->payload.end());
        return static_cast<int>(ReadU32(record->payload.data()));
    }
    // Sends one record and waits for its reply, so calls must alternate with replies and frames
    // must not arrive in between.
    int Ask(RecordType type, const Bytes& payload, Bytes* data = nullptr) {
        Write(EncodeRecord(type, payload.data(), payload.size()));
        return ReplyError(data);
    }
    // The payload is the adapter's name with no terminator.
    int Bind(const std::string& adapter, Bytes* mac = nullptr) {
        return Ask(RecordType::Bind, Bytes(adapter.begin(), adapter.end()), mac);
    }
    // How the helper ended: its exit code, or -1 when it did not end by itself.
    int ExitStatus() {
        int status = 0;
        // Polls 200 times at 10 ms, about two seconds, before killing the helper; pid is reset, so
        // the destructor does not wait again.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // An end by a signal also gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }

    pid_t pid = -1;
    int socket = -1;
    RecordSplitter splitter;
};

// Length counts the whole frame: destination, then source at offset 6, the ether type high byte
// first at 12–13, then filler bytes of 0x33. `to` and `from` must hold six bytes.
Bytes StationFrame(const std::string& to, const std::string& from, size_t length,
                   uint16_t type = StationEtherType) {
    Bytes frame(length, 0x33);
    std::memcpy(frame.data(), to.data(), 6);
    std::memcpy(frame.data() + 6, from.data(), 6);
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type & 0xFF);
    return frame;
}

// A station frame to `to` with a VLAN tag of the given tag type before its
// ether type, as a trunk port carries it.
Bytes TaggedStationFrame(const std::string& to, const std::string& from, uint16_t tagType) {
    // The 64-byte frame becomes 68 bytes once the tag is inserted, and its station ether type
    // moves from offset 12 to 16.
    Bytes frame = StationFrame(to, from, 64);
    const uint8_t tag[4] = {static_cast<uint8_t>(tagType >> 8), static_cast<uint8_t>(tagType), 0x00,
                            0x05}; // VLAN 5
    frame.insert(frame.begin() + 12, tag, tag + 4);
    return frame;
}

// The lines of a process's /proc status that start with one of the keys.
std::string StatusLines(pid_t pid, std::initializer_list<const char*> keys) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, lines;
    // Trailing blanks are trimmed, so a Groups line with no groups compares as "Groups:".
    while (std::getline(status, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        // rfind(key, 0) == 0 tests whether the line starts with the key.
        for (const char* key : keys)
            if (line.rfind(key, 0) == 0) lines += line + "\n";
    }
    return lines;
}

// The capability sets of a process as /proc shows them.
std::string Capabilities(pid_t pid) {
    // Only the permitted, effective and ambient sets are kept, in the order /proc lists them.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, sets;
    while (std::getline(status, line))
        if (line.rfind("CapPrm:", 0) == 0 || line.rfind("CapEff:", 0) == 0 ||
            line.rfind("CapAmb:", 0) == 0)
            sets += line + "\n";
    return sets;
}

class RawFrameHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips before a veth pair is made, since links outside a private namespace would touch
        // the host.
        if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
        const int n = vethCount++;
        ours = "kha" + std::to_string(n);
        theirs = "khb" + std::to_string(n);
        std::string why;
        // The helper member already exists when SetUp runs, but the veth pair is made before
        // waiting for its first reply.
        ASSERT_TRUE(test::AddVethPair(ours, theirs, &why)) << why;
        // The peer sends and captures frames on the far end of the pair.
        peer = std::make_unique<test::PacketPeer>(theirs);
        ourMac = test::MacAddressOf(ours);
        theirMac = test::MacAddressOf(theirs);
        // The helper sends one reply with error 0 once it has started; the capability and user
        // tests read /proc only after this.
        ASSERT_EQ(helper.ReplyError(), 0) << "the helper did not start";
    }
    void TearDown() override {
        // The peer is closed before its link goes; deleting one veth end removes both.
        peer.reset();
        if (!ours.empty()) test::DeleteLink(ours);
    }

    std::string ours, theirs, ourMac, theirMac;
    std::unique_ptr<test::PacketPeer> peer;
    Helper helper;
};

// All three sets are zero.
TEST_F(RawFrameHelperTest, holds_no_capability_once_it_has_answered) {
    EXPECT_EQ(Capabilities(helper.pid),
              "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n");
}

// Started by root, whose real user is root too, it runs as nobody: user and
// group 65534, no supplementary group.
TEST_F(RawFrameHelperTest, started_by_root_it_has_given_up_root_once_it_has_answered) {
    // The helper's user and group are compared only when this test runs with both real user and
    // group root.
    if (::getuid() != 0 || ::getgid() != 0) GTEST_SKIP() << "only root starts it as root";
    EXPECT_EQ(StatusLines(helper.pid, {"Uid:", "Gid:", "Groups:"}),
              "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\nGroups:\n");
    // Binding and sending still work after root is given up.
    ASSERT_EQ(helper.Bind(ours), 0) << "it binds and sends without root";
    const Bytes out = StationFrame(theirMac, ourMac, 60);
    EXPECT_EQ(helper.Ask(RecordType::Send, out), 0);
    EXPECT_EQ(peer->Next(1000), out);
}

// Whatever else the adapter hears (as a bridge's port or in promiscuous mode
// it hears other hosts' frames, on a trunk it hears every VLAN), only the
// untagged station frames to its own address, broadcast and multicast reach
// the caller, in their order.
TEST_F(RawFrameHelperTest, delivers_only_untagged_station_frames_addressed_to_its_adapter) {
    // The bridge name reuses the pair's number, so it differs from test to test.
    const std::string bridge = "kbr" + ours.substr(3);
    // The settings build on each other on the same adapter: promiscuous mode stays on when it
    // becomes a bridge port.
    const struct {
        const char* what;
        std::string setUp;
    } settings[] = {
        {"a plain adapter", ""},
        {"an adapter in promiscuous mode", "ip link set " + ours + " promisc on"},
        {"a bridge's port", "ip link add " + bridge + " type bridge && ip link set " + ours +
                                " master " + bridge + " && ip link set " + bridge + " up"},
    };
    const std::string otherHost("\x02\x4b\x53\x00\x00\x99", 6);
    const std::string broadcast(6, '\xFF');
    const std::string multicast("\x03\x4b\x53\x00\x00\x01", 6);
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.what);
        if (!setting.setUp.empty()) {
            ASSERT_EQ(test::RunCommand(setting.setUp), 0);
        }
        // A new helper per setting binds only after the setting is in place.
        Helper fresh;
        ASSERT_EQ(fresh.ReplyError(), 0);
        ASSERT_EQ(fresh.Bind(ours), 0);
        // The lengths 60, 61 and 62 tell the expected frames apart in a failure message.
        const Bytes toUs = StationFrame(ourMac, theirMac, 60);
        const Bytes toAll = StationFrame(broadcast, theirMac, 61);
        const Bytes toGroup = StationFrame(multicast, theirMac, 62);
        // The frames to another host and the tagged frames are interleaved with the expected ones,
        // so dropping them must keep the order of the rest.
        peer->Send(StationFrame(otherHost, theirMac, 63));
        peer->Send(toUs);
        peer->Send(TaggedStationFrame(ourMac, theirMac, 0x8100));
        peer->Send(toAll);
        peer->Send(TaggedStationFrame(ourMac, theirMac, 0x88A8));
        peer->Send(TaggedStationFrame(broadcast, theirMac, 0x8100));
        peer->Send(toGroup);
        for (const Bytes& expected : {toUs, toAll, toGroup}) {
            const auto delivered = fresh.Read();
            ASSERT_TRUE(delivered);
            EXPECT_EQ(delivered->type, RecordType::Frame);
            EXPECT_EQ(delivered->payload, expected) << "frame of " << expected.size() << " bytes";
        }
        // Read returns nothing only after a second with no record.
        EXPECT_EQ(fresh.Read(), std::nullopt) << "nothing else is delivered";
    }
    // Removes the bridge after the loop; its errors are discarded.
    test::RunCommand("ip link del " + bridge + " 2>/dev/null");
}

TEST_F(RawFrameHelperTest, sends_the_station_frames_of_its_adapter_and_delivers_those_from_others) {
    Bytes mac;
    ASSERT_EQ(helper.Bind(ours, &mac), 0);
    EXPECT_EQ(std::string(mac.begin(), mac.end()), ourMac);
    // 1514 bytes is the longest frame sent; 1515 is refused with EMSGSIZE below.
    const Bytes out = StationFrame(theirMac, ourMac, 1514);
    EXPECT_EQ(helper.Ask(RecordType::Send, out), 0);
    EXPECT_EQ(peer->Next(1000), out);

    // A frame of another ether type and a frame from our own address arrive first, and neither may
    // be delivered.
    peer->Send(StationFrame(ourMac, theirMac, 60, 0x0800));
    peer->Send(StationFrame(ourMac, ourMac, 61));
    const Bytes in = StationFrame(ourMac, theirMac, 62);
    peer->Send(in);
    const auto delivered = helper.Read();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->type, RecordType::Frame);
    EXPECT_EQ(delivered->payload, in) << "only a station frame from another address comes through";
}

// A caller that does not read while a flood arrives: what the helper cannot
// hold is counted, so every frame is either delivered or reported lost.
TEST_F(RawFrameHelperTest, every_frame_of_a_flood_is_delivered_or_counted_lost) {
    ASSERT_EQ(helper.Bind(ours), 0);
    // More frames than the 8192 the helper holds, so some must be counted as lost.
    constexpr int Sent = 9000;
    for (int n = 0; n < Sent; ++n) {
        Bytes frame = StationFrame(ourMac, theirMac, 60);
        // Bytes 14 and 15 carry the frame's number, low byte first, so no two frames are alike.
        frame[14] = static_cast<uint8_t>(n & 0xFF);
        frame[15] = static_cast<uint8_t>(n >> 8);
        peer->Send(frame);
    }
    ::usleep(200000);
    int delivered = 0;
    // Drains until a second passes with nothing delivered.
    while (const auto record = helper.Read()) {
        ASSERT_EQ(record->type, RecordType::Frame);
        ++delivered;
    }
    Bytes lost;
    // The lost count comes back as four bytes after the error number.
    ASSERT_EQ(helper.Ask(RecordType::CountLost, {}, &lost), 0);
    ASSERT_EQ(lost.size(), 4u);
    EXPECT_GT(ReadU32(lost.data()), 0u) << "the helper holds 8192 frames for its caller";
    // Delivered frames plus lost frames must add up to exactly the frames sent.
    EXPECT_EQ(delivered + static_cast<int>(ReadU32(lost.data())), Sent);
    // Counted once: the next ask starts from nothing.
    ASSERT_EQ(helper.Ask(RecordType::CountLost, {}, &lost), 0);
    EXPECT_EQ(ReadU32(lost.data()), 0u);
}

// Every refusal is a reply with the error, and nothing goes on the wire.
TEST_F(RawFrameHelperTest, refuses_what_is_not_the_station_protocol_on_a_listed_adapter) {
    struct Case {
        const char* what;
        std::string adapter; // bound first (empty: ours)
        std::optional<Bytes> frame;
        int error;
    };
    // Bind refusals come first; the frame cases bind our own adapter and are then refused when
    // sending.
    const Case cases[] = {
        {"an adapter outside the list", "kno0", std::nullopt, ENODEV},
        {"loopback", "lo", std::nullopt, ENODEV},
        {"a name that is no interface name", "../eth0", std::nullopt, EINVAL},
        {"a frame of another ether type", "", StationFrame(theirMac, ourMac, 64, 0x0800),
         EPROTOTYPE},
        {"a frame from another source", "", StationFrame(theirMac, theirMac, 64), EADDRNOTAVAIL},
        {"a frame too long", "", StationFrame(theirMac, ourMac, 1515), EMSGSIZE},
        {"a frame too short", "", Bytes(13, 0xAA), EMSGSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Helper fresh;
        ASSERT_EQ(fresh.ReplyError(), 0);
        const int bound = fresh.Bind(c.adapter.empty() ? ours : c.adapter);
        // After a refused bind, a send is refused with ENOTCONN.
        if (!c.frame) {
            EXPECT_EQ(bound, c.error);
            EXPECT_EQ(fresh.Ask(RecordType::Send, StationFrame(theirMac, ourMac, 64)), ENOTCONN);
        } else {
            ASSERT_EQ(bound, 0);
            EXPECT_EQ(fresh.Ask(RecordType::Send, *c.frame), c.error);
        }
        // Nothing reaches the peer within 100 ms, whichever way the case was refused.
        EXPECT_EQ(peer->Next(100), std::nullopt);
    }
}

TEST_F(RawFrameHelperTest, a_caller_that_closes_its_end_mid_frame_sends_nothing) {
    ASSERT_EQ(helper.Bind(ours), 0);
    const Bytes record =
        EncodeRecord(RecordType::Send, StationFrame(theirMac, ourMac, 100).data(), 100);
    // Only 50 bytes of the encoded record are written, so the helper holds part of a record when
    // its input ends.
    helper.Write(Bytes(record.begin(), record.begin() + 50));
    ::shutdown(helper.socket, SHUT_WR);
    // Exit code 3 means the helper ended on a cut record without sending it.
    EXPECT_EQ(helper.ExitStatus(), 3) << "the helper reports a cut record";
    EXPECT_EQ(peer->Next(200), std::nullopt);
}

TEST_F(RawFrameHelperTest, a_malformed_record_ends_the_conversation) {
    // Six bytes the helper cannot take as a record; it ends with exit code 4 and sends no reply.
    helper.Write(Bytes{0x77, 1, 0, 0, 0, 0});
    EXPECT_EQ(helper.ExitStatus(), 4);
}

} // namespace
} // namespace kestrel::rawframes

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    // The namespace is entered before any test runs; a failure that gives no reason still gets
    // one, so the fixture tests skip instead of changing the host's links.
    if (!listing &&
        !kestrel::test::EnterPrivateNetNamespace(&kestrel::rawframes::namespaceProblem) &&
        kestrel::rawframes::namespaceProblem.empty())
        kestrel::rawframes::namespaceProblem = "no private network namespace";
    kestrel::test::SetAbsentComPorts();
    return RUN_ALL_TESTS();
}
