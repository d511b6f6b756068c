/*
 * Tests three things: the hint that tells a user how to give the program cap_net_raw, the hint for
 * joining the kestrel group, and where the raw frame helper is looked for relative to the
 * program's own path. The setcap hint is checked by running its command through sh, with setcap
 * replaced by a shell function that prints each argument in brackets. Paths with spaces, quotes, $
 * and * are therefore judged as a shell would split them.
 */
#include "platform/RawFrameRight.h"
#include "platform/RawFrameHelperPath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// What a shell hands to setcap when the user pastes the hint's command.
std::string ArgumentsSetcapWouldGet(const std::string& hint) {
    // Everything after the first "with: " is taken as the command, through to the end of the hint.
    const std::string marker = "with: ";
    const size_t at = hint.find(marker);
    if (at == std::string::npos) return "(no command in the hint)";
    const std::string script =
        "setcap() { printf '[%s]' \"$@\"; }; " + hint.substr(at + marker.size());
    // The script goes to sh -c inside single quotes, and each ' inside it becomes '\'' (close,
    // escaped quote, reopen). This keeps the outer shell from changing the script; for example,
    // it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : script)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* shell = ::popen(("sh -c " + quoted).c_str(), "r");
    if (!shell) return "(no shell)";
    std::string output;
    char buffer[256];
    // The loop stops when fread returns 0, at the end of the shell's output or on a read error.
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, shell))
        output.append(buffer, got);
    ::pclose(shell);
    return output;
}

} // namespace

TEST(RawFrameRightHint, names_the_capability_in_one_line) {
    const std::string hint = kestrel::RawFrameRightHint("/usr/bin/kestrel");
    EXPECT_NE(hint.find("cap_net_raw"), std::string::npos) << hint;
    EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
}

TEST(RawFrameRightHint, its_setcap_command_pasted_into_a_shell_names_the_program_path) {
    // Each of these paths must reach setcap as exactly one literal argument: a space, a single
    // quote, $HOME and a * must not be split, expanded or globbed.
    for (const std::string path :
         {"/usr/bin/kestrel", "/home/me/my build/kestrel", "/tmp/it's/kestrel", "/opt/$HOME/k*"}) {
        EXPECT_EQ(ArgumentsSetcapWouldGet(kestrel::RawFrameRightHint(path)),
                  "[cap_net_raw+ep][" + path + "]")
            << path;
    }
}

TEST(StationGroupHint, names_the_adduser_command_and_the_new_login_in_one_line) {
    const std::string hint = kestrel::StationGroupHint("me");
    EXPECT_NE(hint.find("adduser me kestrel, then log in again"), std::string::npos) << hint;
    EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
}

TEST(RawFrameHelperPath, an_installed_program_finds_the_helper_under_its_own_prefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/kestrel", "/usr/libexec/kestrel/kestrel-rawframes"},
        {"/tmp/unpacked/usr/bin/kestrelctl", "/tmp/unpacked/usr/libexec/kestrel/kestrel-rawframes"},
        {"/bin/kestrel", "/libexec/kestrel/kestrel-rawframes"},
        // No path, or a relative one: never a helper the current folder chooses.
        {"", "/usr/libexec/kestrel/kestrel-rawframes"},
        {"bin/kestrel", "/usr/libexec/kestrel/kestrel-rawframes"},
    };
    for (const auto& [program, helper] : cases)
        EXPECT_EQ(kestrel::RawFrameHelperPathFor(program), helper) << program;
}

// X_OK requires the helper found for this test binary to exist and be executable by the user
// running the test.
TEST(RawFrameHelperPath, a_program_of_the_build_folder_uses_that_build_folders_helper) {
    const std::string helper = kestrel::RawFrameHelperPath();
    EXPECT_NE(helper.find("/libexec/kestrel/kestrel-rawframes"), std::string::npos) << helper;
    EXPECT_EQ(::access(helper.c_str(), X_OK), 0) << helper;
}
