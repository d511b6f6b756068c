// kestrel-rawframes: the one Kestrel program that holds cap_net_raw. It opens
// a packet socket, gives up every capability (and root, when root started
// it), and then serves the program
// that started it (on descriptor 0, a stream socket) for one adapter: it binds
// the adapter the caller names, sends the caller's station frames from that
// adapter and hands it the station frames that arrive. The records it
// exchanges are in RawFrameRecords.h; what passes is in StationFrameRules.h.
#include "helper/RawFrameRecords.h"
#include "helper/StationFrameRules.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace kestrel::rawframes;

namespace {

constexpr int CallerFd = 0;

// Exit codes, for whoever looks at the process.
constexpr int ExitCallerDone = 0;
constexpr int ExitNoSocket = 1;
constexpr int ExitCannotDropCapabilities = 2;
constexpr int ExitCallerCutRecord = 3;
constexpr int ExitMalformedRecord = 4;
constexpr int ExitCallerGone = 5;
constexpr int ExitNotStartedByAProgram = 6;
constexpr int ExitCannotGiveUpRoot = 7;
constexpr int ExitInheritedDescriptorsOpen = 8;

// Whom a helper that root started runs as once its socket is open: the
// caller's real user when that is not root, else nobody (as on Debian).
constexpr uid_t NobodyUser = 65534;
constexpr gid_t NobodyGroup = 65534;

struct Adapter {
    bool bound = false;
    bool filtered = false; // the filter is locked: a bind that failed later keeps it
    uint8_t mac[MacLength] = {};
};

// Nothing the caller can set in the environment or leave open reaches the
// helper. Descriptors 1 and 2 are kept taken, so that the packet socket never
// becomes one that something writes to; 0 must be the caller's socket.
void ShedInheritedState() {
    ::clearenv();
    ::signal(SIGPIPE, SIG_IGN);
    if (::close_range(3, ~0U, 0) != 0) ::_exit(ExitInheritedDescriptorsOpen);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd)
            ::_exit(ExitNotStartedByAProgram);
    struct stat caller {};
    if (::fstat(CallerFd, &caller) != 0 || !S_ISSOCK(caller.st_mode))
        ::_exit(ExitNotStartedByAProgram);
}

bool AnyIsRoot(uid_t real, uid_t effective, uid_t saved) {
    return real == 0 || effective == 0 || saved == 0;
}

// The packet socket is already open: root is not needed after this. Started
// by root (sudo, a configuration tool's become), the helper takes the
// caller's user or nobody, with its group and no supplementary groups.
bool GiveUpRoot() {
    uid_t user[3];
    gid_t group[3];
    if (::getresuid(&user[0], &user[1], &user[2]) != 0 ||
        ::getresgid(&group[0], &group[1], &group[2]) != 0)
        return false;
    if (!AnyIsRoot(user[0], user[1], user[2])) return true;
    const uid_t newUser = user[0] != 0 ? user[0] : NobodyUser;
    const gid_t newGroup = group[0] != 0 ? group[0] : NobodyGroup;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(newGroup, newGroup, newGroup) != 0 ||
        ::setresuid(newUser, newUser, newUser) != 0)
        return false;
    return ::getresuid(&user[0], &user[1], &user[2]) == 0 &&
           !AnyIsRoot(user[0], user[1], user[2]) &&
           ::getresgid(&group[0], &group[1], &group[2]) == 0 && group[0] != 0 && group[1] != 0 &&
           group[2] != 0;
}

// No capability is needed after this.
bool DropCapabilities() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0;
}

// What waits for the caller to read it. Frames that arrive while the caller
// is busy wait here, as a capture ring would hold them; beyond the bound they
// are dropped. A caller that sends requests without reading the replies is
// not read from until it has taken them.
struct Outbox {
    std::deque<std::vector<uint8_t>> records;
    size_t sentOfFirst = 0;
    size_t frames = 0;
    size_t bytes = 0;
};

