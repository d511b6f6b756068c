// How far a configuration read got: the queries it asks, each named as the
// user knows the field, and whether a record holds every answer. Nothing is
// written to a station from a record that lacks one: the write sends type,
// ESSID and channel together, so a field never read would go back as zeros.
#pragma once

#include "station/StationRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

enum ConfigQuery : uint32_t {
    ConfigQueryNetworkType = 1u << 0, // "ATn"
    ConfigQueryMacId = 1u << 1,       // "ATi"
    ConfigQueryEssid = 1u << 2,       // "ATESSID"
    ConfigQueryChannel = 1u << 3,     // "AT#c"
    ConfigQueryDomain = 1u << 4,      // "ATdomain"
};
inline constexpr uint32_t AllConfigQueries = 0x1F;

// True when every query of the read was answered.
bool ConfigReadIsWhole(const StationConfig& config);

// The names of the queries left unanswered, in the order they are asked:
// "network type", "MAC ID", "ESSID", "channel", "domain".
std::vector<std::string> UnansweredConfigQueries(const StationConfig& config);

// The same joined with ", "; empty for a whole read.
std::string UnansweredConfigQueriesText(const StationConfig& config);

// "The station did not answer every query (unanswered: channel, domain);
// nothing was sent." Empty for a whole read.
std::string PartialReadRefusal(const StationConfig& config);

} // namespace kestrel
