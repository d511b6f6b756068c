// The packet driver of a program without capabilities: each open device is a
// raw-frame helper process (kestrel-rawframes) started with posix_spawn, which
// holds the packet socket for one adapter. Transmits and binds are requests
// the helper answers; frames it delivers complete the pending receives in the
// order issued while their caller waits on the helper's socket. Nothing runs
// in the background.
#pragma once

#include "helper/RawFrameRecords.h"
#include "link/PacketDriver.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrel {

class HelperPacketDriver : public PacketDriver {
  public:
    HelperPacketDriver();
    // Starts the helper at helperPath instead of the program's own.
    explicit HelperPacketDriver(std::string helperPath);
    ~HelperPacketDriver() override;
    HelperPacketDriver(const HelperPacketDriver&) = delete;
    HelperPacketDriver& operator=(const HelperPacketDriver&) = delete;

    PacketHandle OpenDevice(int& error) override;
    void CloseDevice(PacketHandle handle) override;
    PacketCallResult Control(PacketHandle handle, uint32_t code, const uint8_t* input,
                             uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                             PacketRequest* request) override;
    bool WaitForRequest(PacketRequest& request, int timeoutMs) override;

  private:
    struct Device {
        pid_t helper = -1;
        int socket = -1;
        bool bound = false;
        bool hungUp = false; // the helper closed its end or wrote what it never writes
        uint8_t mac[rawframes::MacLength] = {};
        std::unique_ptr<rawframes::RecordSplitter> splitter;
        std::optional<rawframes::Record> reply;
        std::deque<std::vector<uint8_t>> frames; // delivered, not yet asked for
        std::deque<PacketRequest*> receives;     // pending, oldest first
        uint32_t lost = 0; // frames dropped here since the count was last taken
    };

    int StartHelper(Device& device) const;
    static void StopHelper(Device& device);
    // Sends one request and waits for the helper's reply; 0 or the error.
    static int Ask(Device& device, rawframes::RecordType type, const uint8_t* payload,
                   uint32_t length, rawframes::Record& reply);
    static int AwaitReply(Device& device, rawframes::Record& reply);
    // Reads what the helper has written so far, without waiting.
    static void ReadHelper(Device& device);
    static void TakeRecord(Device& device, rawframes::Record& record);

    PacketCallResult Bind(Device& device, const uint8_t* input, uint32_t inputLength);
    PacketCallResult ReadAddress(Device& device, const uint8_t* input, uint32_t inputLength,
                                 uint8_t* output, uint32_t outputLength);
    PacketCallResult EnableFilter(Device& device);
    PacketCallResult Transmit(Device& device, const uint8_t* input, uint32_t inputLength);
    PacketCallResult TakeLostCount(Device& device, uint8_t* output, uint32_t outputLength);
    // A test's smaller receive room (KESTREL_RECEIVE_ROOM), asked of a bound helper.
    static void ShrinkRoomForTests(Device& device);
    PacketCallResult PostReceive(Device& device, PacketHandle handle, uint8_t* output,
                                 uint32_t outputLength, PacketRequest* request);
    // Completes the oldest pending receives with the frames that arrived.
    static int CompleteArrivedReceives(Device& device);

    std::string helperPath_;
    std::map<PacketHandle, Device> devices_;
    PacketHandle nextHandle_ = 1;
};

} // namespace kestrel
