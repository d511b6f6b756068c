// The administrator's announce command, run after a commit as the process's
// user (the history's owner), like the exec hooks of backup tools: it is
// told the commit in its environment and given the commit's diff on its
// standard input, and it has a bounded time.
//
//   KESTREL_COMMIT   the commit's id (40 hex digits)
//   KESTREL_CHANGE   written, outside or first-seen
//   KESTREL_STATION  the stations the commit changed, by address, space-separated
//   KESTREL_COMMAND  the kestrelctl command that wrote or read the change
//   KESTREL_USER     who ran it
//   KESTREL_SUMMARY  the commit's summary line
//   KESTREL_HISTORY  the history's folder
//
// Its standard output goes to standard error (never into a command's
// output); the passwords of kestrelctl's environment are not passed on.
#pragma once

#include "history/AfterCommit.h"

#include <string>

namespace kestrel::history {

struct AnnounceResult {
    bool announced = false; // the command ran and exited 0
    std::string why;        // why not, one line
};

AnnounceResult AnnounceCommit(const std::string& folder, const std::string& commit,
                              const PublishSettings& settings);

} // namespace kestrel::history
