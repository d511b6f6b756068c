#include "fleet/MetricsMemory.h"

#include "platform/AtomicFile.h"
#include "station/AddressText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace kestrel::fleet {

using nlohmann::json;

namespace {

// A file far larger than any site's memory is not ours.
constexpr std::streamsize MostFileBytes = 16 * 1024 * 1024;
// The longest label text a fact of ours can be (a station's 32-byte text,
// each byte escaped, is far shorter).
constexpr size_t MostFactBytes = 512;

// What LabelTextOfBytes makes of an adapter name: printable ASCII.
bool IsPlainLabel(const std::string& text) {
    return text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// What the label texts of a station's facts are: UTF-8 (the parser took
// only that) with no control character (C0, DEL, C1 as U+0080 to U+009F).
bool IsFactText(const std::string& text) {
    if (text.size() > MostFactBytes) return false;
    for (size_t k = 0; k < text.size(); ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) < 0xA0)
            return false;
    }
    return true;
}

bool IsString(const json& entry, const char* key) {
    return entry.contains(key) && entry[key].is_string();
}

// The facts of an entry: an object of fact names and label texts; false
// for anything else.
bool ReadFacts(const json& entry, StationFacts& facts) {
    if (!entry.contains("facts")) return true;
    const json& object = entry["facts"];
    if (!object.is_object()) return false;
    for (const auto& item : object.items()) {
        const std::string& name = item.key();
        const json& value = item.value();
        const auto at = std::find_if(StationFactNames.begin(), StationFactNames.end(),
                                     [&](const char* known) { return name == known; });
        if (at == StationFactNames.end() || !value.is_string() ||
            !IsFactText(value.get<std::string>()))
            return false;
        facts[static_cast<size_t>(at - StationFactNames.begin())] = value.get<std::string>();
    }
    return true;
}

// A time the station can have been seen at now: not before the epoch, not
// in the future beyond the tolerance (so that now - lastSeen never
// overflows either).
bool SensibleTime(int64_t lastSeen, int64_t now) {
    // Both not negative: their difference cannot overflow.
    return lastSeen >= 0 && now >= 0 && lastSeen - now <= FutureToleranceSeconds;
}

} // namespace

StationFacts LatestFacts(const StationFacts& now, const StationFacts& before) {
    StationFacts latest;
    for (size_t k = 0; k < StationFactCount; ++k)
        latest[k] = now[k] ? now[k] : before[k];
    return latest;
}

bool AnyFactKnown(const StationFacts& facts) {
    return std::any_of(facts.begin(), facts.end(),
                       [](const auto& fact) { return fact.has_value(); });
}

bool ReadRememberedStations(const std::string& file, int64_t now,
                            std::vector<RememberedStation>& into, std::string& note,
                            std::string& why, int64_t* historyRecorded) {
    into.clear();
    note.clear();
    if (historyRecorded) *historyRecorded = 0;
    // No file yet: nothing remembered. Otherwise it is read as root reads
    // what another user may have laid there: through no link, a plain file
    // of one name (a larger one than any run writes is refused as foreign).
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 && errno == ENOENT) return true;
    std::string text;
    if (!ReadPlainFile(file, static_cast<size_t>(MostFileBytes) + 1, text, why)) return false;
    return RememberedStationsOfText(text, file, now, into, note, why, historyRecorded);
}

