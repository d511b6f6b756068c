#include "sim/Loss.h"

namespace kestrel::sim {

bool Loss::Lose() {
    if (share_ <= 0.0) return false;
    // splitmix64: the same sequence on every platform and library, unlike the
    // standard distributions.
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double draw = static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
    return draw < share_;
}

} // namespace kestrel::sim