// A full adapter's discovery answers (4,096) and then some.
constexpr size_t MaxWaitingFrames = 8192;
constexpr size_t MaxWaitingBytes = 4u << 20;

Outbox outbox;

// Writes what the caller's socket takes now.
void Flush() {
    while (!outbox.records.empty()) {
        const std::vector<uint8_t>& first = outbox.records.front();
        const ssize_t n = ::send(CallerFd, first.data() + outbox.sentOfFirst,
                                 first.size() - outbox.sentOfFirst, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) ::_exit(ExitCallerGone);
        outbox.sentOfFirst += static_cast<size_t>(n);
        if (outbox.sentOfFirst < first.size()) continue;
        if (first[0] == static_cast<uint8_t>(RecordType::Frame)) --outbox.frames;
        outbox.bytes -= first.size();
        outbox.records.pop_front();
        outbox.sentOfFirst = 0;
    }
}

void Queue(std::vector<uint8_t> record) {
    if (record[0] == static_cast<uint8_t>(RecordType::Frame)) ++outbox.frames;
    outbox.bytes += record.size();
    outbox.records.push_back(std::move(record));
    Flush();
}

void Reply(int error, const uint8_t* data = nullptr, size_t length = 0) {
    Queue(EncodeReply(static_cast<uint32_t>(error), data, length));
}

// The first reply goes out before the helper reads anything: it waits until written.
void ReplyAndWait(int error) {
    Reply(error);
    while (!outbox.records.empty()) {
        pollfd writable{CallerFd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        Flush();
    }
}

// ---- Room for a burst of answers, and the frames lost ----

// What the packet socket holds while the helper is not scheduled: a full
// adapter's discovery answers arrive at once, each taking up to 2 KiB of
// the socket's room. Raised past the system's limit for sockets while the
// helper still may (started by root); else as far as that limit goes.
constexpr int BurstRoomBytes = 16 << 20;

void MakeRoomForABurst(int socket) {
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &BurstRoomBytes, sizeof BurstRoomBytes) ==
        0)
        return;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &BurstRoomBytes, sizeof BurstRoomBytes);
}

// Frames the helper itself dropped since the caller last asked.
uint32_t framesDroppedHere = 0;

// The station frames lost since the last ask: those the kernel dropped for
// want of room (its count starts again at each read) and the helper's own.
void ReplyFramesLost(int socket) {
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (::getsockopt(socket, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0)
        return Reply(errno);
    std::vector<uint8_t> lost;
    AppendU32(lost, stats.tp_drops + framesDroppedHere);
    framesDroppedHere = 0;
    Reply(0, lost.data(), lost.size());
}

// A smaller receive room, never a larger one: tests use it to make a burst
// overflow on purpose.
void ShrinkRoom(int socket, const std::vector<uint8_t>& payload) {
    if (payload.size() != 4) return Reply(EINVAL);
    const int wanted = static_cast<int>(std::min<uint32_t>(ReadU32(payload.data()), 1u << 30));
    int room = 0;
    socklen_t length = sizeof room;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &room, &length) != 0) return Reply(errno);
    // The kernel keeps twice what is set.
    if (int64_t{wanted} * 2 >= room) return Reply(0);
    Reply(::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) == 0 ? 0 : errno);
}

int InterfaceRequest(int socket, const std::string& name, unsigned long code, ifreq& request) {
    request = ifreq{};
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    return ::ioctl(socket, code, &request) == 0 ? 0 : errno;
}

