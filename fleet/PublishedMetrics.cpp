/*
 * Checks a metrics file line by line against what kestrelctl itself writes before root publishes
 * it. RefusalOfPublishedMetrics splits the text into lines and feeds them in order to one Checker.
 * The Checker matches HELP and TYPE lines and samples against the family list, decodes label and
 * sample values, bounds times by now, and counts each family's series against MostSeriesOf across
 * the file. The first refused line ends the check with its 1-based number and reason; "" means the
 * file passes.
 */
#include "fleet/PublishedMetrics.h"

#include "fleet/MetricsMemory.h"
#include "station/Discovery.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace kestrel::fleet {

namespace {

// A part of the file, shown in a message: printable ASCII as it is, any
// other byte as \xNN, cut short, so that no byte of it reaches a terminal or
// a log as a control code.
std::string Shown(std::string_view part) {
    constexpr size_t Most = 80;
    std::string shown;
    for (size_t k = 0; k < part.size() && k < Most; ++k) {
        const auto byte = static_cast<unsigned char>(part[k]);
        // The backslash is escaped too, so every backslash Shown writes starts a \xNN standing for
        // exactly one byte.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown.push_back(static_cast<char>(byte));
        } else {
            char text[5];
            std::snprintf(text, sizeof text, "\\x%02X", byte);
            shown += text;
        }
    }
    if (part.size() > Most) shown += "...";
    return shown;
}

bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9');
}

// The name at the start of rest, taken off it.
std::string_view TakeName(std::string_view& rest) {
    size_t end = 0;
    // The first character must be a letter, underscore or colon; after it, digits may follow too.
    // When rest starts otherwise, the name is empty and rest is left unchanged. For example,
    // "kestrel_scan_success 1" gives that name and leaves " 1".
    if (!rest.empty() && (IsNameStart(rest[0]) || rest[0] == ':'))
        for (end = 1; end < rest.size() && (IsNameChar(rest[end]) || rest[end] == ':'); ++end) {
        }
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end);
    return name;
}

// Whether text is UTF-8 without control characters (C0, DEL, C1): what
// kestrelctl's label values and help texts are, since it shows control
// characters as \xNN.
bool IsPlainUtf8(std::string_view text) {
    for (size_t k = 0; k < text.size();) {
        const auto byte = static_cast<unsigned char>(text[k]);
        size_t more = 0;
        uint32_t code = 0;
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) return false;
            ++k;
            continue;
        }
        if (byte >= 0xC2 && byte <= 0xDF)
            more = 1, code = byte & 0x1Fu;
        else if (byte >= 0xE0 && byte <= 0xEF)
            more = 2, code = byte & 0x0Fu;
        else if (byte >= 0xF0 && byte <= 0xF4)
            more = 3, code = byte & 0x07u;
        else
            return false;
        // The last continuation byte sits at index k + more, which must lie inside the text.
        if (k + more >= text.size()) return false;
        for (size_t n = 1; n <= more; ++n) {
            const auto next = static_cast<unsigned char>(text[k + n]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // This refuses overlong forms (three bytes below U+0800, four below U+10000), surrogates,
        // code points above U+10FFFF, and C1 controls. For example, \xC2\x85 decodes to 0x85,
        // which is below 0xA0. Lead bytes C0, C1 and F5 or higher were already refused above.
        if ((more == 2 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) ||
            (more == 3 && (code < 0x10000 || code > 0x10FFFF)) || code < 0xA0)
            return false;
        k += more + 1;
    }
    return true;
}

// A label value between double quotes, its escapes undone; false when it is
// not one kestrelctl writes.
bool TakeLabelValue(std::string_view& rest, std::string& value) {
    if (rest.empty() || rest[0] != '"') return false;
    rest.remove_prefix(1);
    value.clear();
    // An unescaped double quote ends the value. Reaching the end of the line first means the value
    // was never closed.
    while (!rest.empty() && rest[0] != '"') {
        if (rest[0] == '\\') {
            if (rest.size() < 2) return false;
            const char escaped = rest[1];
            // No line feed comes escaped: kestrelctl shows it as \x0A.
            if (escaped != '\\' && escaped != '"') return false;
            value.push_back(escaped);
            rest.remove_prefix(2);
            continue;
        }
        value.push_back(rest[0]);
        rest.remove_prefix(1);
    }
    if (rest.empty()) return false;
    rest.remove_prefix(1);
    return IsPlainUtf8(value);
}

// The sample value: a number as kestrelctl writes it, or NaN, +Inf, -Inf.
bool TakeValue(std::string_view text, double& value) {
    if (text == "NaN") return value = std::nan(""), true;
    if (text == "+Inf") return value = HUGE_VAL, true;
    if (text == "-Inf") return value = -HUGE_VAL, true;
    // Only digits, signs, points and exponent letters pass. strtod therefore never sees forms such
    // as "inf", "nan" or "0x1p3", which it would otherwise accept.
    if (text.empty() || text.size() > 40) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
            return false;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    // The whole text must be consumed, and errno refuses an out-of-range value such as 1e999 or
    // 1e-400.
    return end == copy.c_str() + copy.size() && errno == 0;
}

// One Checker serves one file. series_ carries each family's count of sample lines from line to
// line, so lines must be fed in order and a new file needs a new Checker.
class Checker {
  public:
    explicit Checker(const PublishBounds& bounds) : bounds_(bounds) {}

