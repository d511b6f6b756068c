#include "fleet/MetricsMemory.h"

#include "platform/AtomicFile.h"
#include "station/AddressText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kestrel::fleet {

using nlohmann::json;

namespace {

// A file far larger than any site's memory is not ours.
constexpr std::streamsize MostFileBytes = 16 * 1024 * 1024;

// What LabelTextOfBytes makes of an adapter name: printable ASCII.
bool IsPlainLabel(const std::string& text) {
    return text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool SameStation(const RememberedStation& a, const RememberedStation& b) {
    return a.station == b.station && a.adapter == b.adapter;
}

} // namespace

bool ReadRememberedStations(const std::string& file, std::vector<RememberedStation>& into,
                            std::string& why) {
    into.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        why = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string text(MostFileBytes + 1, '\0');
    in.read(text.data(), MostFileBytes + 1);
    text.resize(static_cast<size_t>(in.gcount()));
    const json document = json::parse(text, nullptr, false);
    const auto refuse = [&] {
        into.clear();
        why = file + " is not a file of remembered stations; it is started afresh";
        return false;
    };
    if (text.size() > static_cast<size_t>(MostFileBytes) || !document.is_object() ||
        !document.contains("stations") || !document["stations"].is_array())
        return refuse();
    for (const json& entry : document["stations"]) {
        if (!entry.is_object() || !entry.contains("station") || !entry["station"].is_string() ||
            !entry.contains("adapter") || !entry["adapter"].is_string() ||
            !entry.contains("last_seen") || !entry["last_seen"].is_number_integer())
            return refuse();
        RememberedStation station{entry["station"].get<std::string>(),
                                  entry["adapter"].get<std::string>(),
                                  entry["last_seen"].get<int64_t>()};
        const auto address = ParseMacAddress(station.station);
        if (!address || MacText(*address) != station.station || !IsPlainLabel(station.adapter))
            return refuse();
        if (std::none_of(into.begin(), into.end(),
                         [&](const RememberedStation& s) { return SameStation(s, station); }))
            into.push_back(station);
    }
    return true;
}

bool WriteRememberedStations(const std::string& file,
                             const std::vector<RememberedStation>& stations, std::string& why) {
    json list = json::array();
    for (const RememberedStation& station : stations)
        list.push_back({{"station", station.station},
                        {"adapter", station.adapter},
                        {"last_seen", station.lastSeen}});
    const json document = {{"version", 1}, {"stations", list}};
    return WriteFileAtomically(file, document.dump(1) + "\n", 0644, why);
}

std::vector<RememberedStation> RememberedAfterRun(const std::vector<RememberedStation>& earlier,
                                                  const std::vector<RememberedStation>& seenNow,
                                                  int64_t now, int64_t rememberSeconds) {
    std::vector<RememberedStation> kept;
    for (RememberedStation station : seenNow) {
        station.lastSeen = now;
        kept.push_back(station);
    }
    for (const RememberedStation& station : earlier) {
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const RememberedStation& s) {
            return SameStation(s, station);
        });
        if (!seen && now - station.lastSeen <= rememberSeconds) kept.push_back(station);
    }
    return kept;
}

} // namespace kestrel::fleet
