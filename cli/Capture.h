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

// Starts capturing into the parts of file for this process.
void StartCapture(const std::string& file);
// Called in a new worker process: its records go to a part of its own.
void ContinueCaptureInWorker();
// Ends this process's part (workers: before they exit).
void FlushCapture();
// Merges every part into the file and removes the parts; false when the file
// cannot be written.
bool FinishCapture();

} // namespace kestrel::cli
