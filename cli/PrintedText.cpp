#include "cli/PrintedText.h"

#include "station/Latin1Utf8.h"

#include <cstdio>

namespace kestrel::cli {

namespace {

// The length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
size_t SequenceLength(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong form
        if (lead == 0xED) high = 0x9F; // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    return length;
}

void AppendEscape(std::string& out, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02X", value & 0xFF);
    out += escape;
}

} // namespace

std::string TerminalText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        const size_t length = SequenceLength(utf8, at);
        if (length == 0) {
            AppendEscape(out, lead);
            ++at;
            continue;
        }
        const bool c0OrDelete = length == 1 && (lead < 0x20 || lead == 0x7F);
        // U+0080 to U+009F: C2 80 to C2 9F.
        const bool c1 =
            length == 2 && lead == 0xC2 && static_cast<unsigned char>(utf8[at + 1]) < 0xA0;
        if (c0OrDelete)
            AppendEscape(out, lead);
        else if (c1)
            AppendEscape(out, static_cast<unsigned char>(utf8[at + 1]));
        else
            out.append(utf8.substr(at, length));
        at += length;
    }
    return out;
}

std::string TerminalTextOfLatin1(std::string_view latin1) {
    return TerminalText(Utf8FromLatin1(latin1));
}

std::string JsonDocument(const nlohmann::json& document, int indent) {
    const std::string dumped =
        document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    // The dump escapes C0 only: DEL and C1 (which can occur inside strings
    // alone) are escaped here, so that the document is safe on a terminal.
    std::string out;
    out.reserve(dumped.size());
    for (size_t at = 0; at < dumped.size(); ++at) {
        const auto byte = static_cast<unsigned char>(dumped[at]);
        const bool c1 = byte == 0xC2 && at + 1 < dumped.size() &&
                        static_cast<unsigned char>(dumped[at + 1]) < 0xA0;
        if (byte == 0x7F || c1) {
            char escape[8];
            const unsigned value =
                byte == 0x7F ? 0x7Fu : static_cast<unsigned char>(dumped[at + 1]);
            std::snprintf(escape, sizeof escape, "\\u%04x", value);
            out += escape;
            at += c1 ? 1 : 0;
        } else {
            out.push_back(dumped[at]);
        }
    }
    return out;
}

} // namespace kestrel::cli
