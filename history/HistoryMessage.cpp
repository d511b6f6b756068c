/*
 * Builds and reads the text of the history's commits. ValueText renders a JSON value on one line,
 * and QuotedValueText also escapes characters inside its strings that would be read as references,
 * mentions, markup or links. CommitMessage strips control characters from a copy of the
 * provenance, then writes a summary line, a line per station, and Kestrel-* trailers that
 * TrailersOfMessage parses back through libgit2. ConfirmationMessage writes the same shape of text
 * for a confirmed write.
 */
#include "history/HistoryMessage.h"

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace kestrel::history {

std::string ValueText(const nlohmann::json& value) {
    // A missing side of a field change shows as "(none)", not as JSON null.
    if (value.is_null()) return "(none)";
    // Control characters are escaped by the JSON form; the text stays UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string QuotedValueText(const nlohmann::json& value) {
    const std::string text = ValueText(value);
    // References, mentions and markup; a ':' only where it begins "//" (a
    // URL), so that an address 02:00:... stays as it reads. Only inside the
    // JSON text's strings: outside them ':' and '[' are its syntax.
    constexpr std::string_view Inert = "#@!~%&$<>[]`|*";
    // inString and escaped follow the JSON text: a quote toggles inString unless a backslash
    // escapes it, so only characters inside string values are replaced.
    std::string quoted;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool url = c == ':' && text.compare(i + 1, 2, "//") == 0;
        if (inString && !escaped && (url || Inert.find(c) != std::string_view::npos)) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
            quoted += code;
            continue;
        }
        quoted += c;
        if (escaped)
            escaped = false;
        else if (inString && c == '\\')
            escaped = true;
        else if (c == '"')
            inString = !inString;
    }
    return quoted;
}

MessageTrailers TrailersOfMessage(const char* message) {
    MessageTrailers trailers;
    git_message_trailer_array array{};
    if (!message || git_message_trailers(&array, message) != 0) return trailers;
    for (size_t i = 0; i < array.count; ++i) {
        const std::string key = array.trailers[i].key;
        const std::string value = array.trailers[i].value;
        // Only written, first-seen and not-held set the kind; outside, confirmed or any other word
        // leaves it as MessageTrailers starts.
        if (key == "Kestrel-Change") {
            if (value == "written") trailers.kind = ChangeKind::Written;
            if (value == "first-seen") trailers.kind = ChangeKind::FirstSeen;
            if (value == "not-held") trailers.kind = ChangeKind::NotHeld;
        } else if (key == "Kestrel-Command") {
            trailers.command = value;
        } else if (key == "Kestrel-User") {
            trailers.user = value;
        } else if (key == "Kestrel-Front-End") {
            trailers.frontEnd = value;
        } else if (key == "Kestrel-Note") {
            trailers.note = value;
        } else if (key == "Kestrel-Read-Back") {
            // Any value but "no" counts as read back.
            trailers.readBack = value != "no";
        } else if (key == "Kestrel-Station") {
            trailers.stations.push_back(value);
        }
    }
    git_message_trailer_array_free(&array);
    return trailers;
}

namespace {

// Text without line ends or other control characters (a NUL would end the
// message), for a summary or a trailer's value.
std::string OneLine(std::string text) {
    // Each control byte becomes a space in place, so a newline in a user name cannot begin a
    // trailer line of its own.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// A field's name as it is ("access.list"), or as a JSON text when it holds
// anything else (a file edited by hand).
std::string FieldNameText(const std::string& name) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
    // A field named "my field" is shown as its quoted JSON string, "\"my field\"", and an empty
    // name is never plain.
    return plain ? name : QuotedValueText(name);
}

// Joins fields with "; ", each as name, before, arrow, after, e.g. channel 6 → 11.
std::string FieldsText(const std::vector<FieldChange>& fields) {
    std::string text;
    for (const FieldChange& field : fields)
        text += (text.empty() ? "" : "; ") + FieldNameText(field.field) + " " +
                QuotedValueText(field.before) + " \u2192 " + QuotedValueText(field.after);
    return text;
}

std::string StationsText(const std::vector<StationChange>& changes) {
    // One station is named; none or several are counted, e.g. "3 stations".
    if (changes.size() == 1) return changes.front().station;
    return std::to_string(changes.size()) + " stations";
}

std::string SummaryLine(ChangeKind kind, const Provenance& provenance,
                        const std::vector<StationChange>& changes) {
    const std::string stations = StationsText(changes);
    switch (kind) {
    case ChangeKind::Written:
        return stations + " written by " + provenance.frontEnd + " " + provenance.command + " (" +
               provenance.user + ")";
    case ChangeKind::NotHeld:
        // Read kinds name kestrelctl in the summary, whatever provenance.frontEnd holds.
        return stations + " not held as written (read by kestrelctl " + provenance.command + ")";
    case ChangeKind::Outside:
        return stations + " seen changed outside Kestrel (read by kestrelctl " +
               provenance.command + ")";
    case ChangeKind::FirstSeen:
        return stations + " first seen (read by kestrelctl " + provenance.command + ")";
    }
    return stations;
}

} // namespace

std::string CommitMessage(ChangeKind kind, const Provenance& given,
                          const std::vector<StationChange>& changes) {
    Provenance provenance = given;
    provenance.command = OneLine(provenance.command);
    provenance.user = OneLine(provenance.user);
    provenance.frontEnd = OneLine(provenance.frontEnd);
    provenance.note = OneLine(provenance.note);
    std::string message = SummaryLine(kind, provenance, changes) + "\n\n";
    for (const StationChange& change : changes) {
        // A first-seen station gets one line without its fields; a change with no fields gets no
        // field line.
        if (kind == ChangeKind::FirstSeen)
            message += change.station + ": first seen\n";
        else if (!change.fields.empty())
            message += change.station + ": " + FieldsText(change.fields) + "\n";
        // The note is repeated under each written station.
        if (kind == ChangeKind::Written && !provenance.note.empty())
            message += change.station + ": " + provenance.note + "\n";
    }
    message += "\nKestrel-Change: ";
    message += ChangeKindWord(kind);
    message += "\nKestrel-Command: " + provenance.command + "\n";
    message += "Kestrel-User: " + provenance.user + "\n";
    if (kind == ChangeKind::Written) {
        // kestrelctl's records read as they always have.
        if (provenance.frontEnd != "kestrelctl")
            message += "Kestrel-Front-End: " + provenance.frontEnd + "\n";
        if (!provenance.readBack) message += "Kestrel-Read-Back: no\n";
        if (!provenance.note.empty()) message += "Kestrel-Note: " + provenance.note + "\n";
    }
    // One Kestrel-Station trailer per station, in the given order, which TrailersOfMessage
    // collects in that order.
    for (const StationChange& change : changes)
        message += "Kestrel-Station: " + change.station + "\n";
    return message;
}

std::string ConfirmationMessage(const Provenance& given, const std::vector<std::string>& stations) {
    const std::string command = OneLine(given.command);
    std::string message =
        (stations.size() == 1 ? stations.front() : std::to_string(stations.size()) + " stations") +
        " confirmed as written (read by kestrelctl " + command + ")\n\n";
    // "confirmed" is not a ChangeKind word, so TrailersOfMessage does not change the kind for it.
    message += "Kestrel-Change: confirmed\nKestrel-Command: " + command + "\n";
    message += "Kestrel-User: " + OneLine(given.user) + "\n";
    for (const std::string& station : stations)
        message += "Kestrel-Station: " + station + "\n";
    return message;
}

} // namespace kestrel::history