bool RememberedStationsOfText(const std::string& text, const std::string& file, int64_t now,
                              std::vector<RememberedStation>& into, std::string& note,
                              std::string& why, int64_t* historyRecorded) {
    into.clear();
    note.clear();
    if (historyRecorded) *historyRecorded = 0;
    const json document = json::parse(text, nullptr, false);
    const auto refuse = [&] {
        into.clear();
        note.clear();
        why = file + " is not a file of remembered stations; it is started afresh";
        return false;
    };
    if (text.size() > static_cast<size_t>(MostFileBytes) || !document.is_object() ||
        !document.contains("stations") || !document["stations"].is_array())
        return refuse();
    // Each address once, its latest entry: a file of an earlier version
    // holds one per station and adapter.
    std::unordered_map<std::string, size_t> byAddress;
    size_t forgotten = 0;
    std::string firstForgotten;
    for (const json& entry : document["stations"]) {
        if (!entry.is_object() || !IsString(entry, "station") || !IsString(entry, "adapter") ||
            !entry.contains("last_seen") || !entry["last_seen"].is_number_integer())
            return refuse();
        RememberedStation station{
            entry["station"].get<std::string>(), entry["adapter"].get<std::string>(), 0, {}};
        const auto address = ParseMacAddress(station.station);
        if (!address || MacText(*address) != station.station || !IsPlainLabel(station.adapter) ||
            !ReadFacts(entry, station.facts))
            return refuse();
        // A number beyond int64_t is no time either.
        const json& seen = entry["last_seen"];
        const bool fits = seen.is_number_unsigned()
                              ? seen.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)
                              : true;
        station.lastSeen = fits ? seen.get<int64_t>() : -1;
        if (!SensibleTime(station.lastSeen, now)) {
            if (forgotten++ == 0) firstForgotten = station.station + " (" + seen.dump() + ")";
            continue;
        }
        const auto [at, added] = byAddress.emplace(station.station, into.size());
        if (added)
            into.push_back(std::move(station));
        else if (station.lastSeen > into[at->second].lastSeen)
            into[at->second] = std::move(station);
    }
    if (historyRecorded && document.contains("history_recorded")) {
        // Only a time that can be; anything else is not known.
        const json& recorded = document["history_recorded"];
        if (recorded.is_number_unsigned() &&
            recorded.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) &&
            SensibleTime(recorded.get<int64_t>(), now))
            *historyRecorded = recorded.get<int64_t>();
    }
    if (forgotten > 0)
        note = file + ": " + std::to_string(forgotten) +
               (forgotten == 1 ? " remembered station was" : " remembered stations were") +
               " forgotten for a last-seen time that cannot be, such as " + firstForgotten;
    return true;
}

bool WriteRememberedStations(const std::string& file,
                             const std::vector<RememberedStation>& stations, std::string& why,
                             int64_t historyRecorded) {
    return WriteFileAtomically(file, RememberedStationsText(stations, historyRecorded), 0644, why);
}

std::string RememberedStationsText(const std::vector<RememberedStation>& stations,
                                   int64_t historyRecorded) {
    json list = json::array();
    for (const RememberedStation& station : stations) {
        json entry = {{"station", station.station},
                      {"adapter", station.adapter},
                      {"last_seen", station.lastSeen}};
        json facts = json::object();
        for (size_t k = 0; k < StationFactCount; ++k)
            if (station.facts[k]) facts[StationFactNames[k]] = *station.facts[k];
        if (!facts.empty()) entry["facts"] = std::move(facts);
        list.push_back(std::move(entry));
    }
    json document = {{"version", 2}, {"stations", std::move(list)}};
    if (historyRecorded > 0) document["history_recorded"] = historyRecorded;
    return document.dump(1) + "\n";
}

std::vector<RememberedStation> RememberedAfterRun(const std::vector<RememberedStation>& earlier,
                                                  const std::vector<RememberedStation>& seenNow,
                                                  int64_t now, int64_t rememberSeconds) {
    std::vector<RememberedStation> candidates;
    candidates.reserve(seenNow.size() + earlier.size());
    std::unordered_set<std::string> seen;
    for (RememberedStation station : seenNow) {
        if (!seen.insert(station.station).second) continue;
        station.lastSeen = now;
        candidates.push_back(std::move(station));
    }
    for (const RememberedStation& station : earlier) {
        if (seen.count(station.station) || !SensibleTime(station.lastSeen, now)) continue;
        // Both times are sensible: the difference cannot overflow.
        if (now - station.lastSeen > rememberSeconds) continue;
        if (!seen.insert(station.station).second) continue;
        candidates.push_back(station);
    }
    // Of each adapter's, the most recently seen (the earlier in the list
    // among equals, so those seen now first); the list keeps its order.
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (candidates[a].adapter != candidates[b].adapter)
            return candidates[a].adapter < candidates[b].adapter;
        return candidates[a].lastSeen > candidates[b].lastSeen;
    });
    std::vector<bool> keep(candidates.size(), false);
    size_t inAdapter = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const bool sameAdapter =
            k > 0 && candidates[order[k]].adapter == candidates[order[k - 1]].adapter;
        inAdapter = sameAdapter ? inAdapter + 1 : 1;
        keep[order[k]] = inAdapter <= MostRememberedPerAdapter;
    }
    std::vector<RememberedStation> kept;
    kept.reserve(candidates.size());
    for (size_t k = 0; k < candidates.size(); ++k)
        if (keep[k]) kept.push_back(std::move(candidates[k]));
    return kept;
}

} // namespace kestrel::fleet
