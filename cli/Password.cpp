/*
 * Reads a password for kestrelctl from a file, an environment variable or a no-echo prompt on the
 * controlling terminal, in that order, and turns it into the Latin-1 bytes the station gets.
 * ReadTyped picks the source and, when confirm is set, prompts twice and compares the answers.
 * ReadPassword and ReadNewPassword both go through ReadTyped and differ only in what they do with
 * the typed UTF-8. A new password must decode as UTF-8 and pass NewPasswordIsTypable, while an
 * existing one falls back to its bytes as typed when it has no Latin-1 form.
 */
#include "cli/Password.h"

#include "cli/Outcome.h"
#include "station/Latin1Utf8.h"
#include "station/PasswordChange.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kestrel::cli {

namespace {

// A password file others may read gives the station away to them; it is
// still used, since refusing would break scripts that worked until now.
void WarnWhenOthersMayRead(const std::string& path) {
    struct stat status {};
    // A stat that fails stays silent; the file, already opened, is still read.
    if (::stat(path.c_str(), &status) != 0) return;
    // Only the group and other read bits count: mode 0640 warns, while 0600 or 0620 do not.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    std::fprintf(stderr,
                 "kestrelctl: warning: the password file %s is readable by group or others; "
                 "make it private with: chmod go-rwx %s\n",
                 path.c_str(), path.c_str());
}

std::optional<std::string> FromFile(const std::string& path, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        why = "cannot read the password file " + path;
        return std::nullopt;
    }
    WarnWhenOthersMayRead(path);
    std::string line;
    // Only the first line is used; an empty file gives an empty password, not an error.
    std::getline(in, line);
    // A file saved with CRLF line ends gives "secret", not "secret\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> Prompt(const std::string& text, std::string& why) {
    // The terminal is opened directly, so the prompt works even when standard input or output is
    // redirected; O_CLOEXEC keeps the descriptor out of any program this process executes.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        why = "no password: give --password-file or KESTREL_PASSWORD (no terminal to ask on)";
        return std::nullopt;
    }
    termios saved{};
    // When tcgetattr fails, echo is left as it is and no restore is attempted.
    const bool isTerminal = tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the final newline, so later output starts on a fresh line though no
        // typed character was shown.
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] const ssize_t shown = ::write(tty, text.data(), text.size());
    std::string line;
    char c = 0;
    // End of input or a read error also ends the line, returning what was read so far, possibly
    // nothing.
    while (::read(tty, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    if (isTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> ReadTyped(const PasswordSource& source, std::string& why) {
    if (!source.file.empty()) return FromFile(source.file, why);
    // A variable that is set but empty still counts and gives an empty password.
    if (const char* value = std::getenv(source.variable.c_str())) return std::string(value);
    auto first = Prompt(source.prompt, why);
    if (!first || !source.confirm) return first;
    // A failure of the second prompt returns its nullopt with its own reason in why.
    auto again = Prompt("Again: ", why);
    if (!again) return again;
    if (*again != *first) {
        why = "the two passwords typed differ";
        return std::nullopt;
    }
    return first;
}

} // namespace

std::optional<std::string> ReadPassword(const PasswordSource& source, std::string& why) {
    auto typed = ReadTyped(source, why);
    if (!typed) return typed;
    // A station whose password was once set in raw UTF-8 still opens.
    return Latin1FromUtf8(*typed).value_or(*typed);
}

std::optional<std::string> ReadNewPassword(const PasswordSource& source, std::string& why) {
    const auto typed = ReadTyped(source, why);
    if (!typed) return typed;
    const auto characters = DecodeUtf8(*typed);
    if (!characters) {
        why = "the new password is not UTF-8 text; nothing was sent";
        return std::nullopt;
    }
    if (!NewPasswordIsTypable(*characters)) {
        // An empty why marks a refusal that was already shown as a message.
        why.clear();
        return std::nullopt;
    }
    return Latin1FromUtf8(*typed);
}

} // namespace kestrel::cli
