// The share of a transfer done, in whole parts (tenths, percent), for any
// figures a progress line may carry: never above the whole, never below
// zero, and computed without overflow however large the sizes.
#pragma once

#include <cstdint>

namespace kestrel::cli {

// floor(done * parts / whole), clamped to 0..parts; 0 for a whole of 0 or less.
int ProgressParts(int64_t done, int64_t whole, int parts);

} // namespace kestrel::cli
