/*
 * Converts station addresses between the text users type and the dashed, upper-case two-digit
 * form.
 */
#include "station/AddressText.h"

#include <cctype>
#include <cstdio>

namespace kestrel {

std::optional<MacAddress> ParseMacAddress(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        } else if (c != ' ' && c != '-' && c != ':' && c != '.') {
            return std::nullopt;
        }
    }
    // Exactly 12 digits are required: "02:00:00:00:00:01" yields 12 and parses, while 11 or 13
    // digits fail.
    if (digits.size() != 12) return std::nullopt;
    MacAddress address{};
    for (size_t i = 0; i < 6; ++i)
        address[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    return address;
}

std::string MacText(const MacAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

} // namespace kestrel
