// Station texts are single bytes (Latin-1); terminals, JSON and the scan
// worker's pipe carry UTF-8. Both front ends convert through these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// Every byte a station may send has a UTF-8 form, so this never fails.
std::string Utf8FromLatin1(std::string_view text);
// The characters of a UTF-8 text; nothing for a text that is not UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view text);
// The Latin-1 bytes of a UTF-8 text; nothing when it is not UTF-8 or holds a
// character beyond Latin-1.
std::optional<std::string> Latin1FromUtf8(std::string_view text);

} // namespace kestrel
