// The label texts of the metrics: two names from the input (split at its
// first zero byte) that differ never share a label value, whether read as
// an adapter's bytes or a station's Latin-1 text, and each value stays on
// its sample's line.
#include "fleet/MetricsText.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kestrel::fleet;

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = std::min(input.find('\0'), input.size());
    const std::string_view one = input.substr(0, split);
    const std::string_view other = input.substr(std::min(split + 1, input.size()));
    const bool same = one == other;
    Check((LabelTextOfBytes(one) == LabelTextOfBytes(other)) == same);
    Check((LabelTextOfLatin1(one) == LabelTextOfLatin1(other)) == same);
    const MetricFamily family{"m", "A name.", "gauge", {{{{"name", LabelTextOfLatin1(one)}}, 1}}};
    const std::string text = ExpositionText({family});
    size_t lines = 0;
    for (const char c : text)
        lines += c == '\n';
    Check(lines == 3);
    return 0;
}
