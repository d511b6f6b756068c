// Ethernet reply lines and frame acceptance: the fuzzed frames wait at the
// driver; the link layer takes a reply line (only the addressed station's
// type-17 frame counts), then frames into buffers of several sizes.
#include "fuzz/FuzzLink.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    static fuzz::FuzzPacketDriver driver;
    driver.script = fuzz::FramesOf(data, size);
    fuzz::PrepareEthernetStation(driver, fuzz::SeedStationAddress);
    driver.Release(-1);

    std::array<char, 100> line{};
    const int capacity = size > 0 ? data[0] % 101 : 80;
    const int length = ReceiveReplyLine(line.data(), capacity);
    if (length < 0 || length > capacity) __builtin_trap();
    for (const int room : {171, 64, 1, 0}) {
        std::array<uint8_t, 171> frame{};
        const int got = ReceiveFrame(frame.data(), room);
        if (got < 0 || got > room) __builtin_trap();
    }
    ClosePacketChannel();
    return 0;
}
