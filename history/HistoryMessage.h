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

} // namespace kestrel::history
