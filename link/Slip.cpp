#include "link/Slip.h"

namespace kestrel {

int SlipDecode(uint8_t* output, int capacity, const uint8_t* input, size_t inputLength,
               size_t* consumed) {
    // A room of none (or a negative one, which would overflow the count
    // below) takes no frame.
    if (capacity <= 0) return 0;
    size_t at = 0;
    int room = capacity;
    while (at < inputLength && input[at] != SlipEnd) {
        ++at;
        if (--room <= 0) return 0;
    }
    int stored = 0;
    while (at < inputLength) {
        uint8_t byte = input[at++];
        if (byte == SlipEnd) {
            if (stored == 0) continue; // leading ENDs and empty frames
            if (consumed) *consumed = at;
            return stored;
        }
        if (byte == SlipEsc) {
            if (at >= inputLength) return 0;
            byte = input[at++];
            if (byte == SlipEscEnd)
                byte = SlipEnd;
            else if (byte == SlipEscEsc)
                byte = SlipEsc;
        }
        if (stored >= room) return 0;
        output[stored++] = byte;
    }
    return 0; // the data ended before an END closed the frame
}

long FindSlipFrameEnd(const uint8_t* bytes, size_t length) {
    size_t at = 0;
    while (at < length && bytes[at] != SlipEnd)
        ++at;
    bool data = false;
    for (; at < length; ++at) {
        const uint8_t byte = bytes[at];
        if (byte == SlipEnd) {
            if (data) return static_cast<long>(at);
        } else {
            data = true;
            if (byte == SlipEsc) ++at;
        }
    }
    return -1;
}

} // namespace kestrel
