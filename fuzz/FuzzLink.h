// What the fuzz targets share: a packet driver in memory that hands the fuzzed
// frames to the program's own packet channel, and the station it talks to.
//
// Input of the Ethernet targets: frames, each a big-endian 16-bit length and
// that many bytes (the last one cut where the input ends).
#pragma once

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "link/PacketDriver.h"
#include "station/StationRecords.h"
#include "station/StationTable.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace kestrel::fuzz {

using Frame = std::vector<uint8_t>;

inline std::deque<Frame> FramesOf(const uint8_t* data, size_t size) {
    std::deque<Frame> frames;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length =
            std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
        frames.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    return frames;
}

// Frames arrive when the program transmits: each transmit releases the next
// framesPerTransmit of them (all of them when negative), as a station answers
// a command. Waits never sleep.
class FuzzPacketDriver : public PacketDriver {
  public:
    std::deque<Frame> script;
    int framesPerTransmit = 1;

    void Release(int count) {
        while (!script.empty() && count-- != 0) {
            arrived_.push_back(std::move(script.front()));
            script.pop_front();
        }
        while (!arrived_.empty() && !pending_.empty()) {
            Complete(*pending_.front(), arrived_.front());
            pending_.pop_front();
            arrived_.pop_front();
        }
    }

    PacketHandle OpenDevice(int& error) override {
        error = 0;
        arrived_.clear(); // frames of an earlier input never reach a new device
        open_ = ++handle_;
        return open_;
    }
    void CloseDevice(PacketHandle handle) override {
        if (handle != open_) return;
        for (PacketRequest* request : pending_) {
            request->Completed = request->Signalled = true;
            request->Error = ECANCELED;
            request->Bytes = 0;
        }
        pending_.clear();
        arrived_.clear();
        open_ = InvalidPacketHandle;
    }
    PacketCallResult Control(PacketHandle handle, uint32_t code, const uint8_t* input,
                             uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                             PacketRequest* request) override {
        if (handle != open_ || handle == InvalidPacketHandle)
            return {PacketCallStatus::Failed, 0, EBADF};
        switch (code) {
        case PacketReceiveCode:
            if (!request) return {PacketCallStatus::Failed, 0, EINVAL};
            *request = PacketRequest{};
            request->Handle = handle;
            request->Output = output;
            request->OutputLength = outputLength;
            pending_.push_back(request);
            Release(0);
            return {PacketCallStatus::Pending, 0, 0};
        case PacketReadAddressCode: {
            static const uint8_t adapter[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
            const uint32_t count = std::min<uint32_t>(outputLength, 6);
            if (output) std::memcpy(output, adapter, count);
            return {PacketCallStatus::Done, count, 0};
        }
        case PacketTransmitCode:
            Release(framesPerTransmit);
            return {PacketCallStatus::Done, inputLength, 0};
        default:
            (void)input;
            return {PacketCallStatus::Done, 0, 0};
        }
    }
    bool WaitForRequest(PacketRequest& request, int) override { return request.Signalled; }

  private:
    static void Complete(PacketRequest& request, const Frame& frame) {
        const uint32_t count =
            std::min<uint32_t>(static_cast<uint32_t>(frame.size()), request.OutputLength);
        if (count > 0) std::memcpy(request.Output, frame.data(), count);
        request.Bytes = count;
        request.Error = 0;
        request.Completed = request.Signalled = true;
    }

    PacketHandle handle_ = 0;
    PacketHandle open_ = InvalidPacketHandle;
    std::deque<PacketRequest*> pending_;
    std::deque<Frame> arrived_;
};

// The addresses of the simulator's station in the seed corpora: its MAC (the
// reply source) and a station address that differs from it.
inline constexpr MacAddress SeedStationMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x51};
inline constexpr MacAddress SeedStationAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// One Ethernet station in row 0, current, its channel open on the driver.
inline void PrepareEthernetStation(FuzzPacketDriver& driver, const MacAddress& stationAddress) {
    static TPacketChannel channel;
    PacketChannel = &channel;
    SerialDrv = nullptr;
    SetPacketDriver(&driver);
    ResetStationTable();
    StationTable.StationCount = 1;
    StationTable.CurrentStation = 0;
    StationTable.linkIndexes[0] = 0;
    StationTable.ReplyTimeout = 0;
    StationIdentity& identity = StationTable.identities[0];
    identity.SetStationAddress(stationAddress);
    WriteMac(identity.bytes, StationIdentity::ReplySourceOffset, SeedStationMac);
    OpenPacketChannel("fuzz0");
}

} // namespace kestrel::fuzz