// A kernel filter that passes only untagged station frames addressed to the
// adapter (its own address, broadcast, multicast), so that no other traffic
// ever reaches this process; locked, so that nothing can lift it later. The
// kernel takes a VLAN tag off before the filter sees the frame and notes it:
// the note is what tells a tagged frame.
int KeepOnlyStationFrames(int socket) {
    constexpr uint32_t TagPresent = SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT;
    constexpr uint32_t PacketType = SKF_AD_OFF + SKF_AD_PKTTYPE;
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, TagPresent},        // 0: was it tagged?
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 7, 0},                // 1: tagged: drop it
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, PacketType},        // 2: whom is it for?
        {BPF_JMP | BPF_JEQ | BPF_K, 2, 0, PACKET_HOST},      // 3
        {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, PACKET_BROADCAST}, // 4
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, PACKET_MULTICAST}, // 5: another's: drop it
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},                // 6: the ether type
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, StationEtherType}, // 7: a station frame?
        {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFFu},                // 8: keep all of it
        {BPF_RET | BPF_K, 0, 0, 0},                          // 9: drop it
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    const int locked = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::setsockopt(socket, SOL_SOCKET, SO_LOCK_FILTER, &locked, sizeof locked) != 0)
        return errno;
    return 0;
}

// Each frame then comes with the kernel's note, which says whether a VLAN tag
// was taken off.
int AskForArrivalNotes(int socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) == 0 ? 0 : errno;
}

int BindAdapter(int socket, const std::string& name, Adapter& adapter) {
    if (const int refusal = AdapterRefusal(name)) return refusal;
    ifreq request{};
    if (const int error = InterfaceRequest(socket, name, SIOCGIFFLAGS, request)) return error;
    if (!(request.ifr_flags & IFF_UP)) return ENETDOWN;
    if (const int error = InterfaceRequest(socket, name, SIOCGIFHWADDR, request)) return error;
    std::memcpy(adapter.mac, request.ifr_hwaddr.sa_data, MacLength);
    if (const int error = InterfaceRequest(socket, name, SIOCGIFINDEX, request)) return error;
    if (!adapter.filtered) {
        if (const int error = KeepOnlyStationFrames(socket)) return error;
        adapter.filtered = true;
    }
    if (const int error = AskForArrivalNotes(socket)) return error;
    // Every protocol, narrowed to station frames by the filter: a socket bound
    // to one protocol hears nothing on an adapter that is a bridge's port,
    // because the bridge takes the frame before such sockets are served.
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = request.ifr_ifindex;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno;
    adapter.bound = true;
    return 0;
}

int SendFrame(int socket, const Adapter& adapter, const std::vector<uint8_t>& frame) {
    if (!adapter.bound) return ENOTCONN;
    if (const int refusal = OutgoingFrameRefusal(frame.data(), frame.size(), adapter.mac))
        return refusal;
    const ssize_t sent = ::send(socket, frame.data(), frame.size(), 0);
    if (sent < 0) return errno;
    return static_cast<size_t>(sent) == frame.size() ? 0 : EIO;
}

void Serve(int socket, Adapter& adapter, const Record& request) {
    if (request.type == RecordType::Bind) {
        if (adapter.bound) return Reply(EISCONN);
        const std::string name(request.payload.begin(), request.payload.end());
        const int error = BindAdapter(socket, name, adapter);
        return error ? Reply(error) : Reply(0, adapter.mac, MacLength);
    }
    if (request.type == RecordType::Send) return Reply(SendFrame(socket, adapter, request.payload));
    if (request.type == RecordType::CountLost) return ReplyFramesLost(socket);
    if (request.type == RecordType::ShrinkRoom) return ShrinkRoom(socket, request.payload);
    Reply(EBADMSG); // a record only the helper writes
}

