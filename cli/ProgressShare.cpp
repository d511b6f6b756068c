#include "cli/ProgressShare.h"

namespace kestrel::cli {

int ProgressParts(int64_t done, int64_t whole, int parts) {
    if (whole <= 0 || done <= 0 || parts <= 0) return 0;
    if (done >= whole) return parts;
    // done < whole here: the quotient is below parts, so it fits; the product
    // needs more than 64 bits when done is near the largest value.
    __extension__ using Wide = unsigned __int128;
    return static_cast<int>(static_cast<Wide>(done) * static_cast<unsigned>(parts) /
                            static_cast<Wide>(whole));
}

} // namespace kestrel::cli
