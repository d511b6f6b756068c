// --capture: every frame sent and received on every adapter and the serial
// bytes each way, written as a pcapng file that Wireshark and tshark open.
// Ethernet frames go out with the Ethernet link type, one interface per
// adapter; serial bytes with USER0 (DLT 147), one record per burst (a SLIP
// frame, or a run of text in one direction), as the dissector reads them.
//
// Each process (the parent and every worker) appends its records to a part
// file of its own; the parent merges the parts in time order at the end.
#pragma once

#include <string>

namespace kestrel::cli {

// The passwords of the session request ("AT#999=1/...") and of the password
// command ("AT#pw.../...") are written as a fixed run of stars, whatever
// their length, in frames and serial bytes alike, so that a capture can be
// attached to a report; keepSecrets (--capture-secrets) keeps them.
inline constexpr const char* RedactedPassword = "********";

// Starts capturing into the parts of file for this process.
void StartCapture(const std::string& file, bool keepSecrets);
// Called in a new worker process: its records go to a part of its own.
void ContinueCaptureInWorker();
// Ends this process's part (workers: before they exit).
void FlushCapture();
// Merges every part into the file and removes the parts; false when the file
// cannot be written.
bool FinishCapture();

} // namespace kestrel::cli
