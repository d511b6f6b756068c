// --capture: every frame sent and received on every adapter and the serial
// bytes each way, written as a pcapng file that Wireshark and tshark open.
// Ethernet frames go out with the Ethernet link type, one interface per
// adapter; serial bytes with USER0 (DLT 147), one record per burst (a SLIP
// frame, or a run of text in one direction), as the dissector reads them.
//
// Each process (the parent and every worker) appends its records to a part
// file of its own, in a folder of the run's own beside the capture; the
// parent merges the parts in time order at the end. The capture, the folder
// and the parts are made new and readable by their owner alone: with
// --capture-secrets they hold passwords.
#pragma once

#include <string>
#include <vector>

namespace kestrel::cli {

// The passwords of the session request ("AT#999=1/...") and of the password
// command ("AT#pw.../...") are written as a fixed run of stars, whatever
// their length, in frames and serial bytes alike, so that a capture can be
// attached to a report; keepSecrets (--capture-secrets) keeps them.
inline constexpr const char* RedactedPassword = "********";

// Makes file (refused when something is there already, a link included) and
// the run's folder of parts, and starts capturing; false with error when
// either cannot be made.
bool StartCapture(const std::string& file, bool keepSecrets, std::string& error);
// The run's folder of parts, which the workers are given.
const std::string& CapturePartFolder();
// The same in a worker: its part goes into its parent's folder of parts.
void StartWorkerCapture(const std::string& folder, bool keepSecrets);
// Ends this process's part (workers: before they exit).
void FlushCapture();
// Merges every part into the file and removes the parts; false when the file
// cannot be written.
bool FinishCapture();

// The pcapng file made of the records of the part files' contents, in time
// order; a part's damaged tail (a process killed mid-record) is left out.
std::string MergedCapture(const std::vector<std::string>& parts);

} // namespace kestrel::cli
