// What a user reads when the program may not send raw frames. Raw frames go
// through the raw-frame helper, which members of the group kestrel may run:
// a user outside the group is told how to join it; a helper that lacks its
// capability is named with the setcap command that grants it.
#pragma once

#include <functional>
#include <string>

namespace kestrel {

// The group whose members may run the raw-frame helper.
constexpr const char* StationAccessGroup = "kestrel";

// One line, without line end: names cap_net_raw and the setcap command for
// helperPath (quoted for the shell when it needs it).
std::string RawFrameRightHint(const std::string& helperPath);

// One line, without line end: the adduser command that puts userName in the
// group kestrel, and that the user must log in again.
std::string StationGroupHint(const std::string& userName);

// Writes the hint that fits this process (outside the group, or a helper
// without its capability) to standard error, once per run however many
// adapters fail to open.
void ReportMissingRawFrameRight();

// Writes a hint a worker reported the same way (once per run with the
// others); an empty one: the hint that fits this process.
void ReportRawFrameHint(const std::string& hint);

// One line, without line end: the helper at helperPath was not found or does
// not work (error: why it did not start, EIO: it ended or answered wrongly),
// and Ethernet stations need it.
std::string BrokenRawFrameHelperHint(const std::string& helperPath, int error);

// Writes BrokenRawFrameHelperHint as ReportMissingRawFrameRight writes its hint.
void ReportBrokenRawFrameHelper(const std::string& helperPath, int error);

// Where the hint goes instead of standard error (a worker process hands it to
// the parent, which tells it once for all adapters); empty: standard error.
void SetRawFrameRightReporter(std::function<void(const std::string&)> reporter);

} // namespace kestrel
