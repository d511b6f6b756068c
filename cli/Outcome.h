// How kestrelctl ends: the exit codes, one per kind of failure, and the sink
// that writes every message the window would show in a box to standard error
// with its title, and remembers the kind of the first failure it told.
#pragma once

#include "platform/MessageBox.h"
#include "station/Latin1Utf8.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrel::cli {

enum ExitCode : int {
    ExitOk = 0,
    ExitFailure = 1,       // anything not listed below
    ExitUsage = 2,         // bad arguments or input refused before anything was sent
    ExitNoSuchStation = 3, // the station was not found
    ExitNoAnswer = 4,      // the station did not answer
    ExitWrongPassword = 5, // the password was refused or none was given
    ExitRefused = 6,       // the station answered but refused the change
    ExitBadImage = 7,      // the firmware image is unreadable or its CRC is wrong
    ExitNoRawFrames = 8,   // no right to send raw frames (cap_net_raw or root)
    ExitSomeFailed = 9,    // a command over several stations: at least one failed
    ExitBusy = 10,         // another program held the station for longer than --wait
    ExitNotHeld = 11,      // written, but the station does not hold every field asked after
                           // its restart
    ExitNotVerified = 12,  // written, not verified: the station did not answer the read back
};

// The kind of failure a message box reports; ExitOk for a plain notice.
ExitCode FailureOfMessage(const std::string& text, const std::string& title);

class StderrMessages : public MessageBoxSink {
  public:
    StderrMessages();
    ~StderrMessages() override;
    void Show(const std::string& text, const std::string& title, MessageIcon icon) override;
    void ShowFrom(const std::string& source, const std::string& text, const std::string& title,
                  MessageIcon icon) override;

    // The first failure told since the last Reset, ExitOk when none.
    ExitCode FirstFailure() const { return first_; }
    void Reset() { first_ = ExitOk; }
    // Put in front of every message: a worker's adapter or station.
    void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }

  private:
    MessageBoxSink* previous_;
    ExitCode first_ = ExitOk;
    std::string prefix_;
};

StderrMessages& Messages();

} // namespace kestrel::cli
