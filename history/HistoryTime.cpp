/*
 * Turns the history command's time arguments into seconds since the epoch, and seconds back into
 * UTC ISO text. ParseHistoryTime tells the forms apart by shape alone: "@" and digits, exactly ten
 * digits, or a text of ten or more characters handed to ParseIso. ParseIso reads the date, then an
 * optional time, then an optional zone, using Digits, DaysInMonth and ZoneOffset. A text that fits
 * no form gives nullopt with why empty, so the caller may take it as a commit. A text with a
 * date's shape but impossible fields gives nullopt with why set.
 */
#include "history/HistoryTime.h"

#include <cctype>
#include <ctime>

namespace kestrel::history {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!IsDigit(c)) return false;
    return true;
}

// Exactly count digits at text[at]; the number, or nullopt. sscanf's %d
// would take a sign or a space ("T-1:00") and so let a wrong time through.
std::optional<int> Digits(const std::string& text, size_t at, size_t count) {
    // Checking the end first keeps every index in range, so callers may probe positions past a
    // short text and simply get nullopt.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!IsDigit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool LeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, since the table is indexed by month - 1; ParseIso checks the month before
// calling this.
int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : days[month - 1];
}

// "Z", "+01:00", "-0530", "+01" after the time: the offset east of UTC in
// seconds; nullopt for anything else.
std::optional<int64_t> ZoneOffset(const std::string& zone) {
    if (zone == "Z" || zone == "z") return 0;
    // Only lengths 3, 5 and 6 are taken: "+01" is 3600, "-0530" is -(5*3600 + 30*60) = -19800, and
    // "+01:00" is 3600; a six-character zone without a colon at index 3 is refused.
    if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    const auto hours = Digits(zone, 1, 2);
    std::optional<int> minutes = 0;
    if (zone.size() == 6 && zone[3] == ':')
        minutes = Digits(zone, 4, 2);
    else if (zone.size() == 5)
        minutes = Digits(zone, 3, 2);
    else if (zone.size() != 3)
        return std::nullopt;
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    const int64_t offset = *hours * 3600 + *minutes * 60;
    return zone[0] == '+' ? offset : -offset;
}

std::optional<int64_t> ParseIso(const std::string& text, std::string& why) {
    // YYYY-MM-DD: anything that starts so means to be a time.
    const auto year = Digits(text, 0, 4);
    const auto month = Digits(text, 5, 2);
    const auto day = Digits(text, 8, 2);
    // Digits at 8 succeeding proves the text has at least ten characters, so text[4] and text[7]
    // are in range; a text without this shape leaves why empty, which the caller reads as a
    // commit.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto refuse = [&](const std::string& what) -> std::optional<int64_t> {
        why = text + " is no time: " + what;
        return std::nullopt;
    };
    if (*month < 1 || *month > 12) return refuse("there is no month " + std::to_string(*month));
    // 2026-02-29 is refused here, because 2026 is no leap year, instead of being rolled over to
    // March 1 as mktime would do.
    if (*day < 1 || *day > DaysInMonth(*year, *month))
        return refuse("the month has " + std::to_string(DaysInMonth(*year, *month)) + " days");
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ')
            return refuse("a date is followed by T and the time (hh:mm or hh:mm:ss)");
        const auto hour = Digits(rest, 1, 2);
        const auto minute = Digits(rest, 4, 2);
        if (!hour || !minute || rest[3] != ':')
            return refuse("the time of day is hh:mm or hh:mm:ss, two digits each");
        std::optional<int> second = 0;
        size_t used = 6;
        // rest is "T18:00" or "T18:00:05" followed by a zone; used counts the characters the time
        // took (6 or 9), so only the zone remains afterwards.
        if (rest.size() > 6 && rest[6] == ':') {
            second = Digits(rest, 7, 2);
            used = 9;
            if (!second) return refuse("the seconds are two digits");
        }
        if (*hour > 23 || *minute > 59 || *second > 59)
            return refuse("hours run 00-23, minutes and seconds 00-59");
        tm.tm_hour = *hour;
        tm.tm_min = *minute;
        tm.tm_sec = *second;
        rest = rest.substr(used);
    }
    if (!rest.empty()) {
        const auto offset = ZoneOffset(rest);
        if (!offset) return refuse("the zone is Z, +hh, +hh:mm or +hhmm (or -)");
        // timegm reads the fields as UTC and the offset moves them back: 2026-12-13T19:00+01:00
        // gives the seconds of 19:00 UTC minus 3600, that is 18:00 UTC.
        return static_cast<int64_t>(timegm(&tm)) - *offset;
    }
    // Local time: a time that the clock skips (the hour lost to summer
    // time) does not exist, and mktime would move it.
    std::tm local = tm;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    // mktime normalizes a skipped time, so a changed hour, minute or day shows that the time did
    // not exist; tm_isdst -1 lets mktime choose summer or winter time itself.
    if (seconds == -1 || local.tm_hour != tm.tm_hour || local.tm_min != tm.tm_min ||
        local.tm_mday != tm.tm_mday)
        return refuse("there is no such local time (the clock skips it)");
    return static_cast<int64_t>(seconds);
}

} // namespace

bool IsHexText(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<int64_t> ParseHistoryTime(const std::string& text, std::string& why) {
    why.clear();
    if (text.size() > 1 && text[0] == '@') {
        const std::string digits = text.substr(1);
        // At most twelve digits keeps std::stoll in range; a bare "@" never gets here and ends as
        // nullopt.
        if (!AllDigits(digits) || digits.size() > 12) {
            why = text + " is no time: @ is followed by the seconds since the epoch";
            return std::nullopt;
        }
        return std::stoll(digits);
    }
    // Ten digits: the seconds of every time a history can hold. Fewer or
    // more digits are a commit's id (hex that may be all digits).
    if (AllDigits(text)) {
        // 1700000000 is a time, while an all-digit text of another length is left for the caller
        // as a possible commit id.
        if (text.size() != 10) return std::nullopt;
        return std::stoll(text);
    }
    // Shorter texts, such as HEAD~2, cannot hold a date and are never parsed as one.
    if (text.size() >= 10) return ParseIso(text, why);
    return std::nullopt;
}

std::optional<int64_t> ParseHistoryTime(const std::string& text) {
    std::string why;
    return ParseHistoryTime(text, why);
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
