#include "history/HistoryTime.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace kestrel::history {

namespace {

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "Z", "+01:00", "-0530", "+01" after the time: the offset east of UTC in
// seconds; nullopt for anything else.
std::optional<int64_t> ZoneOffset(const std::string& zone) {
    if (zone == "Z" || zone == "z") return 0;
    if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    int hours = 0, minutes = 0;
    int used = 0;
    if (std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &hours, &minutes, &used) == 2 ||
        std::sscanf(zone.c_str() + 1, "%2d%2d%n", &hours, &minutes, &used) == 2) {
    } else if (std::sscanf(zone.c_str() + 1, "%2d%n", &hours, &used) == 1) {
        minutes = 0;
    } else {
        return std::nullopt;
    }
    if (static_cast<size_t>(used) + 1 != zone.size() || hours > 23 || minutes > 59)
        return std::nullopt;
    const int64_t offset = hours * 3600 + minutes * 60;
    return zone[0] == '+' ? offset : -offset;
}

} // namespace

std::optional<int64_t> ParseHistoryTime(const std::string& text) {
    // Seconds since the epoch: at most 12 digits, so that no commit id is
    // taken for a time.
    if (AllDigits(text)) {
        if (text.size() > 12) return std::nullopt;
        return std::stoll(text);
    }
    std::tm tm{};
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &used) !=
            3 ||
        used != 10)
        return std::nullopt;
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return std::nullopt;
        int clock = 0;
        if (std::sscanf(rest.c_str() + 1, "%2d:%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                        &clock) == 3 &&
            clock == 8) {
        } else if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &clock) ==
                       2 &&
                   clock == 5) {
            tm.tm_sec = 0;
        } else {
            return std::nullopt;
        }
        rest = rest.substr(1 + static_cast<size_t>(clock));
    }
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    if (rest.empty()) {
        tm.tm_isdst = -1;
        const std::time_t local = std::mktime(&tm);
        if (local == -1) return std::nullopt;
        return static_cast<int64_t>(local);
    }
    const auto offset = ZoneOffset(rest);
    if (!offset) return std::nullopt;
    return static_cast<int64_t>(timegm(&tm)) - *offset;
}

std::string IsoTimeText(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace kestrel::history
