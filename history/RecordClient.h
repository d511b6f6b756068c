// How a front end records its writes in the configuration history: straight
// into the folder KESTREL_HISTORY names (kestrelctl --history sets it; the
// build tree, the tests and the metrics service, the history's owner, use
// it), else through the site's recorder, whose socket the package installs,
// else nowhere. The recorder learns the writer from the kernel; the writer
// only says what it wrote and what it claims about the person behind it.
#pragma once

#include "history/WriteRecord.h"

#include <string>

namespace kestrel::history {

// Where the package's recorder listens; KESTREL_HISTORY_SOCKET names another
// socket (a test's recorder).
constexpr const char* RecorderSocketPath = "/run/kestrel-history.sock";
std::string RecorderSocket();

// The folder of KESTREL_HISTORY; "" when none is named.
std::string DirectHistoryFolder();

// Whether a write's record goes anywhere: a folder is named, or the
// recorder's socket is there.
bool WritesRecorded();

// As root, the history is written straight only where no other user can
// change the path under it: the folder and its parent owned by root and
// writable by no one else, and neither a symbolic link. True otherwise.
bool FolderSafeForRoot(const std::string& folder, std::string& why);

enum class RecordResult { Recorded, NotKept, Failed };

struct RecordOutcome {
    RecordResult result = RecordResult::NotKept;
    int commits = 0;
    std::string why; // when failed
};

// Records one write (the claim taken from this process's environment) and
// reports the outcome (ReportRecordOutcome). A record that cannot be
// written never changes the write's own result.
RecordOutcome RecordWrite(WriteRecord record);

// The one place that tells what became of every record, read or write,
// straight or through the recorder: a warning on standard error when it
// failed.
void ReportRecordOutcome(const RecordOutcome& outcome);

// The recorder's reply to a record, and the client's reading of it.
std::string RecorderReplyText(const RecordOutcome& outcome);
RecordOutcome ParseRecorderReply(const std::string& text);

} // namespace kestrel::history
