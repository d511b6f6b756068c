// The station commands of kestrelctl. Each runs the exchanges of station/
// that the window's dialogs run and returns the exit code.
#pragma once

#include "cli/Outcome.h"
#include "cli/Scan.h"
#include "cli/StationBusy.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

struct CommonOptions {
    ProgramOptions program;
    std::string passwordFile;
    bool json = false;
    // --wait: how long a busy station is waited for.
    int waitSeconds = 30;
};

// Sets the program up as the window does at start (SetUpProgram) the first
// time a command needs stations; false when an --adapter names none.
bool StartProgram(const CommonOptions& options);

ExitCode RunScan(const CommonOptions& options);
ExitCode RunShow(const CommonOptions& options, const std::string& station);

// As typed: checked by the rules of the apply file.
struct SetOptions {
    std::optional<std::string> type; // infrastructure, ad-hoc, ap
    std::optional<std::string> essid;
    std::optional<std::string> channel;
};
ExitCode RunSet(const CommonOptions& options, const std::string& station, const SetOptions& set);

ExitCode RunAclList(const CommonOptions& options, const std::string& station);
ExitCode RunAclAdd(const CommonOptions& options, const std::string& station,
                   const std::vector<std::string>& addresses);
ExitCode RunAclDelete(const CommonOptions& options, const std::string& station,
                      const std::vector<std::string>& addresses);
ExitCode RunAclMode(const CommonOptions& options, const std::string& station,
                    const std::string& mode);

ExitCode RunPasswd(const CommonOptions& options, const std::string& station,
                   const std::string& newPasswordFile);

// One station: image check, session, transfer with progress, re-read.
ExitCode RunUpgrade(const CommonOptions& options, const std::string& station,
                    const std::string& image);
// Every station that answers (of the model, when given), one worker each.
ExitCode RunUpgradeAll(const CommonOptions& options, const std::string& model,
                       const std::string& image);

// The image check of upgrade alone: ExitBadImage with upgrade's message.
ExitCode CheckImageFile(const std::string& image);

// What the commands refuse before they search for a station, checked with no
// station searched and no link opened: an apply file, a firmware image, a new
// password (from newPasswordFile or KESTREL_NEW_PASSWORD). The exit status and
// message are those the command itself would give.
struct CheckOptions {
    std::string state;
    std::string image;
    bool newPassword = false;
    std::string newPasswordFile;
};
ExitCode RunCheck(const CheckOptions& check);

ExitCode RunApply(const CommonOptions& options, const std::string& file, bool check);

// The station address of the table's current station.
MacAddress CurrentStationAddress();
// The desired state of every station found, as apply takes it (JSON).
ExitCode RunExport(const CommonOptions& options);
// Opens a session with the password and closes it again: whether the
// password opens one, with no change made.
ExitCode RunSession(const CommonOptions& options, const std::string& station);

// metrics: one scan written as Prometheus text exposition (fleet/SiteMetrics.h).
struct MetricsOptions {
    std::string output = "/var/lib/prometheus/node-exporter/kestrel.prom"; // "-": stdout
    std::string desired;                                                   // an apply file, or none
    std::string state = "/var/lib/kestrel-metrics/metrics-state.json";     // "": remember nothing
    int rememberDays = 7; // a silent station is reported down this long, then forgotten
    std::string publish;  // metrics another run wrote: copied to output, no scan
};
ExitCode RunMetrics(const CommonOptions& options, const MetricsOptions& metrics);

// history: the changes recorded (of one station), a station's diff, or the
// stations as they were at a time (cli/HistoryCommand.cpp).
struct HistoryOptions {
    std::string station;            // an address, or "" for every station
    bool diff = false;              // --diff
    std::vector<std::string> range; // --diff FROM [TO]
    std::string at;                 // --at TIME
    bool desired = false;           // --desired: as apply takes it
    std::string output;             // --output FILE ("" or "-": standard output)
    std::string since, until;       // --since TIME, --until TIME: of the listing
    std::string kind;               // --kind written|outside|first-seen: of the listing
    std::string ref;                // --ref BRANCH: read this branch, not HEAD's
};
ExitCode RunHistory(const CommonOptions& options, HistoryOptions history);

} // namespace kestrel::cli
