// SLIP decoding of what arrives on the serial line.
#include "link/Slip.h"
#include "tests/link/LinkTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrel::test {
namespace {

// One table row: the bytes handed to SlipDecode, the output capacity passed to it (which may be
// zero or negative), and the frame expected back.
struct DecodeCase {
    const char* what;
    Bytes input;
    int capacity;
    Bytes expected; // empty: no frame (0)
};

// Taken together, the cases show that SlipDecode passes over empty frames, returns only the first
// complete frame, and returns 0 when the frame overflows the capacity or has no closing END.
TEST(SlipDecode, decodes_the_first_frame_within_the_capacity) {
    // Four bytes come before the first END. With capacity 4 no frame is decoded, and with 5 the
    // 0x41 frame is. So the bytes before the frame count against the capacity too.
    const Bytes noise = {1, 2, 3, 4};
    Bytes noisy = noise;
    noisy.insert(noisy.end(), {0xC0, 0x41, 0xC0});
    const std::vector<DecodeCase> cases = {
        {"escapes",
         {0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0},
         171,
         {0x01, 0xC0, 0xDB, 0x02}},
        {"empty frame passed over", {0xC0, 0xC0, 0x41, 0xC0}, 171, {0x41}},
        {"escape of a plain byte keeps it", {0xC0, 0xDB, 0x41, 0xC0}, 171, {0x41}},
        {"noise uses up the capacity", noisy, 4, {}},
        {"noise leaves room for one byte", noisy, 5, {0x41}},
        {"exactly the capacity", {0xC0, 1, 2, 3, 0xC0}, 3, {1, 2, 3}},
        {"one byte more than the capacity", {0xC0, 1, 2, 3, 4, 0xC0}, 3, {}},
        {"no END behind the data", {0xC0, 1, 2, 3}, 171, {}},
        {"only the first of two frames", {0xC0, 1, 0xC0, 2, 0xC0}, 171, {1}},
        {"no room", {0xC0, 0x41, 0xC0}, 0, {}},
        {"a negative room", noisy, -1, {}},
        {"the smallest room a caller can pass", noisy, std::numeric_limits<int>::min(), {}},
    };
    for (const auto& c : cases) {
        // The buffer is larger than every capacity used here (200 > 171) and is filled with 0xEE,
        // so any write past the capacity shows up in the loop below.
        Bytes output(200, 0xEE);
        const int length = SlipDecode(output.data(), c.capacity, c.input.data(), c.input.size());
        EXPECT_EQ(length, static_cast<int>(c.expected.size())) << c.what;
        // When the length is 0 this compares an empty range with an empty expectation, so it
        // covers every no-frame case.
        EXPECT_EQ(Bytes(output.begin(), output.begin() + length), c.expected) << c.what;
        // Nothing is written beyond the capacity.
        for (size_t i = static_cast<size_t>(std::max(c.capacity, 0)); i < output.size(); ++i)
            ASSERT_EQ(output[i], 0xEE) << c.what;
    }
}

} // namespace
} // namespace kestrel::test
