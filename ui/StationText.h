// Station texts are single-byte texts: bytes above 0x7F are Latin-1, and a
// carriage return or line feed inside one would make a list row or a field
// several lines high, so both show as spaces.
#pragma once

#include <QString>

#include <cstddef>
#include <string_view>

namespace kestrel {

QString StationText(std::string_view text);

// A zero-terminated text in a fixed field: up to the first zero byte, never
// past the field's end.
QString StationFieldText(const char* field, std::size_t fieldSize);

} // namespace kestrel
