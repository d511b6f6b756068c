// A station's address as users type it and as kestrelctl, the metrics and
// the files they keep write it.
#pragma once

#include "station/StationRecords.h"

#include <optional>
#include <string>

namespace kestrel {

// 12 hex digits with or without separators (space, '-', ':', '.').
std::optional<MacAddress> ParseMacAddress(const std::string& text);
std::string MacText(const MacAddress& address); // "02-00-00-00-00-01"

} // namespace kestrel