    // Why the line is refused, or "".
    std::string Line(std::string_view line) {
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) return Comment(line);
        if (line.starts_with("#")) return "a comment that kestrelctl does not write";
        return Sample(line);
    }

  private:
    const KnownFamily* Family(std::string_view name, std::string& why) {
        const KnownFamily* family = FindKnownFamily(name);
        if (!family)
            why = name.empty() ? std::string("no metric")
                               : "the family " + Shown(name) + ", which kestrelctl does not write";
        return family;
    }

    std::string Comment(std::string_view line) {
        // Line has already matched "# HELP " or "# TYPE ", so line[2] exists and the first seven
        // characters are that prefix.
        const bool help = line[2] == 'H';
        std::string_view rest = line.substr(7);
        std::string why;
        if (!Family(TakeName(rest), why)) return why;
        if (rest.empty() || rest[0] != ' ')
            return "a help or type line that kestrelctl does not write";
        rest.remove_prefix(1);
        // Only "gauge" is accepted, the one type NewGauge gives. A help text is only held to plain
        // UTF-8, not to any wording.
        if (!help && rest != "gauge") return "a type other than gauge: " + Shown(rest);
        if (help && !IsPlainUtf8(rest)) return "a help text with control characters";
        return {};
    }

    std::string Sample(std::string_view line) {
        std::string_view rest = line;
        std::string why;
        const std::string_view name = TakeName(rest);
        const KnownFamily* family = Family(name, why);
        if (!family) return why;
        std::set<std::string_view> seen;
        if (!rest.empty() && rest[0] == '{') {
            rest.remove_prefix(1);
            while (!rest.empty() && rest[0] != '}') {
                const std::string_view label = TakeName(rest);
                if (!family->HasLabel(label))
                    return "the label " + Shown(label) + " on " + std::string(family->name) +
                           ", which kestrelctl does not write";
                if (!seen.insert(label).second) return "the label " + Shown(label) + " twice";
                std::string value;
                if (rest.empty() || rest[0] != '=') return "a label without its value";
                rest.remove_prefix(1);
                if (!TakeLabelValue(rest, value))
                    return "a value of the label " + Shown(label) +
                           " that kestrelctl does not write";
                // For example, {station="02-4B-53-00-00-01",adapter="eth0"} passes when both names
                // are among the family's labels, each appears once, and each value decodes.
                if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
            }
            if (rest.empty()) return "labels without their end";
            rest.remove_prefix(1);
        }
        if (rest.empty() || rest[0] != ' ') return "a sample without its value";
        rest.remove_prefix(1);
        // A single space then the value; a second space would start a timestamp.
        const size_t space = rest.find(' ');
        if (space != std::string_view::npos)
            return "a sample with a timestamp (" + Shown(rest.substr(space + 1)) +
                   "), which kestrelctl never writes";
        double value = 0;
        if (!TakeValue(rest, value)) return "a sample value that is no number: " + Shown(rest);
        if (family->isTime) {
            if (!std::isfinite(value) || value < 0)
                return "the time " + Shown(rest) + " of " + std::string(family->name);
            // With bounds_.now at 1000, a time of 1600 passes and 1601 is refused, since the
            // tolerance is 600 seconds.
            if (value > bounds_.now + TimeToleranceSeconds())
                return "the time " + Shown(rest) + " of " + std::string(family->name) +
                       ", which is later than now";
        }
        const size_t most = MostSeriesOf(*family, bounds_.adapters);
        // Every sample line counts, whatever its labels. The map's keys view names in the static
        // family list, which outlives the Checker.
        if (++series_[family->name] > most)
            return "more than " + std::to_string(most) + " series of " + std::string(family->name) +
                   " (at most " + std::to_string(MostStationsPerAdapter) +
                   " stations for each of this PC's " + std::to_string(bounds_.adapters) +
                   " adapters and one more)";
        return {};
    }

    PublishBounds bounds_;
    std::map<std::string_view, size_t> series_;
};

} // namespace

double TimeToleranceSeconds() {
    return static_cast<double>(FutureToleranceSeconds);
}

size_t MostSeriesOf(const KnownFamily& family, size_t adapters) {
    // counted is one more than the adapters, and at least two. With 2 adapters it is 3: a Station
    // family with seriesEach 7 then allows MostStationsPerAdapter × 21 series, an Adapter family
    // with seriesEach 1 allows 3, and a Run family allows its seriesEach.
    const size_t counted = std::max<size_t>(adapters, 1) + 1;
    switch (family.per) {
    case SeriesPer::Run:
        return family.seriesEach;
    case SeriesPer::Adapter:
        return counted * family.seriesEach;
    case SeriesPer::Station:
        return MostStationsPerAdapter * counted * family.seriesEach;
    }
    // Reached only for a value outside SeriesPer, and then no series are allowed.
    return 0;
}

std::string RefusalOfPublishedMetrics(std::string_view text, const PublishBounds& bounds) {
    // With the last byte a line feed, every find below succeeds and end + 1 never passes the end
    // of the text. Empty text has no lines and passes.
    if (!text.empty() && text.back() != '\n') return "its last line is cut short";
    Checker checker(bounds);
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++number;
        // An empty line reaches Sample with no name and is refused as "no metric".
        const std::string why = checker.Line(line);
        if (!why.empty()) return "line " + std::to_string(number) + ": " + why;
    }
    return {};
}

} // namespace kestrel::fleet