// Reads what the caller wrote and serves every complete record.
void ReadCaller(int socket, Adapter& adapter, RecordSplitter& splitter) {
    uint8_t chunk[RecordHeaderSize + MaxRecordPayload];
    const ssize_t n = ::read(CallerFd, chunk, std::min(sizeof chunk, splitter.FreeSpace()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) ::_exit(splitter.HoldsPartialRecord() ? ExitCallerCutRecord : ExitCallerDone);
    splitter.Append(chunk, static_cast<size_t>(n));
    Record record;
    for (;;) {
        const RecordSplitter::Outcome outcome = splitter.Next(record);
        if (outcome == RecordSplitter::Outcome::Malformed) ::_exit(ExitMalformedRecord);
        if (outcome == RecordSplitter::Outcome::NeedMore) return;
        Serve(socket, adapter, record);
    }
}

// One frame from the socket and what the kernel told of it; -1 when none was there.
ssize_t ReceiveFrame(int socket, uint8_t* frame, size_t room, FrameArrival& arrival) {
    sockaddr_ll from{};
    alignas(cmsghdr) uint8_t notes[CMSG_SPACE(sizeof(tpacket_auxdata))];
    iovec part{frame, room};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = notes;
    message.msg_controllen = sizeof notes;
    const ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT);
    if (n < 0) return -1;
    arrival = FrameArrival{};
    arrival.packetType = from.sll_pkttype;
    for (cmsghdr* note = CMSG_FIRSTHDR(&message); note; note = CMSG_NXTHDR(&message, note)) {
        if (note->cmsg_level != SOL_PACKET || note->cmsg_type != PACKET_AUXDATA ||
            note->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
            continue;
        tpacket_auxdata data{};
        std::memcpy(&data, CMSG_DATA(note), sizeof data);
        arrival.noteCame = true;
        arrival.tagged = (data.tp_status & TP_STATUS_VLAN_VALID) != 0 || data.tp_vlan_tci != 0;
    }
    return n;
}

// Takes what arrived until the socket is empty (or the caller's queue
// full): a burst leaves the socket's room as fast as the helper runs.
void DeliverArrivedFrames(int socket, const Adapter& adapter) {
    constexpr int MostFramesAtOnce = 256;
    for (int taken = 0; taken < MostFramesAtOnce; ++taken) {
        uint8_t frame[MaxRecordPayload];
        FrameArrival arrival;
        const ssize_t n = ReceiveFrame(socket, frame, sizeof frame, arrival);
        if (n <= 0) return;
        if (!DeliverableFrame(frame, static_cast<size_t>(n), arrival, adapter.mac)) continue;
        if (outbox.frames >= MaxWaitingFrames) {
            ++framesDroppedHere;
            continue;
        }
        Queue(EncodeRecord(RecordType::Frame, frame, static_cast<size_t>(n)));
    }
}

} // namespace

int main() {
    ShedInheritedState();
    // Protocol 0: the socket receives nothing until the caller's adapter is bound.
    const int socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    const int openError = socket < 0 ? errno : 0;
    // The room is asked for while still root: only root may pass rmem_max.
    if (!openError) MakeRoomForABurst(socket);
    if (!GiveUpRoot()) {
        ReplyAndWait(EPERM);
        return ExitCannotGiveUpRoot;
    }
    if (!DropCapabilities()) {
        ReplyAndWait(EPERM);
        return ExitCannotDropCapabilities;
    }
    ReplyAndWait(openError);
    if (openError) return ExitNoSocket;
    Adapter adapter;
    RecordSplitter splitter;
    for (;;) {
        const bool readCaller = outbox.bytes < MaxWaitingBytes;
        const short callerEvents =
            static_cast<short>((readCaller ? POLLIN : 0) | (outbox.records.empty() ? 0 : POLLOUT));
        pollfd ready[2] = {{CallerFd, callerEvents, 0}, {socket, POLLIN, 0}};
        const int count = ::poll(ready, adapter.bound ? 2 : 1, -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ExitCallerGone;
        // A link that goes down reports an error once; reading takes it, so
        // that the wait does not spin, and frames come again when it is back.
        if (ready[1].revents & (POLLIN | POLLERR)) DeliverArrivedFrames(socket, adapter);
        if (ready[0].revents & POLLOUT) Flush();
        if (ready[0].revents & (POLLHUP | POLLERR) || (readCaller && (ready[0].revents & POLLIN)))
            ReadCaller(socket, adapter, splitter);
    }
}
