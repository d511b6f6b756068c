// check: the refusals of apply, upgrade and passwd that need no station, run
// without touching any link, so that a dry run can promise only what the
// real run would do.
#include "cli/Commands.h"
#include "cli/Password.h"
#include "cli/PrintedText.h"
#include "fleet/DesiredState.h"
#include "fleet/FirmwareVersion.h"

#include <cstdio>

namespace kestrel::cli {

using namespace fleet;

ExitCode RunCheck(const CheckOptions& check) {
    std::string why;
    if (!check.state.empty()) {
        std::vector<Desired> stations;
        FirmwareImages images;
        if (!ReadDesiredFile(check.state, stations, why, &images)) {
            std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
            return ExitUsage;
        }
        // Every image the file names is checked as apply checks it.
        for (const FirmwareImage& image : images) {
            const ExitCode checked = CheckImageFile(image.image);
            if (checked != ExitOk) {
                std::fprintf(stderr, "kestrelctl: %s: firmware: %s: %s\n",
                             TerminalText(check.state).c_str(), image.version.c_str(),
                             TerminalText(image.image).c_str());
                return checked;
            }
        }
    }
    if (!check.expect.empty() && !IsVersionText(check.expect)) {
        std::fprintf(stderr, "kestrelctl: --expect: %s\n",
                     TerminalText(VersionRefusal(check.expect)).c_str());
        return ExitUsage;
    }
    if (!check.image.empty()) {
        const ExitCode image = CheckImageFile(check.image);
        if (image != ExitOk) return image;
    }
    if (check.newPassword || !check.newPasswordFile.empty()) {
        const auto typed = ReadNewPassword(
            {check.newPasswordFile, "KESTREL_NEW_PASSWORD", "New password: ", true}, why);
        if (!typed) {
            if (!why.empty()) std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
            return ExitUsage;
        }
    }
    return ExitOk;
}

} // namespace kestrel::cli
