// Serial frame reception as the link layer does it: bytes from the line go
// into its 2000-byte buffer in chunks, each whole frame is decoded into a
// frame buffer of an identity reply's size and checked as one, and the bytes
// behind its END stay for the next frame.
#include "link/LinkLayer.h"
#include "link/Slip.h"
#include "station/StationRecords.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    std::array<uint8_t, SerialReceiveBufferSize> buffer{};
    size_t fill = 0;
    size_t at = 0;
    std::array<uint8_t, StationIdentitySize> frame{};
    while (at < size || fill > 0) {
        const long end = FindSlipFrameEnd(buffer.data(), fill);
        if (end >= 0) {
            if (static_cast<size_t>(end) >= fill) __builtin_trap();
            frame.fill(0);
            const int length = SlipDecode(frame.data(), static_cast<int>(frame.size()),
                                          buffer.data(), static_cast<size_t>(end) + 1);
            if (length < 0 || length > static_cast<int>(frame.size())) __builtin_trap();
            StationIdentity identity;
            identity.Assign(std::span<const uint8_t>(frame.data(), static_cast<size_t>(length)));
            std::memmove(buffer.data(), buffer.data() + end, fill - static_cast<size_t>(end));
            fill -= static_cast<size_t>(end);
            continue;
        }
        if (fill == buffer.size() || at >= size) {
            fill = 0; // 2000 bytes without a frame, or the line fell silent
            if (at >= size) break;
        }
        // A chunk of the line: its length from the first byte, as reads come.
        const size_t chunk = std::min({size - at, buffer.size() - fill, size_t{data[at]} + 1});
        std::memcpy(buffer.data() + fill, data + at, chunk);
        fill += chunk;
        at += chunk;
    }
    return 0;
}
