// Fuzz target for the classification of received upgrade frames: a station
// can send any bytes. The first input byte picks the transfer state, the rest
// is the frame. Checks that the action is one of the eight, that state Start
// never looks at the frame, and that no action reads a field the frame lacks.
//
// With Clang: built with -fsanitize=fuzzer as a libFuzzer target. Otherwise a
// plain program that replays the files named on its command line, or, without
// any, a fixed sweep of generated frames (run by CTest).
#include "station/UpgradeTransfer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

namespace {

constexpr int32_t States[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1, 1000};

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "upgrade frame classification: %s\n", what);
    std::abort();
}

void Check(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const int32_t state = States[data[0] % std::size(States)];
    const std::span<const uint8_t> frame(data + 1, size - 1);
    const int action = kestrel::ClassifyUpgradeFrame(state, frame);
    Require(action >= 0 && action <= 7, "action out of range");
    if (state == kestrel::UpgradeStart) {
        Require(action == kestrel::SendProbeAction, "state Start must send the probe");
        return;
    }
    Require(action != kestrel::SendProbeAction, "probe outside state Start");
    if (frame.size() < 18) Require(action == kestrel::IgnoreFrameAction, "short frame acted on");
    if (action == kestrel::SendBlockReplyAction)
        Require(frame.size() >= 24, "block request without offset and length");
    if (action == kestrel::UpgradeAcceptedAction || action == kestrel::UpgradeRefusedAction)
        Require(state == kestrel::UpgradeAwaitUpgradeAnswer && frame.size() >= 19,
                "answer status read outside its state or frame");
    if (action == kestrel::SendUpgradeRequestAction)
        Require(state == kestrel::UpgradeAwaitProbeReply, "probe reply outside its state");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(data, size);
    return 0;
}

#ifndef KESTREL_LIBFUZZER
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        Check(bytes.data(), bytes.size());
    }
    if (argc > 1) return 0;
    // Frames around the real ones: both markers and every type, all lengths
    // up to 40, with random bytes elsewhere.
    uint32_t x = 7;
    const auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<uint8_t>(x >> 16);
    };
    std::vector<uint8_t> input;
    for (int round = 0; round < 200000; ++round) {
        input.assign(1 + round % 41, 0);
        for (auto& b : input)
            b = next();
        if (input.size() > 18 && round % 3 != 0) {
            input[13] = 0xAA;
            input[14] = 0xAA;
            input[15] = round % 2 ? 0x55 : 0x56;
            input[16] = 0xF5;
            input[17] = static_cast<uint8_t>(round % 6);
            input[18] = 0;
        }
        Check(input.data(), input.size());
    }
    std::puts("200000 frames classified");
    return 0;
}
#endif
