#include "platform/RawFrameRight.h"

#include <cstdio>
#include <limits.h>
#include <unistd.h>
#include <utility>

namespace kestrel {

namespace {

std::string RunningProgramPath() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "kestrel";
    return std::string(path, static_cast<size_t>(length));
}

bool ShellSafe(const std::string& text) {
    for (const char c : text) {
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

std::string RawFrameRightHint(const std::string& programPath) {
    return "Ethernet stations need raw frames and this program lacks the cap_net_raw "
           "capability; grant it as root with: setcap cap_net_raw+ep " +
           ShellQuoted(programPath);
}

namespace {
std::function<void(const std::string&)> hintReporter;
} // namespace

void SetRawFrameRightReporter(std::function<void(const std::string&)> reporter) {
    hintReporter = std::move(reporter);
}

void ReportMissingRawFrameRight() {
    static bool reported = false;
    if (reported) return;
    reported = true;
    if (hintReporter) {
        hintReporter(RawFrameRightHint(RunningProgramPath()));
        return;
    }
    std::fprintf(stderr, "%s\n", RawFrameRightHint(RunningProgramPath()).c_str());
}

} // namespace kestrel
