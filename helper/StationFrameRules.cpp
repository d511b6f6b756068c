/*
 * Decides what the raw-frame helper lets through: which adapter it may bind, which outgoing frames
 * it may send and which received frames reach the caller. The header helpers read an Ethernet
 * header at fixed offsets: destination at 0, source at 6 and ether type at 12 and 13. They need at
 * least 14 bytes, so each public check tests the length before calling them.
 */
#include "helper/StationFrameRules.h"

#include "helper/RawFrameRecords.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

namespace kestrel::rawframes {

namespace {

bool IsStationType(const uint8_t* frame) {
    // The ether type is big-endian on the wire, so the high byte is at 12.
    return frame[12] == (StationEtherType >> 8) && frame[13] == (StationEtherType & 0xFF);
}

bool ComesFrom(const uint8_t* frame, const uint8_t* mac) {
    return std::memcmp(frame + MacLength, mac, MacLength) == 0;
}

bool GoesTo(const uint8_t* frame, const uint8_t* mac) {
    return std::memcmp(frame, mac, MacLength) == 0;
}

// The kernel's class of the frame and its destination agree that it is for
// this adapter.
bool AddressedToAdapter(const uint8_t* frame, uint8_t packetType, const uint8_t* ownMac) {
    static const uint8_t Broadcast[MacLength] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    switch (packetType) {
    case PACKET_HOST:
        return GoesTo(frame, ownMac);
    case PACKET_BROADCAST:
        return GoesTo(frame, Broadcast);
    case PACKET_MULTICAST:
        // A multicast needs the group bit in the first destination byte. Broadcast is excluded, so
        // a broadcast address the kernel classed as multicast is refused.
        return (frame[0] & 0x01) != 0 && !GoesTo(frame, Broadcast);
    default: // another host's, the adapter's own outgoing, looped back
        return false;
    }
}

bool PlainName(const std::string& name) {
    // IFNAMSIZ counts the terminating zero, so a name must be at least one byte shorter. Control
    // characters, space and slash are refused.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    for (const char c : name)
        if (c == '\0' || c == '/' || static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

// An Ethernet adapter of the system, loopback excluded: what the adapter list
// offers.
bool ListedAdapter(const std::string& name) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    bool listed = false;
    for (const ifaddrs* a = all; a && !listed; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || name != a->ifa_name) continue;
        if (a->ifa_flags & IFF_LOOPBACK) continue;
        sockaddr_ll link{};
        std::memcpy(&link, a->ifa_addr, sizeof link);
        // Only an Ethernet hardware type with a six-byte address counts. The loop stops at the
        // first entry with the name that qualifies.
        listed = link.sll_halen == MacLength && link.sll_hatype == ARPHRD_ETHER;
    }
    ::freeifaddrs(all);
    return listed;
}

} // namespace

int AdapterRefusal(const std::string& name) {
    if (!PlainName(name)) return EINVAL;
    return ListedAdapter(name) ? 0 : ENODEV;
}

int OutgoingFrameRefusal(const uint8_t* frame, size_t length, const uint8_t* ownMac) {
    // The order of the checks decides the error: a 1515-byte frame gets EMSGSIZE whatever its type
    // or source.
    if (length < EthernetHeaderSize || length > MaxStationFrameLength) return EMSGSIZE;
    if (!IsStationType(frame)) return EPROTOTYPE;
    if (!ComesFrom(frame, ownMac)) return EADDRNOTAVAIL;
    return 0;
}

bool DeliverableFrame(const uint8_t* frame, size_t length, const FrameArrival& arrival,
                      const uint8_t* ownMac) {
    // The && chain stops early, so the header is read only after the length test passes. A frame
    // without its note is never delivered.
    return arrival.noteCame && !arrival.tagged && length >= EthernetHeaderSize &&
           IsStationType(frame) && AddressedToAdapter(frame, arrival.packetType, ownMac) &&
           !ComesFrom(frame, ownMac);
}

} // namespace kestrel::rawframes
