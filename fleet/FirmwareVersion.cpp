/*
 * Handles firmware version texts of one to three dot-separated whole numbers from 0 to 255.
 * VersionParts parses a text into numbers, VersionsMatch compares two texts by value after padding
 * both to three parts, and VersionRefusal words the reason a text is refused for use in error
 * messages.
 */
#include "fleet/FirmwareVersion.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace kestrel::fleet {

namespace {
constexpr size_t MostParts = 3;
constexpr int LargestPart = 255;
} // namespace

std::optional<std::vector<int>> VersionParts(const std::string& text) {
    std::vector<int> parts;
    size_t at = 0;
    for (;;) {
        const size_t start = at;
        int value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            value = value * 10 + (text[at] - '0');
            if (value > LargestPart) return std::nullopt;
            ++at;
        }
        if (at == start) return std::nullopt;
        parts.push_back(value);
        if (parts.size() > MostParts) return std::nullopt;
        if (at == text.size()) return parts;
        if (text[at] != '.') return std::nullopt;
        ++at;
    }
}

bool VersionsMatch(const std::string& asked, const std::string& held) {
    auto a = VersionParts(asked);
    auto h = VersionParts(held);
    if (!a || !h) return false;
    // Padding with zeros makes "2.3" and "2.3.0" equal. If either text does not parse, the two
    // never match.
    a->resize(MostParts, 0);
    h->resize(MostParts, 0);
    return *a == *h;
}

std::string VersionRefusal(const std::string& text) {
    if (IsVersionText(text)) return "";
    // With the replace handler, invalid UTF-8 in the text is replaced rather than thrown. The
    // ensure_ascii flag escapes any non-ASCII character.
    return "a firmware version as kestrelctl show prints it (such as 2.3.1: up to three whole "
           "numbers from 0 to 255 joined by dots), not " +
           nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace kestrel::fleet
