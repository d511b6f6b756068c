// Where kestrelctl takes passwords from: a file, an environment variable, or
// a prompt on the terminal without echo; never from an argument, which every
// user could read in the process list.
#pragma once

#include <optional>
#include <string>

namespace kestrel::cli {

struct PasswordSource {
    std::string file;     // --password-file (empty: none)
    std::string variable; // KESTREL_PASSWORD
    std::string prompt;   // "Password: "
    bool confirm = false; // ask twice at the prompt
};

// The password from the first source that has one: the file's first line
// (without its line end), the variable, the prompt (on /dev/tty, echo off).
// Empty, with the reason in why, when none gives one.
std::optional<std::string> ReadPassword(const PasswordSource& source, std::string& why);

} // namespace kestrel::cli
