// What a user reads when the program may not send raw frames: the capability
// it lacks and the command that grants it to this very program file.
#pragma once

#include <functional>
#include <string>

namespace kestrel {

// One line, without line end: names cap_net_raw and the setcap command for
// programPath (quoted for the shell when it needs it).
std::string RawFrameRightHint(const std::string& programPath);

// Writes the hint for the running program (/proc/self/exe) to standard
// error, once per run however many adapters fail to open.
void ReportMissingRawFrameRight();

// Where the hint goes instead of standard error (a worker process hands it to
// the parent, which tells it once for all adapters); empty: standard error.
void SetRawFrameRightReporter(std::function<void(const std::string&)> reporter);

} // namespace kestrel
