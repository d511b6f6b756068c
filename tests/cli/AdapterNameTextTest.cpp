// What kestrelctl says of an adapter whose list may lack stations: the
// adapter's name is the kernel's, which takes control bytes and bytes that
// are no UTF-8, and reaches the terminal as visible escapes.
#include "cli/Scan.h"
#include "station/SharedState.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace kestrel::cli {
namespace {

// What fn wrote to standard error.
template <typename Fn> std::string StandardErrorOf(Fn fn) {
    std::fflush(stderr);
    FILE* captured = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(captured), 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    std::rewind(captured);
    for (int c; (c = std::fgetc(captured)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(captured);
    return text;
}

TEST(AdapterNameText, an_incomplete_list_names_its_adapter_in_visible_escapes) {
    AdapterList = {"ky\x01\x1b[1m\xff", "k\xc3\xa9"};
    std::vector<AdapterOutcome> outcomes(2);
    outcomes[0].answersLost = 3;
    outcomes[1].stationLimitReached = true;
    ExitCode failure = ExitOk;
    const std::string told = StandardErrorOf([&] { failure = TellIncompleteLists(outcomes); });
    EXPECT_EQ(failure, ExitSomeFailed);
    EXPECT_EQ(told, "kestrelctl: ky\\x01\\x1B[1m\\xFF: 3 answers to discovery were lost for want "
                    "of room, even when asked again; stations may be missing from the list\n"
                    "kestrelctl: k\xc3\xa9: 4096 stations answered, the most one adapter lists; "
                    "any others are not listed\n");
    AdapterList.clear();
}

} // namespace
} // namespace kestrel::cli
