// A lossy link: each frame or serial byte is lost with a given share, drawn
// from a seeded generator of its own, so that the same run loses the same
// frames and a failure can be repeated.
#pragma once

#include <cstdint>

namespace kestrel::sim {

class Loss {
  public:
    Loss(double share = 0.0, std::uint64_t seed = 0) : share_(share), state_(seed) {}
    // True for the piece to lose; draws nothing when no share is set.
    bool Lose();

  private:
    double share_;
    std::uint64_t state_;
};

} // namespace kestrel::sim
