/*
 * Converts station text between single-byte Latin-1 and UTF-8. Encoding always succeeds. Decoding
 * checks the UTF-8 strictly, and Latin1FromUtf8 then also refuses any character above U+00FF, so a
 * text turned into UTF-8 by Utf8FromLatin1 comes back as the same bytes.
 */
#include "station/Latin1Utf8.h"

namespace kestrel {

std::string Utf8FromLatin1(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // A byte of 0x80 or above takes two bytes. Since c >> 6 is 2 or 3, the lead is 0xC2 or
            // 0xC3: 0xE9 gives 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::optional<std::u32string> DecodeUtf8(std::string_view text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int more = 0;
        char32_t c = lead;
        char32_t least = 0;
        // Plain ASCII keeps more at 0. Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upward fall
        // to the refusal below.
        if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, c = lead & 0x07, least = 0x10000;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, c = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, c = lead & 0x1F, least = 0x80;
        } else if (lead >= 0x80) {
            return std::nullopt;
        }
        // The lead and its more continuation bytes need more + 1 bytes from i. A cut-off sequence
        // at the end is refused before anything is read past the text.
        if (text.size() - i <= static_cast<size_t>(more)) return std::nullopt;
        for (int k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
        if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
        out.push_back(c);
        i += static_cast<size_t>(more) + 1;
    }
    return out;
}

std::optional<std::string> Latin1FromUtf8(std::string_view text) {
    const auto characters = DecodeUtf8(text);
    if (!characters) return std::nullopt;
    std::string out;
    for (const char32_t c : *characters) {
        // U+0100 and up have no single byte, so the whole text is refused.
        if (c > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

} // namespace kestrel
