// The times the history command takes, told apart from commit ids by their
// form alone:
//   - an ISO 8601 date and time: 2026-12-13, 2026-12-13T18:00, 2026-12-13T18:00:05Z,
//     2026-12-13 19:00+01:00 (without a zone: local time); every field is
//     checked, so 2026-02-29 or 24:00 is refused, never rolled over;
//   - @SECONDS: seconds since the epoch (as git writes them);
//   - SECONDS of exactly ten digits (2001-09-09 to 2286): seconds since the
//     epoch, as `date +%s` prints them.
// Anything else is a commit (hex of at least 7 digits, as the listing shows
// them, or a revision such as HEAD~2); a ten-digit text that is also a
// commit's id is refused as ambiguous by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::history {

// nullopt for a text that is no time; why says what was wrong with a text
// that has a time's form but no real date or time in it (empty otherwise).
std::optional<int64_t> ParseHistoryTime(const std::string& text, std::string& why);
std::optional<int64_t> ParseHistoryTime(const std::string& text);
// True for hex digits only, of any length: the form of a commit's id.
bool IsHexText(const std::string& text);
// "2026-12-14T04:00:43Z"
std::string IsoTimeText(int64_t seconds);

} // namespace kestrel::history
