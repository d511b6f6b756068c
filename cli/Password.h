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
// A file that group or others may read is used, with a warning on stderr.
// What was typed in UTF-8 reaches the station as the window sends it, in
// Latin-1; a text that has no Latin-1 form is kept as given. Empty, with the
// reason in why, when none gives one.
std::optional<std::string> ReadPassword(const PasswordSource& source, std::string& why);

// A new password as ReadPassword finds it, refused (empty, why says so or is
// empty when the refusal was shown as a message) when the window could not
// type it: not UTF-8, over 10 characters, beyond Latin-1, CR or LF.
std::optional<std::string> ReadNewPassword(const PasswordSource& source, std::string& why);

} // namespace kestrel::cli
