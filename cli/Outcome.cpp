/*
 * Maps message box texts to exit codes and routes every box to standard error. A StderrMessages
 * installs itself as the current sink when constructed and puts back the previous sink when
 * destroyed. Each Show writes one line and keeps the kind of the first failure, and the order of
 * the checks in FailureOfMessage decides which code a text gets. Messages() returns one
 * process-wide sink.
 */
#include "cli/Outcome.h"

#include "cli/PrintedText.h"

#include <cstdio>

namespace kestrel::cli {

namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

} // namespace

ExitCode FailureOfMessage(const std::string& text, const std::string& title) {
    // Order matters: no-answer texts are tested first, so a text that also names a password error
    // still gives ExitNoAnswer.
    if (Contains(text, "No Response") || Contains(text, "No information") ||
        Contains(text, "did not answer every query"))
        return ExitNoAnswer;
    // A scan could not take a station's lock.
    if (title == "Scan" && Contains(text, " was left unread: ")) return ExitFailure;
    if (Contains(text, "Error Password") || Contains(text, "No Password")) return ExitWrongPassword;
    if (Contains(text, "Chnage Fail") || Contains(text, "modifies Fail") ||
        Contains(text, "Addition Error") || Contains(text, "Delete Error"))
        return ExitRefused;
    // EPERM and EACCES: the program lacks cap_net_raw.
    if (text == "Unable to open VxD, Error code:1" || text == "Unable to open VxD, Error code:13")
        return ExitNoRawFrames;
    if (Contains(text, "Unable to open")) return ExitFailure;
    if (Contains(text, "Filter Error")) return ExitFailure;
    // A Configuration box without the success phrase is taken as input that was turned down.
    if (title == "Configuration" && !Contains(text, "has been modify")) return ExitUsage;
    if (title == "Password" && !Contains(text, "vaild")) return ExitUsage;
    if (Contains(text, "Duplicate Node") || Contains(text, "No Select") ||
        Contains(text, "must not contain"))
        return ExitUsage;
    if (title == "Upgrade") {
        if (text == "Open ERROR" || text == "Bad CRC16") return ExitBadImage;
        if (Contains(text, "Fail")) return ExitFailure;
    }
    // The station's answer to the upgrade request said no.
    if (title == "Upgrade Task") return text == "Error 1" ? ExitRefused : ExitFailure;
    // Anything unmatched is a notice.
    return ExitOk;
}

StderrMessages::StderrMessages() : previous_(CurrentMessageBoxSink()) {
    SetMessageBoxSink(this);
}

StderrMessages::~StderrMessages() {
    SetMessageBoxSink(previous_);
}

void StderrMessages::Show(const std::string& text, const std::string& title, MessageIcon icon) {
    const char* kind = MessageIconName(icon);
    std::string line = prefix_;
    line += title.empty() ? std::string("(untitled)") : title;
    // An icon with an empty name adds no bracket.
    if (*kind) line += std::string(" [") + kind + "]";
    line += ": " + Utf8FromLatin1(text);
    // The text may carry a station's bytes.
    std::fputs((TerminalText(line) + "\n").c_str(), stderr);
    std::fflush(stderr);
    const ExitCode failure = FailureOfMessage(text, title);
    // Notices return ExitOk and leave first_ open, so a failure after several notices is still the
    // one kept.
    if (first_ == ExitOk) first_ = failure;
}

void StderrMessages::ShowFrom(const std::string& source, const std::string& text,
                              const std::string& title, MessageIcon icon) {
    // The prefix is saved and restored so the source is prepended to this one message only.
    const std::string prefix = prefix_;
    prefix_ += source + ": ";
    Show(text, title, icon);
    prefix_ = prefix;
}

StderrMessages& Messages() {
    static StderrMessages messages;
    return messages;
}

} // namespace kestrel::cli
