// Firmware versions as kestrelctl prints them ("2.3.1", as show reports the
// station's two version bytes) and as a user asks for them: one to three
// whole numbers joined by dots, a part left out counting as 0, so that
// "2.3" asks for what show prints as "2.3.0".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrel::fleet {

// The parts of a version text, or nullopt for anything but one to three
// whole numbers (each at most 255) joined by dots.
std::optional<std::vector<int>> VersionParts(const std::string& text);

// Whether text is a version a user may ask for.
inline bool IsVersionText(const std::string& text) {
    return VersionParts(text).has_value();
}

// Whether the station's version (as show prints it) is the one asked; false
// when either is no version text.
bool VersionsMatch(const std::string& asked, const std::string& held);

// Why text is refused as a version ("" when it is one).
std::string VersionRefusal(const std::string& text);

} // namespace kestrel::fleet
