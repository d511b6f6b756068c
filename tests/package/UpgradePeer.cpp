// upgrade_peer IFACE STATION_MAC IMAGE_SIZE
//
// Plays the program's side of a firmware upgrade on IFACE against a station
// at STATION_MAC (aa-bb-cc-dd-ee-ff), so that a capture holds every upgrade
// frame: probe, probe reply, request, answer, size request and reply, block
// requests and replies, transfer end and its acknowledgement. The image is
// IMAGE_SIZE bytes (its last two the CRC-16 of the rest). Exits 0 once the
// transfer end is acknowledged, 1 when the station falls silent.
#include "tests/support/NetNamespace.h"
#include "tests/support/PacketPeer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;
constexpr uint16_t StationMarker = 0xF556;
constexpr uint16_t TransferMarker = 0xF555;

uint16_t Crc16(const Frame& bytes, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Image bytes that hold the SLIP special values too, with the CRC behind them.
Frame MakeImage(size_t size) {
    Frame image(size);
    for (size_t i = 0; i + 2 < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 0xC0);
    const uint16_t crc = Crc16(image, size - 2);
    image[size - 2] = static_cast<uint8_t>(crc & 0xFF);
    image[size - 1] = static_cast<uint8_t>(crc >> 8);
    return image;
}

void Put16(Frame& frame, size_t at, uint16_t value) {
    frame[at] = static_cast<uint8_t>(value & 0xFF);
    frame[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(Frame& frame, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        frame[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint16_t Get16(const Frame& frame, size_t at) {
    return static_cast<uint16_t>(frame[at] | frame[at + 1] << 8);
}
uint32_t Get32(const Frame& frame, size_t at) {
    return Get16(frame, at) | static_cast<uint32_t>(Get16(frame, at + 2)) << 16;
}

Frame NewFrame(size_t length, const std::string& to, const std::string& from, uint16_t marker,
               uint16_t type) {
    Frame frame(std::max<size_t>(length, 64));
    for (int i = 0; i < 6; ++i) {
        frame[i] = static_cast<uint8_t>(to[i]);
        frame[6 + i] = static_cast<uint8_t>(from[i]);
    }
    Put16(frame, 12, 0xAAAA);
    Put16(frame, 14, marker);
    Put16(frame, 16, type);
    return frame;
}

bool ParseMac(const char* text, std::string& mac) {
    unsigned b[6];
    if (std::sscanf(text, "%x-%x-%x-%x-%x-%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    mac.clear();
    for (unsigned value : b)
        mac += static_cast<char>(value);
    return true;
}

// The next frame with the marker and type wanted; others are passed over.
bool Await(kestrel::test::PacketPeer& peer, uint16_t marker, uint16_t type, Frame& frame) {
    for (int i = 0; i < 20; ++i) {
        auto next = peer.Next(5000);
        if (!next) return false;
        if (next->size() >= 18 && Get16(*next, 14) == marker && Get16(*next, 16) == type) {
            frame = *next;
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::string station;
    if (argc != 4 || !ParseMac(argv[2], station)) {
        std::fprintf(stderr, "usage: upgrade_peer IFACE STATION_MAC IMAGE_SIZE\n");
        return 2;
    }
    const std::string self = kestrel::test::MacAddressOf(argv[1]);
    const Frame image = MakeImage(std::max<size_t>(std::strtoul(argv[3], nullptr, 10), 3));
    kestrel::test::PacketPeer peer(argv[1]);
    if (!peer.Ok() || self.size() != 6) {
        std::fprintf(stderr, "upgrade_peer: cannot use %s\n", argv[1]);
        return 1;
    }
    Frame frame;
    peer.Send(NewFrame(18, station, self, StationMarker, 0));
    if (!Await(peer, StationMarker, 1, frame)) return 1;
    peer.Send(NewFrame(18, station, self, StationMarker, 2));
    if (!Await(peer, StationMarker, 3, frame) || frame[18] != 0) return 1;

    for (;;) {
        auto next = peer.Next(5000);
        if (!next) return 1;
        const Frame& request = *next;
        if (request.size() < 24 || Get16(request, 14) != TransferMarker) continue;
        const uint16_t type = Get16(request, 16);
        if (type == 0) {
            Frame reply = NewFrame(22, station, self, TransferMarker, 1);
            Put32(reply, 18, static_cast<uint32_t>(image.size()));
            peer.Send(reply);
        } else if (type == 2) {
            const uint32_t offset = Get32(request, 18);
            const uint16_t length = Get16(request, 22);
            if (offset > image.size() || length > 2048 || length > image.size() - offset) return 1;
            Frame reply = NewFrame(24 + length, station, self, TransferMarker, 3);
            Put32(reply, 18, offset);
            Put16(reply, 22, length);
            std::copy(image.begin() + offset, image.begin() + offset + length, reply.begin() + 24);
            peer.Send(reply);
        } else if (type == 4) {
            Frame ack = NewFrame(20, station, self, TransferMarker, 4);
            Put16(ack, 18, 1);
            peer.Send(ack);
            return 0;
        }
    }
}
