#include "station/UpgradeTransfer.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/MessageBox.h"
#include "platform/Wait.h"
#include "station/ByteOrder.h"
#include "station/FirmwareImage.h"
#include "station/StationTable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <sys/types.h>

namespace kestrel {

int32_t UpgradeState = UpgradeStart;
int32_t UpgradeIdleTicks = 0;
bool UpgradeRunning = false;
int ProgressShift = 8;

namespace {

std::array<uint8_t, FrameHeaderSize> BuildFrame(uint16_t secondMarker, uint16_t type) {
    std::array<uint8_t, FrameHeaderSize> frame{};
    FrameHeader header;
    header.secondMarker = secondMarker;
    header.type = type;
    header.WriteTo(frame);
    return frame;
}

template <size_t N> std::array<uint8_t, N> BuildTransferFrame(uint16_t type) {
    std::array<uint8_t, N> frame{};
    const auto header = BuildFrame(TransferMarker, type);
    std::copy(header.begin(), header.end(), frame.begin());
    return frame;
}

std::array<uint8_t, TransferEndAckLength> BuildTransferEndAck() {
    auto frame = BuildTransferFrame<TransferEndAckLength>(TransferEndAckType);
    WriteLE16(frame, FrameHeaderSize, 1);
    return frame;
}

constexpr size_t SourceOffset = 6;
constexpr size_t SizeOffset = 18;
constexpr size_t BlockOffsetOffset = 18;
constexpr size_t BlockLengthOffset = 22;
constexpr size_t AnswerStatusOffset = 18;
constexpr const char* TaskTitle = "Upgrade Task";

// Where the four frames after the probe go: the station's address, learned
// from its probe reply on the serial link.
MacAddress stationPeer{};

void SetAddresses(const MacAddress& source, const MacAddress& probeDestination,
                  const MacAddress& peer) {
    WriteMac(UpgradeProbe, 0, probeDestination);
    stationPeer = peer;
    for (std::span<uint8_t> frame :
         {std::span<uint8_t>(UpgradeProbe), std::span<uint8_t>(UpgradeRequest),
          std::span<uint8_t>(SizeReply), std::span<uint8_t>(BlockReply),
          std::span<uint8_t>(TransferEndAck)})
        WriteMac(frame, SourceOffset, source);
}

void AdoptStationAddress(const MacAddress& peer) {
    stationPeer = peer;
    for (std::span<uint8_t> frame :
         {std::span<uint8_t>(UpgradeRequest), std::span<uint8_t>(SizeReply),
          std::span<uint8_t>(BlockReply), std::span<uint8_t>(TransferEndAck)})
        WriteMac(frame, 0, peer);
}

bool IsCurrentStationFrame(std::span<const uint8_t> frame) {
    if (CurrentStationIsSerial()) return true; // the line reaches only the one station
    return frame.size() >= SourceOffset + 6 && ReadMac(frame, SourceOffset) == stationPeer;
}

// Receives the next frame of the station being upgraded. On Ethernet, frames
// that other stations on the adapter send are passed over as if nothing had
// come (their requests must never be served with this station's image, nor
// keep a silent transfer alive); the wait still ends one receive timeout after
// it began.
int ReceiveStationFrame() {
    const int32_t timeout = StationTable.ReplyTimeout;
    const uint32_t start = TickCountMs();
    int length = 0;
    for (;;) {
        length = ReceiveFrame(UpgradeReceiveBuffer.data(), UpgradeReceiveBufferSize);
        if (length <= 0) {
            length = 0;
            break;
        }
        if (IsCurrentStationFrame(
                std::span(UpgradeReceiveBuffer.data(), static_cast<size_t>(length))))
            break;
        const auto elapsed = static_cast<int32_t>(TickCountMs() - start);
        if (elapsed >= timeout) {
            length = 0;
            break;
        }
        StationTable.ReplyTimeout = timeout - elapsed;
    }
    StationTable.ReplyTimeout = timeout;
    return length;
}

// The parts of the image file served in this transfer, as [begin, end) byte
// ranges that neither touch nor overlap. A station asks for its blocks in
// order, so the first range only grows and nothing is allocated per block.
class ServedRanges {
  public:
    void Clear() { ranges_.clear(); }

