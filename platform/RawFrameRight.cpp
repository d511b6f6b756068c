/*
 * Builds the one-line hints that tell a user why raw frames are refused and how to fix it, quoting
 * paths and names for the shell. Every report goes through ReportOnce, so whichever of the three
 * report functions runs first supplies the only hint of the run. That hint goes to the installed
 * reporter, or else to standard error.
 */
#include "platform/RawFrameRight.h"

#include "platform/RawFrameHelperPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <utility>

namespace kestrel {

namespace {

bool ShellSafe(const std::string& text) {
    for (const char c : text) {
        // These are characters a shell takes literally. An empty text is not safe, so it is quoted
        // as ''.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-' || c == '_' ||
                           c == '+' || c == ':' || c == ',' || c == '@';
        if (!plain) return false;
    }
    return !text.empty();
}

std::string ShellQuoted(const std::string& text) {
    if (ShellSafe(text)) return text;
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

std::string RawFrameRightHint(const std::string& helperPath) {
    return "Ethernet stations need raw frames and the raw-frame helper lacks the cap_net_raw "
           "capability; grant it as root with: setcap cap_net_raw+ep " +
           ShellQuoted(helperPath);
}

std::string StationGroupHint(const std::string& userName) {
    return std::string("Ethernet stations are for members of the group ") + StationAccessGroup +
           "; to join it, run as root: adduser " + ShellQuoted(userName) + " " +
           StationAccessGroup + ", then log in again";
}

namespace {

std::string UserName() {
    const passwd* user = ::getpwuid(::getuid());
    // Falls back to the word USER when the account has no name, so the command still reads whole.
    return user && user->pw_name && *user->pw_name ? user->pw_name : "USER";
}

// Whoever may not run the helper lacks the group; whoever may run it and is
// still refused has a helper without its capability.
std::string HintForThisProcess() {
    const std::string helper = RawFrameHelperPath();
    // access checks the real user and groups of this process, so a user who cannot execute the
    // helper is told to join the group.
    if (::access(helper.c_str(), X_OK) != 0) return StationGroupHint(UserName());
    return RawFrameRightHint(helper);
}

} // namespace

namespace {

std::function<void(const std::string&)> hintReporter;

// However many adapters fail, and for whichever reason, one hint per run.
void ReportOnce(const std::string& hint) {
    // One flag serves all three report paths, so a later hint of another kind is dropped too.
    static bool reported = false;
    if (reported) return;
    reported = true;
    if (hintReporter) {
        hintReporter(hint);
        return;
    }
    std::fprintf(stderr, "%s\n", hint.c_str());
}

} // namespace

void SetRawFrameRightReporter(std::function<void(const std::string&)> reporter) {
    hintReporter = std::move(reporter);
}

void ReportMissingRawFrameRight() {
    ReportOnce(HintForThisProcess());
}

void ReportRawFrameHint(const std::string& hint) {
    ReportOnce(hint.empty() ? HintForThisProcess() : hint);
}

std::string BrokenRawFrameHelperHint(const std::string& helperPath, int error) {
    const std::string path = ShellQuoted(helperPath);
    // ENOENT and ENOTDIR read as not found; EIO gets its own wording, and any other error its
    // strerror text.
    const std::string what =
        error == ENOENT || error == ENOTDIR
            ? "was not found at " + path
            : path + " does not work (" +
                  (error == EIO ? std::string("it ended without answering as it should")
                                : std::string(std::strerror(error))) +
                  ")";
    return "The raw-frame helper " + what + ": Ethernet stations need it; install Kestrel again";
}

void ReportBrokenRawFrameHelper(const std::string& helperPath, int error) {
    ReportOnce(BrokenRawFrameHelperHint(helperPath, error));
}

} // namespace kestrel
