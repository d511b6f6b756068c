/*
 * Checks a record's answeredQueries bitmask against the five query bits and names the queries
 * still missing, in the order they are asked, for the refusal shown before a write.
 */
#include "station/ConfigRead.h"

#include <array>
#include <utility>

namespace kestrel {

namespace {

// In the order the read asks them; the names are the dialog's field names.
constexpr std::array<std::pair<ConfigQuery, const char*>, 5> QueryNames = {{
    {ConfigQueryNetworkType, "network type"},
    {ConfigQueryMacId, "MAC ID"},
    {ConfigQueryEssid, "ESSID"},
    {ConfigQueryChannel, "channel"},
    {ConfigQueryDomain, "domain"},
}};

} // namespace

bool ConfigReadIsWhole(const StationConfig& config) {
    // Only the five query bits are compared; other bits are ignored. A mask of 0x17 lacks 0x08, so
    // the read is not whole.
    return (config.answeredQueries & AllConfigQueries) == AllConfigQueries;
}

std::vector<std::string> UnansweredConfigQueries(const StationConfig& config) {
    std::vector<std::string> names;
    for (const auto& [query, name] : QueryNames)
        if ((config.answeredQueries & query) == 0) names.emplace_back(name);
    return names;
}

std::string UnansweredConfigQueriesText(const StationConfig& config) {
    std::string text;
    for (const std::string& name : UnansweredConfigQueries(config))
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string PartialReadRefusal(const StationConfig& config) {
    if (ConfigReadIsWhole(config)) return {};
    return "The station did not answer every query (unanswered: " +
           UnansweredConfigQueriesText(config) + "); nothing was sent.";
}

} // namespace kestrel