    void Add(uint64_t begin, uint64_t end) {
        if (begin >= end) return;
        auto range = ranges_.upper_bound(begin);
        if (range != ranges_.begin() && std::prev(range)->second >= begin) {
            range = std::prev(range);
            range->second = std::max(range->second, end);
        } else {
            range = ranges_.emplace_hint(range, begin, end);
        }
        auto after = std::next(range);
        while (after != ranges_.end() && after->first <= range->second) {
            range->second = std::max(range->second, after->second);
            after = ranges_.erase(after);
        }
    }

    uint64_t Bytes() const {
        uint64_t total = 0;
        for (const auto& [begin, end] : ranges_)
            total += end - begin;
        return total;
    }

    bool Covers(uint64_t size) const {
        return size == 0 ||
               (!ranges_.empty() && ranges_.begin()->first == 0 && ranges_.begin()->second >= size);
    }

  private:
    std::map<uint64_t, uint64_t> ranges_;
};

ServedRanges served;

void FailTransfer(const std::string& why) {
    ShowMessage(why, TaskTitle, MessageIcon::Error);
    UpgradeState = UpgradeFailed;
}

int16_t ProgressUnits(int64_t bytes) {
    const int64_t units = bytes >> ProgressShift;
    return static_cast<int16_t>(std::clamp<int64_t>(units, 0, std::numeric_limits<int16_t>::max()));
}

// Fills the SizeReply; false (the transfer failed) when the size cannot be told.
bool PrepareSizeReply(std::FILE* file, ProgressSink& progress) {
    const int64_t size = FirmwareFileSize(file);
    if (size < 0) {
        FailTransfer(std::string("The size of the firmware file cannot be read: ") +
                     std::strerror(errno));
        return false;
    }
    if (size > std::numeric_limits<uint32_t>::max()) {
        FailTransfer("The firmware file is " + std::to_string(size) +
                     " bytes long; a station can be told sizes up to 4294967295 bytes.");
        return false;
    }
    WriteLE32(SizeReply, SizeOffset, static_cast<uint32_t>(size));
    ProgressShift = UpgradeProgressShift(size);
    progress.SetMaximum(UpgradeProgressMaximum(size));
    return true;
}

// Reads the requested block into the BlockReply; false (the transfer failed,
// nothing to send) when the request cannot be served from the file.
bool PrepareBlockReply(std::FILE* file, std::span<const uint8_t> request, ProgressSink& progress,
                       int* replyLength) {
    const uint32_t offset = ReadLE32(request, BlockOffsetOffset);
    const auto length = static_cast<int16_t>(ReadLE16(request, BlockLengthOffset));
    const std::string asked = "The station asked for " + std::to_string(length) +
                              " bytes at offset " + std::to_string(offset);
    if (length <= 0 || length > MaxUpgradeBlock) {
        FailTransfer(asked + "; a block holds 1 to " + std::to_string(MaxUpgradeBlock) + " bytes.");
        return false;
    }
    const int64_t size = FirmwareFileSize(file);
    if (size >= 0 && static_cast<int64_t>(offset) + length > size) {
        FailTransfer(asked + ", past the end of the " + std::to_string(size) +
                     "-byte firmware file.");
        return false;
    }
    errno = 0;
    const bool read = size >= 0 && ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                      std::fread(BlockReply.data() + BlockReplyHeaderLength, 1,
                                 static_cast<size_t>(length), file) == static_cast<size_t>(length);
    if (!read) {
        const int error = errno;
        std::clearerr(file);
        FailTransfer(asked + "; the firmware file cannot be read there: " +
                     (error ? std::strerror(error) : "it is shorter than before"));
        return false;
    }
    served.Add(offset, uint64_t{offset} + static_cast<uint64_t>(length));
    progress.SetPosition(ProgressUnits(offset));
    WriteLE32(BlockReply, BlockOffsetOffset, offset);
    WriteLE16(BlockReply, BlockLengthOffset, static_cast<uint16_t>(length));
    *replyLength = BlockReplyHeaderLength + length;
    return true;
}

// A transfer end counts only once every byte of the image file has been
// served at least once: an end frame before that (a station that gave up, or
// a stale end from an earlier attempt) would otherwise report an upgrade the
// station never received as done. That end is not acknowledged.
bool StationHadWholeImage(std::FILE* file) {
    const int64_t size = FirmwareFileSize(file);
    if (size < 0) {
        FailTransfer(std::string("The station ended the transfer and the size of the firmware "
                                 "file cannot be read: ") +
                     std::strerror(errno));
        return false;
    }
    if (served.Covers(static_cast<uint64_t>(size))) return true;
    FailTransfer("The station ended the transfer before it had the whole firmware image: " +
                 std::to_string(served.Bytes()) + " of its " + std::to_string(size) +
                 " bytes were sent.");
    return false;
}

// The states in which a step goes on receiving: once the station has been
// asked to upgrade, it answers at once, asks for the size right behind its
// acceptance, for the first block right behind the size and for each block
// right behind the last. Leaving any of those to the next tick would cost a
// second each. (The probe goes out from the "Go" handler, which must not wait.)
bool KeepsServing(int32_t state) {
    return state == UpgradeAwaitUpgradeAnswer || state == UpgradeAccepted ||
           state == UpgradeSizeSent || state == UpgradeSending;
}

} // namespace

std::array<uint8_t, FrameHeaderSize> UpgradeProbe = BuildFrame(ProtocolMarker, UpgradeProbeType);
std::array<uint8_t, FrameHeaderSize> UpgradeRequest =
    BuildFrame(ProtocolMarker, UpgradeRequestType);
std::array<uint8_t, SizeReplyLength> SizeReply = BuildTransferFrame<SizeReplyLength>(SizeReplyType);
std::array<uint8_t, BlockReplyHeaderLength + MaxUpgradeBlock> BlockReply =
    BuildTransferFrame<BlockReplyHeaderLength + MaxUpgradeBlock>(BlockReplyType);
std::array<uint8_t, TransferEndAckLength> TransferEndAck = BuildTransferEndAck();
std::array<uint8_t, UpgradeReceiveBufferSize> UpgradeReceiveBuffer{};

int UpgradeProgressShift(int64_t size) {
    int shift = size >= 4096 ? 12 : 8;
    while ((size >> shift) > std::numeric_limits<int16_t>::max())
        ++shift;
    return shift;
}

int16_t UpgradeProgressMaximum(int64_t size) {
    if (size <= 0) return 0;
    return static_cast<int16_t>(size >> UpgradeProgressShift(size));
}

void BeginUpgrade() {
    if (CurrentStationIsSerial()) {
        if (SerialDrv) SerialDrv->SendString("ATO\r\n");
        SetAddresses(SerialHostAddress, BroadcastAddress, SerialUpgradeAddress);
        AdoptStationAddress(SerialUpgradeAddress);
    } else {
        MacAddress adapter{};
        if (PacketChannel)
            std::copy(PacketChannel->AdapterAddress.begin(), PacketChannel->AdapterAddress.end(),
                      adapter.begin());
        const int32_t row = StationTable.CurrentStation;
        const MacAddress station = StationTable.identities[static_cast<size_t>(row)].ReplySource();
        SetAddresses(adapter, station, station);
        AdoptStationAddress(station);
    }
    served.Clear();
    UpgradeState = UpgradeStart;
    UpgradeIdleTicks = 0;
    UpgradeRunning = true;
}

int ClassifyUpgradeFrame(int32_t state, std::span<const uint8_t> frame) {
    if (state == UpgradeStart) return SendProbeAction;
    if (frame.size() < FrameHeaderSize || ReadLE16(frame, 12) != FirstMarker)
        return IgnoreFrameAction;
    const uint16_t marker = ReadLE16(frame, 14);
    const uint16_t type = ReadLE16(frame, 16);
    if (marker == TransferMarker) {
        switch (type) {
        case SizeRequestType:
            return SendSizeReplyAction;
        case BlockRequestType:
            return frame.size() >= BlockLengthOffset + 2 ? SendBlockReplyAction : IgnoreFrameAction;
        case TransferEndType:
            return SendTransferEndAckAction;
        default:
            return IgnoreFrameAction;
        }
    }
    if (marker != ProtocolMarker) return IgnoreFrameAction;
    if (state == UpgradeAwaitProbeReply && type == ProbeReplyType) return SendUpgradeRequestAction;
    if (state == UpgradeAwaitUpgradeAnswer && type == UpgradeAnswerType &&
        frame.size() > AnswerStatusOffset)
        return frame[AnswerStatusOffset] == 0 ? UpgradeAcceptedAction : UpgradeRefusedAction;
    return IgnoreFrameAction;
}

int UpgradeStep(std::FILE* file, ProgressSink& progress) {
    StationTable.ReplyTimeout = UpgradeReplyTimeoutMs;
    for (;;) {
        std::span<const uint8_t> frame;
        if (UpgradeState != UpgradeStart) {
            const int length = ReceiveStationFrame();
            if (length == 0) return 3;
            frame = std::span(UpgradeReceiveBuffer.data(), static_cast<size_t>(length));
        }
        UpgradeIdleTicks = 0;

        const uint8_t* send = nullptr;
        int sendLength = 0;
        switch (ClassifyUpgradeFrame(UpgradeState, frame)) {
        case SendSizeReplyAction:
            if (!PrepareSizeReply(file, progress)) return 0;
            send = SizeReply.data();
            sendLength = SizeReplyLength;
            UpgradeState = UpgradeSizeSent;
            break;
        case SendBlockReplyAction:
            if (!PrepareBlockReply(file, frame, progress, &sendLength)) return 0;
            send = BlockReply.data();
            UpgradeState = UpgradeSending;
            break;
        case SendProbeAction:
            send = UpgradeProbe.data();
            sendLength = static_cast<int>(UpgradeProbe.size());
            UpgradeState = UpgradeAwaitProbeReply;
            break;
        case SendUpgradeRequestAction:
            AdoptStationAddress(ReadMac(frame, SourceOffset));
            send = UpgradeRequest.data();
            sendLength = static_cast<int>(UpgradeRequest.size());
            UpgradeState = UpgradeAwaitUpgradeAnswer;
            break;
        case SendTransferEndAckAction:
            if (!StationHadWholeImage(file)) return 0;
            progress.SetPosition(0);
            send = TransferEndAck.data();
            sendLength = TransferEndAckLength;
            UpgradeState = UpgradeFinished;
            break;
        case UpgradeAcceptedAction:
            UpgradeState = UpgradeAccepted;
            break;
        case UpgradeRefusedAction:
            ShowMessage("Error 1", TaskTitle, MessageIcon::Warning);
            UpgradeState = UpgradeRefused;
            return 0;
        default:
            break;
        }
        if (send) SendFrame(send, sendLength);
        if (!KeepsServing(UpgradeState)) return 0;
    }
}

int32_t UpgradeTick(std::FILE* file, ProgressSink& progress) {
    if (UpgradeIdleTicks < std::numeric_limits<int32_t>::max()) ++UpgradeIdleTicks;
    if (!UpgradeRunning) return UpgradeState;
    if (UpgradeIdleTicks > UpgradeIdleTickLimit)
        UpgradeState = UpgradeTimedOut;
    else
        UpgradeStep(file, progress);
    return UpgradeState;
}

bool UpgradeEnded(int32_t state) {
    return state == UpgradeFinished || state == UpgradeTimedOut || state == UpgradeRefused ||
           state == UpgradeFailed;
}

} // namespace kestrel
