// Changing a station's password: the old one is proved by opening a session
// with it, then "AT#pw<old>/<new>" sets the new one. The user is told the
// outcome through message boxes titled "Password" (the session's own
// messages are titled "Open Session").
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

enum class PasswordChange {
    Changed,       // the station answered "OK"
    NotSent,       // refused here: too long, beyond Latin-1 or with a line break
    SessionFailed, // the old password did not open a session
    NoResponse,    // the password command went unanswered
    Refused,       // the station answered without "OK"
};

// The longest password a session can be opened with.
inline constexpr size_t MaxSessionPassword = 10;

// Refuses, with a warning titled "Password", a new password that the
// window's password field could not take back: over MaxSessionPassword
// characters, a character beyond Latin-1, a carriage return or a line feed.
// A station given such a password could no longer be opened from the window.
bool NewPasswordIsTypable(std::u32string_view typed);

// Opens a session with oldPassword (SessionPassword is borrowed for it and
// always restored), then sends the password command to the current station.
PasswordChange ChangeStationPassword(const std::string& oldPassword,
                                     const std::string& newPassword);

} // namespace kestrel
