#include "platform/HelperPacketDriver.h"

#include "platform/RawFrameHelperPath.h"
#include "platform/RawFrameRight.h"
#include "platform/Wait.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace kestrel {

using rawframes::Record;
using rawframes::RecordSplitter;
using rawframes::RecordType;

namespace {

// How long the helper may take to start, bind or send before it counts as broken.
constexpr int HelperReplyTimeoutMs = 5000;
// How long a closed helper gets to end by itself before it is killed.
constexpr int HelperExitGraceMs = 200;
// Frames that arrive while a reply is awaited wait here (a full adapter's
// discovery answers and more); beyond this they are dropped and counted, as
// a full socket buffer would drop them.
constexpr size_t MaxWaitingFrames = 8192;
// How long a receive rests after the helper went away before it looks again.
constexpr int LinkErrorPauseMs = 20;

PacketCallResult Done(uint32_t bytes) {
    return {PacketCallStatus::Done, bytes, 0};
}
PacketCallResult Failed(int error) {
    return {PacketCallStatus::Failed, 0, error};
}

void Complete(PacketRequest& request, uint32_t bytes, int error) {
    request.Bytes = bytes;
    request.Error = error;
    request.Completed = true;
    request.Signalled = true;
    request.Output = nullptr;
}

// A helper that may not be run (a user outside the kestrel group) is a user
// without the right to raw frames.
int SpawnError(int error) {
    return error == EACCES || error == EPERM ? EPERM : error;
}

int ReplyError(const Record& reply) {
    if (reply.type != RecordType::Reply || reply.payload.size() < 4) return EIO;
    return static_cast<int>(rawframes::ReadU32(reply.payload.data()));
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

HelperPacketDriver::HelperPacketDriver() : HelperPacketDriver(RawFrameHelperPath()) {}

HelperPacketDriver::HelperPacketDriver(std::string helperPath)
    : helperPath_(std::move(helperPath)) {}

HelperPacketDriver::~HelperPacketDriver() {
    // The request records may already be gone at exit: only the helpers are stopped.
    for (auto& entry : devices_)
        StopHelper(entry.second);
}

int HelperPacketDriver::StartHelper(Device& device) const {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const std::string& path = helperPath_;
    std::string name = RawFrameHelperName;
    char* argv[] = {name.data(), nullptr};
    char* noEnvironment[] = {nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        // Not run for lack of the group is a missing right; anything else is
        // a helper that is not there or not a program.
        const int refusal = SpawnError(error);
        if (refusal != EPERM) ReportBrokenRawFrameHelper(path, refusal);
        return refusal;
    }
    device = Device{};
    device.helper = pid;
    device.socket = ends[0];
    device.splitter = std::make_unique<RecordSplitter>();
    Record hello;
    const int opened = AwaitReply(device, hello);
    if (opened != 0) StopHelper(device);
    if (opened == EIO) ReportBrokenRawFrameHelper(path, opened);
    // The helper cannot open a packet socket where the system has none.
    if (opened == EAFNOSUPPORT || opened == EPROTONOSUPPORT) return PacketErrorNotSupported;
    return opened;
}

void HelperPacketDriver::StopHelper(Device& device) {
    if (device.socket >= 0) ::close(device.socket);
    device.socket = -1;
    if (device.helper <= 0) return;
    // Its end of the socket pair reads as closed: it ends by itself.
    for (int waited = 0; waited <= HelperExitGraceMs; ++waited) {
        if (::waitpid(device.helper, nullptr, WNOHANG) != 0) {
            device.helper = -1;
            return;
        }
        ::usleep(1000);
    }
    ::kill(device.helper, SIGKILL);
    ::waitpid(device.helper, nullptr, 0);
    device.helper = -1;
}

void HelperPacketDriver::TakeRecord(Device& device, Record& record) {
    // The helper delivers whole Ethernet frames only: anything shorter comes
    // from a helper that is not working as it should.
    if (record.type == RecordType::Frame && record.payload.size() < rawframes::EthernetHeaderSize) {
        device.hungUp = true;
    } else if (record.type == RecordType::Frame) {
        if (device.frames.size() < MaxWaitingFrames)
            device.frames.push_back(std::move(record.payload));
        else
            ++device.lost;
    } else if (record.type == RecordType::Reply && !device.reply) {
        device.reply = std::move(record);
    } else {
        device.hungUp = true;
    }
}

void HelperPacketDriver::ReadHelper(Device& device) {
    uint8_t chunk[rawframes::RecordHeaderSize + rawframes::MaxRecordPayload];
    while (device.socket >= 0 && !device.hungUp) {
        Record record;
        RecordSplitter::Outcome outcome;
        while ((outcome = device.splitter->Next(record)) == RecordSplitter::Outcome::Record)
            TakeRecord(device, record);
        if (outcome == RecordSplitter::Outcome::Malformed) {
            device.hungUp = true;
            return;
        }
        const size_t room = std::min(sizeof chunk, device.splitter->FreeSpace());
        const ssize_t n = ::recv(device.socket, chunk, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return; // nothing more now
        if (n == 0) {
            device.hungUp = true;
            return;
        }
        device.splitter->Append(chunk, static_cast<size_t>(n));
    }
}

int HelperPacketDriver::AwaitReply(Device& device, Record& reply) {
    const uint32_t start = TickCountMs();
    for (;;) {
        ReadHelper(device);
        if (device.reply) {
            reply = std::move(*device.reply);
            device.reply.reset();
            return ReplyError(reply);
        }
        const int left = HelperReplyTimeoutMs - static_cast<int>(TickCountMs() - start);
        if (device.hungUp || device.socket < 0 || left <= 0) return EIO;
        // Not the hooked wait: the front end must not close the device while
        // its request is half answered. The helper answers at once.
        pollfd ready{device.socket, POLLIN, 0};
        ::poll(&ready, 1, left);
    }
}

int HelperPacketDriver::Ask(Device& device, RecordType type, const uint8_t* payload,
                            uint32_t length, Record& reply) {
    if (device.socket < 0 || device.hungUp) return EIO;
    if (!WriteAll(device.socket, rawframes::EncodeRecord(type, payload, length))) {
        device.hungUp = true;
        return EIO;
    }
    return AwaitReply(device, reply);
}

PacketHandle HelperPacketDriver::OpenDevice(int& error) {
    Device device;
    error = StartHelper(device);
    if (error != 0) return InvalidPacketHandle;
    const PacketHandle handle = nextHandle_++;
    devices_[handle] = std::move(device);
    return handle;
}

void HelperPacketDriver::CloseDevice(PacketHandle handle) {
    const auto found = devices_.find(handle);
    if (found == devices_.end()) return;
    for (PacketRequest* request : found->second.receives)
        Complete(*request, 0, ECANCELED);
    StopHelper(found->second);
    devices_.erase(found);
}

PacketCallResult HelperPacketDriver::Control(PacketHandle handle, uint32_t code,
                                             const uint8_t* input, uint32_t inputLength,
                                             uint8_t* output, uint32_t outputLength,
                                             PacketRequest* request) {
    const auto found = devices_.find(handle);
    if (found == devices_.end()) return Failed(EBADF);
    Device& device = found->second;

    PacketCallResult result = Failed(EINVAL);
    switch (code) {
    case PacketReceiveCode:
        return PostReceive(device, handle, output, outputLength, request);
    case PacketBindCode:
        result = Bind(device, input, inputLength);
        break;
    case PacketReadAddressCode:
        result = ReadAddress(device, input, inputLength, output, outputLength);
        break;
    case PacketEnableFilterCode:
        result = EnableFilter(device);
        break;
    case PacketTransmitCode:
        result = Transmit(device, input, inputLength);
        break;
    case PacketLostCountCode:
        result = TakeLostCount(device, output, outputLength);
        break;
    default:
        break;
    }
    // Everything but a receive completes during the call; an overlapped caller
    // finds its request completed as well.
    if (request) Complete(*request, result.bytes, result.error);
    return result;
}

PacketCallResult HelperPacketDriver::Bind(Device& device, const uint8_t* input,
                                          uint32_t inputLength) {
    if (!input || inputLength < 2 || input[inputLength - 1] != 0) return Failed(EINVAL);
    const size_t nameLength = std::strlen(reinterpret_cast<const char*>(input));
    if (nameLength == 0) return Failed(EINVAL);

    for (PacketRequest* request : device.receives)
        Complete(*request, 0, ECANCELED);
    device.receives.clear();
    // A helper serves one adapter: binding again starts a fresh one.
    if (device.bound || device.hungUp) {
        StopHelper(device);
        if (const int error = StartHelper(device)) return Failed(error);
    }
    Record reply;
    const int error =
        Ask(device, RecordType::Bind, input, static_cast<uint32_t>(nameLength), reply);
    if (error != 0) return Failed(error);
    if (reply.payload.size() < 4 + rawframes::MacLength) return Failed(EIO);
    std::memcpy(device.mac, reply.payload.data() + 4, rawframes::MacLength);
    device.bound = true;
    ShrinkRoomForTests(device);
    return Done(0);
}

void HelperPacketDriver::ShrinkRoomForTests(Device& device) {
    const char* room = std::getenv("KESTREL_RECEIVE_ROOM");
    if (!room || !*room) return;
    char* end = nullptr;
    const unsigned long bytes = std::strtoul(room, &end, 10);
    if (*end != '\0' || bytes == 0 || bytes > UINT32_MAX) return;
    std::vector<uint8_t> payload;
    rawframes::AppendU32(payload, static_cast<uint32_t>(bytes));
    Record reply;
    Ask(device, RecordType::ShrinkRoom, payload.data(), static_cast<uint32_t>(payload.size()),
        reply);
}

PacketCallResult HelperPacketDriver::TakeLostCount(Device& device, uint8_t* output,
                                                   uint32_t outputLength) {
    if (!output || outputLength < 4) return Failed(EINVAL);
    if (!device.bound) return Failed(ENXIO);
    Record reply;
    if (const int error = Ask(device, RecordType::CountLost, nullptr, 0, reply))
        return Failed(error);
    if (reply.payload.size() < 8) return Failed(EIO);
    const uint32_t lost = rawframes::ReadU32(reply.payload.data() + 4) + device.lost;
    device.lost = 0;
    std::vector<uint8_t> count;
    rawframes::AppendU32(count, lost);
    std::memcpy(output, count.data(), count.size());
    return Done(static_cast<uint32_t>(count.size()));
}

PacketCallResult HelperPacketDriver::ReadAddress(Device& device, const uint8_t* input,
                                                 uint32_t inputLength, uint8_t* output,
                                                 uint32_t outputLength) {
    if (!input || inputLength < 1 || input[0] != 1 || !output) return Failed(EINVAL);
    if (!device.bound) return Failed(ENXIO);
    const uint32_t count = std::min<uint32_t>(outputLength, rawframes::MacLength);
    std::memcpy(output, device.mac, count);
    return Done(count);
}

PacketCallResult HelperPacketDriver::EnableFilter(Device& device) {
    // The helper delivers station frames from others only, filter or not.
    return device.bound ? Done(0) : Failed(ENXIO);
}

PacketCallResult HelperPacketDriver::Transmit(Device& device, const uint8_t* input,
                                              uint32_t inputLength) {
    if (!input || inputLength == 0) return Failed(EINVAL);
    if (!device.bound) return Failed(ENXIO);
    if (inputLength > rawframes::MaxRecordPayload) return Failed(EMSGSIZE);
    Record reply;
    const int error = Ask(device, RecordType::Send, input, inputLength, reply);
    return error == 0 ? Done(inputLength) : Failed(error);
}

PacketCallResult HelperPacketDriver::PostReceive(Device& device, PacketHandle handle,
                                                 uint8_t* output, uint32_t outputLength,
                                                 PacketRequest* request) {
    // A receive only makes sense as a request that stays pending.
    if (!request || !output || outputLength == 0) return Failed(EINVAL);
    if (!device.bound) return Failed(ENXIO);
    *request = PacketRequest{};
    request->Handle = handle;
    request->Output = output;
    request->OutputLength = outputLength;
    device.receives.push_back(request);
    return {PacketCallStatus::Pending, 0, 0};
}

bool HelperPacketDriver::WaitForRequest(PacketRequest& request, int timeoutMs) {
    if (request.Signalled) return true;
    const uint32_t start = TickCountMs();
    for (;;) {
        // Looked up afresh each time: the wait hook may close the device.
        const auto found = devices_.find(request.Handle);
        if (found == devices_.end()) return request.Signalled;
        Device& device = found->second;
        const auto& queue = device.receives;
        if (std::find(queue.begin(), queue.end(), &request) == queue.end())
            return request.Signalled;

        ReadHelper(device);
        CompleteArrivedReceives(device);
        if (request.Signalled) return true;
        int left = -1;
        if (timeoutMs >= 0) {
            left = timeoutMs - static_cast<int>(TickCountMs() - start);
            if (left <= 0) return false;
        }
        if (device.hungUp || device.socket < 0) {
            // A helper that went away delivers nothing more: the wait ends as
            // a silent one, without spinning.
            SleepMs(left < 0 ? LinkErrorPauseMs : std::min(left, LinkErrorPauseMs));
            continue;
        }
        pollfd ready{device.socket, POLLIN, 0};
        PollWithHook(&ready, 1, left);
    }
}

int HelperPacketDriver::CompleteArrivedReceives(Device& device) {
    int taken = 0;
    while (!device.receives.empty() && !device.frames.empty()) {
        const std::vector<uint8_t> frame = std::move(device.frames.front());
        device.frames.pop_front();
        PacketRequest& request = *device.receives.front();
        device.receives.pop_front();
        const uint32_t count =
            std::min<uint32_t>(static_cast<uint32_t>(frame.size()), request.OutputLength);
        std::memcpy(request.Output, frame.data(), count);
        Complete(request, count, 0);
        ++taken;
    }
    return taken;
}

} // namespace kestrel
