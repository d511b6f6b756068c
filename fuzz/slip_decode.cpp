// SLIP decoding with the caller's capacity: the first four bytes (little
// endian) are the capacity, the rest the bytes from the serial line.
#include "link/Slip.h"

#include <array>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    int32_t capacity = 0;
    std::memcpy(&capacity, data, 4);
    // The capacity is the room of the output: never more than the buffer has.
    static std::array<uint8_t, 2048> output;
    if (capacity > static_cast<int32_t>(output.size())) capacity = output.size();
    size_t consumed = 0;
    const int length = kestrel::SlipDecode(output.data(), capacity, data + 4, size - 4, &consumed);
    if (length < 0 || (length > 0 && length > capacity) || consumed > size - 4) __builtin_trap();
    return 0;
}
