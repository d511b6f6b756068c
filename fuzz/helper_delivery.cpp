// What the raw-frame helper hands its caller of a frame the kernel gave it:
// whatever the frame and whatever the kernel said of it, only an untagged
// station frame addressed to the adapter (its own address, broadcast,
// multicast) and not sent by it passes, and what passes reaches the caller
// as one record holding the frame.
//
// Input: the kernel's class of the frame (sll_pkttype), a byte of flags
// (bit 0: its auxiliary note came, bit 1: the note says a VLAN tag was taken
// off), then the frame.
#include "helper/RawFrameRecords.h"
#include "helper/StationFrameRules.h"

#include <cstring>
#include <linux/if_packet.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel::rawframes;
    static const uint8_t ownMac[MacLength] = {0x02, 0x4B, 0x53, 0x00, 0x00, 0x01};
    static const uint8_t broadcast[MacLength] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (size < 2) return 0;
    FrameArrival arrival;
    arrival.packetType = data[0];
    arrival.noteCame = (data[1] & 1) != 0;
    arrival.tagged = (data[1] & 2) != 0;
    const uint8_t* frame = data + 2;
    const size_t length = size - 2;
    if (!DeliverableFrame(frame, length, arrival, ownMac)) return 0;

    if (length < EthernetHeaderSize || !arrival.noteCame || arrival.tagged) __builtin_trap();
    if (frame[12] != 0xAA || frame[13] != 0xAA) __builtin_trap();
    if (std::memcmp(frame + MacLength, ownMac, MacLength) == 0) __builtin_trap();
    const bool toUs = std::memcmp(frame, ownMac, MacLength) == 0;
    const bool toAll = std::memcmp(frame, broadcast, MacLength) == 0;
    const bool toGroup = (frame[0] & 1) != 0;
    switch (arrival.packetType) {
    case PACKET_HOST:
        if (!toUs) __builtin_trap();
        break;
    case PACKET_BROADCAST:
        if (!toAll) __builtin_trap();
        break;
    case PACKET_MULTICAST:
        if (!toGroup || toAll) __builtin_trap();
        break;
    default: // another host's, the adapter's own, looped back
        __builtin_trap();
    }

    // The record the caller reads back is the frame, cut where a record ends.
    const std::vector<uint8_t> record = EncodeRecord(RecordType::Frame, frame, length);
    RecordSplitter splitter;
    if (splitter.Append(record.data(), record.size()) != record.size()) __builtin_trap();
    Record read;
    if (splitter.Next(read) != RecordSplitter::Outcome::Record) __builtin_trap();
    const size_t kept = length < MaxRecordPayload ? length : MaxRecordPayload;
    if (read.type != RecordType::Frame || read.payload.size() != kept ||
        std::memcmp(read.payload.data(), frame, kept) != 0)
        __builtin_trap();
    return 0;
}
