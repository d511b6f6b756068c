// How kestrelctl ends: the exit codes, one per kind of failure, and the sink
// that writes every message the window would show in a box to standard error
// with its title, and remembers the kind of the first failure it told.
#pragma once

#include "platform/MessageBox.h"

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
};

// The kind of failure a message box reports; ExitOk for a plain notice.
ExitCode FailureOfMessage(const std::string& text, const std::string& title);

class StderrMessages : public MessageBoxSink {
  public:
    StderrMessages();
    ~StderrMessages() override;
    void Show(const std::string& text, const std::string& title, MessageIcon icon) override;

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

// Station texts are single bytes (Latin-1); the terminal and JSON want UTF-8.
std::string Utf8FromLatin1(const std::string& text);
// The characters of a UTF-8 text; nothing for a text that is not UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view text);
// The Latin-1 bytes of a UTF-8 text; nothing when it is not UTF-8 or holds a
// character beyond Latin-1.
std::optional<std::string> Latin1FromUtf8(std::string_view text);

} // namespace kestrel::cli
