// The times the history command takes: seconds since the epoch, or an ISO
// 8601 date and time (without a zone: local time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::history {

// nullopt for a text that is neither.
std::optional<int64_t> ParseHistoryTime(const std::string& text);
// "2026-12-14T04:00:43Z"
std::string IsoTimeText(int64_t seconds);

} // namespace kestrel::history
