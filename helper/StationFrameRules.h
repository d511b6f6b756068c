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

// True when a frame the socket received goes to the caller: a station frame
// that did not come from the adapter itself (neither sent by it nor carrying
// its address as the source).
bool DeliverableFrame(const uint8_t* frame, size_t length, bool outgoing, const uint8_t* ownMac);

} // namespace kestrel::rawframes
