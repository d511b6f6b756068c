// The capture's part files merged into one pcapng file: any bytes, split
// into parts at each "\n--part--\n", as processes killed mid-record leave
// them. Every block written must carry its own length at both ends.
#include "cli/Capture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t LE32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string cut = "\n--part--\n";
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = input.find(cut, from)) != std::string::npos; from = at + cut.size())
        parts.push_back(input.substr(from, at - from));
    parts.push_back(input.substr(from));
    const std::string capture = kestrel::cli::MergedCapture(parts);
    for (size_t at = 0; at < capture.size();) {
        if (capture.size() - at < 12) std::abort();
        const uint32_t total = LE32(capture, at + 4);
        if (total < 12 || total % 4 != 0 || total > capture.size() - at) std::abort();
        if (LE32(capture, at + total - 4) != total) std::abort();
        at += total;
    }
    return 0;
}
