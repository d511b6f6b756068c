// The fields a write leaves on a station, in the form export writes a
// station's entry (and the history keeps it): what the window records of
// its writes, with nothing asked of the station beyond the write itself.
#pragma once

#include "station/AccessControl.h"
#include "station/StationRecords.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace kestrel {

// The word apply takes for a network type ("infrastructure", "ad-hoc",
// "ap"); nullptr for another type, for which apply keeps the station's own.
const char* TypeWordOf(int32_t networkType);

// type, essid and channel as written; a value export would leave out is
// left out here too.
nlohmann::json WrittenConfigFields(const StationConfig& written);

// {"access": {"mode": ..., "list": [...]}}: the list only when the table
// holds the station's whole list, each entry an address as apply writes it.
nlohmann::json WrittenAccessFields(AccessMode mode, const TAccessTable& table);

} // namespace kestrel
