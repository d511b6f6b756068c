// The commit message of a recorded change: a summary line, one line per
// station with what changed, then trailers that the listing reads.
#pragma once

#include "history/History.h"

#include <string>
#include <vector>

namespace kestrel::history {

struct StationChange {
    std::string station;
    std::vector<FieldChange> fields;
};

std::string CommitMessage(ChangeKind kind, const Provenance& provenance,
                          const std::vector<StationChange>& changes);

// The message of a commit that only notes writes confirmed by a read.
std::string ConfirmationMessage(const Provenance& provenance,
                                const std::vector<std::string>& stations);

// What a value looks like in a message line: a number or text as JSON writes it.
std::string ValueText(const nlohmann::json& value);

// A station's value as a commit message quotes it: its JSON text, with the
// characters that git servers and their chats act on inside a text ("#12",
// "@name", "https://", markup) written as JSON escapes ("Closes \u002312"),
// so that the value stays exact for a JSON reader and inert for a server.
std::string QuotedValueText(const nlohmann::json& value);

// What a commit's trailers say of its change; a message without them (not
// Kestrel's) reads as a change outside Kestrel.
struct MessageTrailers {
    ChangeKind kind = ChangeKind::Outside;
    std::string command, user;
    std::string frontEnd, note;        // Kestrel-Front-End (the window's), Kestrel-Note
    bool readBack = true;              // Kestrel-Read-Back: no for a write not read back
    std::vector<std::string> stations; // each Kestrel-Station, in order
};
MessageTrailers TrailersOfMessage(const char* message);

} // namespace kestrel::history
