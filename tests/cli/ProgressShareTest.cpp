/*
 * Checks that ProgressParts rounds the share of done in whole down to whole parts: 1 of 3 in
 * hundredths gives 33, and 262143 of 262144 in tenths gives 9. The figures include 64-bit extremes
 * where done times parts would overflow, a done beyond its whole, which caps at parts, and a
 * negative done or a whole of zero or less, which give 0.
 */
#include "cli/ProgressShare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kestrel::cli {
namespace {

TEST(ProgressShare, tenths_and_percent_hold_for_any_figures_a_progress_line_carries) {
    constexpr int64_t Max = std::numeric_limits<int64_t>::max();
    constexpr int64_t Min = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t done;
        int64_t whole;
        int parts;
        int expected;
    } cases[] = {
        {0, 262144, 10, 0},
        {131072, 262144, 10, 5},
        {262143, 262144, 10, 9},
        {262144, 262144, 10, 10},
        {262144, 262144, 100, 100},
        {1, 3, 100, 33},
        // bytes * 10 would overflow 64 bits here.
        {Max - 1, Max, 10, 9},
        {Max / 2, Max, 10, 4},
        {Max / 10 * 3, Max, 10, 2},
        {Max, Max, 100, 100},
        // A line beyond its whole, below zero, or without one.
        {Max, 1, 10, 10},
        {-5, 100, 10, 0},
        {Min, Max, 10, 0},
        {50, 0, 10, 0},
        {50, -100, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressParts(c.done, c.whole, c.parts), c.expected)
            << c.done << " of " << c.whole << " in " << c.parts;
}

} // namespace
} // namespace kestrel::cli
