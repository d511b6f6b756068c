// What the raw-frame helper lets through: the station protocol and nothing
// else, whatever its caller asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel::rawframes {

// 0 when the caller may have the adapter, else why not: an adapter the
// program's adapter list has (an Ethernet device with a six-byte address),
// never loopback.
int AdapterRefusal(const std::string& name);

// 0 when the frame may go out on an adapter whose address is ownMac: a
// station frame (ether type 0xAAAA) from that address, 14 to 1514 bytes long.
int OutgoingFrameRefusal(const uint8_t* frame, size_t length, const uint8_t* ownMac);

// What the kernel told of a frame the packet socket received.
struct FrameArrival {
    uint8_t packetType = 0; // sll_pkttype: PACKET_HOST, PACKET_BROADCAST, ...
    bool noteCame = false;  // its auxiliary note (PACKET_AUXDATA) came with the frame
    bool tagged = false;    // the note says a VLAN tag was taken off the frame
};

// True when a frame the socket received goes to the caller: a station frame
// addressed to the adapter (to its own address, broadcast or multicast, as
// the kernel classed it and as its destination reads), that came untagged and
// not from the adapter itself. A frame for another host (a bridge port, an
// adapter in promiscuous mode), one the adapter sent, one of a VLAN, and one
// whose note is missing stay with the helper.
bool DeliverableFrame(const uint8_t* frame, size_t length, const FrameArrival& arrival,
                      const uint8_t* ownMac);

} // namespace kestrel::rawframes
