// --capture: every frame sent and received on every adapter and the serial
// bytes each way, written as a pcapng file that Wireshark and tshark open.
// Ethernet frames go out with the Ethernet link type, one interface per
// adapter; serial bytes with USER0 (DLT 147), one record per burst (a SLIP
// frame, or a run of text in one direction), as the dissector reads them.
//
// Each process (the parent and every worker) appends its records to a part
// file of its own, named after the run (the parent's process id) and the
// process; the parent merges its run's parts in time order at the end, so
// that two runs with the same file never take each other's parts.
#pragma once

#include <string>
#include <vector>

namespace kestrel::cli {

// The passwords of the session request ("AT#999=1/...") and of the password
// command ("AT#pw.../...") are written as a fixed run of stars, whatever
// their length, in frames and serial bytes alike, so that a capture can be
// attached to a report; keepSecrets (--capture-secrets) keeps them.
inline constexpr const char* RedactedPassword = "********";

// Starts capturing into the parts of file for this process.
void StartCapture(const std::string& file, bool keepSecrets);
// The same in a worker: its part belongs to its parent's run.
void StartWorkerCapture(const std::string& file, bool keepSecrets);
// Ends this process's part (workers: before they exit).
void FlushCapture();
// Merges every part into the file and removes the parts; false when the file
// cannot be written.
bool FinishCapture();

// The pcapng file made of the records of the part files' contents, in time
// order; a part's damaged tail (a process killed mid-record) is left out.
std::string MergedCapture(const std::vector<std::string>& parts);

} // namespace kestrel::cli
