/*
 * Turns metric families into Prometheus text, and turns station and adapter bytes into label
 * texts. Label texts are made once by LabelTextOfLatin1 or LabelTextOfBytes, then escaped again
 * when ExpositionText writes each sample. A backslash in a station's text therefore appears as
 * four in the file.
 */
#include "fleet/MetricsText.h"

#include "station/Latin1Utf8.h"

#include <cmath>
#include <cstdio>

namespace kestrel::fleet {

namespace {

std::string HexEscape(unsigned char byte) {
    // Five bytes: backslash, x, two hex digits and the terminating NUL. For example, 0x1B becomes
    // \x1B.
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    return text;
}

std::string EscapedLabelValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

std::string ValueText(double value) {
    // NaN is tested first, since it compares unequal to its own floor. These spellings are the
    // ones the publishing check's TakeValue accepts.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // %.17g gives enough digits to read back the same double; for example, 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    // Whole numbers as such: "1", not "1.0000000000000000".
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

} // namespace

std::string LabelTextOfLatin1(std::string_view latin1) {
    std::string shown;
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        // Each byte is one character, so bytes are converted one at a time. 0x85, a C1 control,
        // becomes \x85, while 0xE9 goes through Utf8FromLatin1.
        if (byte == '\\')
            shown += "\\\\";
        else if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0))
            shown += HexEscape(byte);
        else
            shown += Utf8FromLatin1(std::string_view(&c, 1));
    }
    return shown;
}

std::string LabelTextOfBytes(std::string_view bytes) {
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\')
            shown += "\\\\";
        else if (byte < 0x20 || byte >= 0x7F)
            shown += HexEscape(byte);
        else
            shown.push_back(c);
    }
    return shown;
}

std::string ExpositionText(const std::vector<MetricFamily>& families) {
    std::string text;
    for (const MetricFamily& family : families) {
        // Skipping here keeps HELP and TYPE lines from standing with no sample under them.
        if (family.samples.empty()) continue;
        text += "# HELP " + family.name + " " + family.help + "\n";
        text += "# TYPE " + family.name + " " + family.type + "\n";
        for (const MetricSample& sample : family.samples) {
            text += family.name;
            if (!sample.labels.empty()) {
                text += "{";
                for (size_t i = 0; i < sample.labels.size(); ++i) {
                    if (i > 0) text += ",";
                    text += sample.labels[i].first + "=\"" +
                            EscapedLabelValue(sample.labels[i].second) + "\"";
                }
                text += "}";
            }
            // No timestamp follows the value, which is what the publishing check demands.
            text += " " + ValueText(sample.value) + "\n";
        }
    }
    return text;
}

} // namespace kestrel::fleet
