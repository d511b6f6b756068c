// kestrelctl: every station operation of the window from the command line.
#include "cli/Capture.h"
#include "cli/Commands.h"
#include "cli/Outcome.h"
#include "cli/PrintedText.h"
#include "cli/StationJobs.h"
#include "link/PacketChannel.h"
#include "platform/Wait.h"
#include "station/ScanEngine.h"
#include "station/StationLocking.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <optional>

using namespace kestrel::cli;

namespace {

// One instance is bound to the top level and one to each command, and Run merges them after
// parsing. wait and history are optional so that an unset one can be told from a given one. For
// history, an explicit "" means keep no history.
struct GlobalOptions {
    std::vector<std::string> adapters;
    bool noSerial = false;
    std::string passwordFile;
    std::string capture;
    bool captureSecrets = false;
    bool json = false;
    std::optional<int> wait;
    std::optional<std::string> history;
};

// Each call binds a fresh GlobalOptions, so the same option name can be parsed at every command
// level without two levels sharing storage.
void AddGlobalOptions(CLI::App& app, GlobalOptions& into) {
    app.add_option("--adapter", into.adapters,
                   "Search only this adapter (may be given several times)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    app.add_flag("--no-serial", into.noSerial, "Leave the serial port alone");
    app.add_option("--password-file", into.passwordFile,
                   "Read the station password from the first line of FILE (else "
                   "KESTREL_PASSWORD, else a prompt without echo)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--capture", into.capture,
                   "Write every frame and the serial bytes to FILE (pcapng, for Wireshark); "
                   "the passwords of the session and password commands are written as "
                   "\"********\"")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--capture-secrets", into.captureSecrets,
                 "Keep the passwords in the --capture file as they were sent");
    app.add_flag("--json", into.json, "Print the result as JSON");
    app.add_option("--wait", into.wait,
                   "Wait up to SECONDS for a station that another program talks to (default "
                   "30), then end with status 10")
        ->type_name("SECONDS")
        ->check(CLI::Range(0, 86400));
    app.add_option("--history", into.history,
                   "Record every station read or written in the git repository DIR (made on "
                   "first use); \"\" keeps none (default: KESTREL_HISTORY)")
        ->type_name("DIR")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Printed as the help footer. These codes are the ExitCode values the commands return.
const char* const ExitCodesText = R"(Exit status:
  0  success
  1  another failure (an adapter that does not open, an unexpected error)
  2  bad arguments or input refused before anything was sent
  3  no such station
  4  the station did not answer
  5  wrong password, or none given
  6  refused by the station
  7  bad firmware image
  8  no right to raw frames (root and the group kestrel only: adduser USER kestrel)
  9  a command over several stations: at least one of them failed
 10  station busy: another program held it for longer than --wait
 11  written, but the station does not hold every field asked after its restart
     (apply: every station that failed is such a one)
 12  written, not verified: the station did not answer the read back
     (apply: every station that failed is such a one))";

// Written only by the signal handler and read once at the end of Run to re-raise the signal.
// volatile sig_atomic_t makes that access from a handler well defined.
volatile std::sig_atomic_t interruptedBy = 0;

// Keeps the signal number and asks the program to quit, so the running command can wind down and
// still close its capture.
void QuitOnSignal(int signal) {
    interruptedBy = signal;
    kestrel::RequestQuit();
}

// Whatever went wrong unforeseen ends the run with one line and status 1,
// never with an abort and its core.
[[noreturn]] void EndOnUnexpectedError(const char* what) {
    // The exception text passes through TerminalText before it is printed.
    const std::string line =
        "kestrelctl: unexpected error" + (what ? ": " + TerminalText(what) : std::string());
    std::fprintf(stderr, "%s\n", line.c_str());
    // std::_Exit runs no destructors or atexit handlers and flushes no streams, so standard output
    // is flushed by hand to keep what was already printed.
    std::fflush(stdout);
    std::_Exit(ExitFailure);
}

// Installed as the terminate handler. Rethrowing the current exception recovers its message when
// it derives from std::exception. A foreign exception, or a terminate with no exception at all,
// gets the bare line.
[[noreturn]] void EndOnTermination() {
    try {
        if (const std::exception_ptr current = std::current_exception())
            std::rethrow_exception(current);
    } catch (const std::exception& error) {
        EndOnUnexpectedError(error.what());
    } catch (...) {
    }
    EndOnUnexpectedError(nullptr);
}

int Run(int argc, char** argv);

} // namespace

int main(int argc, char** argv) {
    // Covers the ways std::terminate is reached without passing through the catch blocks below,
    // such as an exception escaping a thread or a noexcept function.
    std::set_terminate(EndOnTermination);
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        EndOnUnexpectedError(error.what());
    } catch (...) {
        EndOnUnexpectedError(nullptr);
    }
}

namespace {

int Run(int argc, char** argv) {
    // A process started as a scan worker runs that job and returns its status before any command
    // line is parsed.
    if (const auto worker = kestrel::RunScanWorkerIfAsked(argc, argv, KestrelctlWorkerSetup()))
        return *worker;
    CLI::App app{"kestrelctl: find, inspect and configure Kestrel wireless LAN stations"};
    app.footer(ExitCodesText);
    // Exactly one command must be given.
    app.require_subcommand(1);

    // The global options are taken before the command and after it alike,
    // and each command's --help lists them.
    std::list<GlobalOptions> given;
    AddGlobalOptions(app, given.emplace_back());

    auto* scan =
        app.add_subcommand("scan", "List every station: the serial station, then each adapter's");

    // One variable serves every command's STATION, which is safe because only one command is
    // parsed per run.
    std::string station;
    auto* show =
        app.add_subcommand("show", "Firmware information, configuration and access status");
    show->add_option("STATION", station, "Address, serial, or @N (row N of a scan)")->required();

    SetOptions setOptions;
    auto* set =
        app.add_subcommand("set", "Change network type, ESSID and channel; store and restart");
    set->add_option("STATION", station, "Address, serial, or @N")->required();
    set->add_option("--type", setOptions.type, "infrastructure, ad-hoc or ap")
        ->check(CLI::IsMember({"infrastructure", "ad-hoc", "ap"}));
    set->add_option("--essid", setOptions.essid,
                    "ESSID (up to 19 Latin-1 characters, no double quote)")
        ->type_name("E");
    set->add_option("--channel", setOptions.channel,
                    "Channel: a whole number from 1 to 14 that the station's domain allows")
        ->type_name("C");

    auto* acl = app.add_subcommand("acl", "Read or change the access-control list");
    acl->add_option("STATION", station, "Address, serial, or @N")->required();
    // acl needs exactly one of list, add, del or mode, which is why exactly one of the four
    // branches in the dispatch below runs.
    acl->require_subcommand(1);
    auto* aclList = acl->add_subcommand("list", "Print the mode and the listed addresses");
    std::vector<std::string> addAddresses, delAddresses;
    auto* aclAdd = acl->add_subcommand("add", "Add addresses, store, restart");
    aclAdd->add_option("ADDR", addAddresses, "Station addresses")->required();
    auto* aclDel = acl->add_subcommand("del", "Delete addresses, store, restart");
    aclDel->add_option("ADDR", delAddresses, "Station addresses")->required();
    std::string mode;
    auto* aclMode = acl->add_subcommand("mode", "Set the mode, store, restart");
    aclMode->add_option("MODE", mode, "include or exclude")
        ->required()
        ->check(CLI::IsMember({"include", "exclude"}));

    std::string newPasswordFile;
    auto* passwd = app.add_subcommand("passwd", "Change the station password");
    passwd->add_option("STATION", station, "Address, serial, or @N")->required();
    passwd
        ->add_option("--new-password-file", newPasswordFile,
                     "Read the new password from FILE (else KESTREL_NEW_PASSWORD, else a "
                     "prompt); at most 10 Latin-1 characters, as the window's field takes")
        ->type_name("FILE");

    std::vector<std::string> upgradeArguments;
    bool upgradeAll = false;
    UpgradeAllOptions upgradeAllOptions;
    // A reference, so --model writes straight into the options handed to RunUpgradeAll.
    std::string& model = upgradeAllOptions.model;
    auto* upgrade = app.add_subcommand(
        "upgrade", "Check an image and serve it to a station, or with --all to every station");
    upgrade->add_flag("--all", upgradeAll, "Every station that answers, in parallel");
    upgrade->add_option("--model", model, "With --all: only stations of this model")
        ->type_name("M");
    upgrade
        ->add_option("--expect", upgradeAllOptions.expect,
                     "The version the image brings, as show prints it (2.3.1; 2.3 is 2.3.0): the "
                     "upgrade is done only when the station reports it after its restart (else "
                     "status 11, or 12 when it does not answer); with --all, a station that "
                     "reports it already is left alone")
        ->type_name("VERSION");
    upgrade
        ->add_option("--max-parallel", upgradeAllOptions.maxParallel,
                     "With --all: at most N transfers at once (default: as many as a scan reads)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    upgrade
        ->add_option("--max-failures", upgradeAllOptions.maxFailures,
                     "With --all: start no further transfer once N have failed; those left are "
                     "named (default: no limit)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    // One or two words are accepted here, and which count is right depends on --all, checked at
    // dispatch.
    upgrade->add_option("ARGS", upgradeArguments, "STATION IMAGE, or with --all: IMAGE")
        ->required()
        ->expected(1, 2);

    std::string applyFile;
    ApplyOptions applyOptions;
    auto* apply = app.add_subcommand("apply", "Bring many stations to a desired state (JSON)");
    apply->add_option("FILE", applyFile, "Desired state, keyed by station address")->required();
    apply->add_flag("--check", applyOptions.check, "Only report what would change");
    apply
        ->add_option("--max-parallel", applyOptions.maxParallel,
                     "Upgrade the firmware of at most N stations at once (default 4), never "
                     "every station found at once")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    // The range starts at 0 here because 0 means no limit, unlike upgrade's --max-failures, which
    // starts at 1.
    apply
        ->add_option("--max-failures", applyOptions.maxFailures,
                     "Start no further firmware upgrade once N have failed (default 1); 0: no "
                     "limit")
        ->type_name("N")
        ->check(CLI::Range(0, 4096));

    auto* exportCommand = app.add_subcommand(
        "export", "Print the desired state of every station read whole, as apply takes it (JSON; "
                  "no password); the others are named on standard error");

    auto* session = app.add_subcommand(
        "session", "Check the password: open a session and close it again, changing nothing");
    session->add_option("STATION", station, "Address, serial, or @N")->required();

    MetricsOptions metricsOptions;
    auto* metrics = app.add_subcommand(
        "metrics", "Scan every station and write the result as Prometheus metrics, for "
                   "node_exporter's textfile folder (written whole, through a rename)");
    metrics
        ->add_option("--output", metricsOptions.output,
                     "The file to write; - for standard output (default "
                     "/var/lib/prometheus/node-exporter/kestrel.prom)")
        ->type_name("FILE");
    metrics
        ->add_option("--desired", metricsOptions.desired,
                     "A desired state as apply takes it: report each station's drift from it")
        ->type_name("FILE");
    metrics
        ->add_option("--state", metricsOptions.state,
                     "Where the stations seen are remembered, so that one silent now is "
                     "reported down; \"\" remembers nothing (default "
                     "/var/lib/kestrel-metrics/metrics-state.json)")
        ->type_name("FILE");
    metrics
        ->add_option("--remember-days", metricsOptions.rememberDays,
                     "Report a silent station down for this many days, then forget it "
                     "(default 7)")
        ->type_name("DAYS")
        ->check(CLI::Range(0, 3650));
    metrics
        ->add_option("--publish", metricsOptions.publish,
                     "Scan nothing: copy the metrics FILE (written by a run of another user, "
                     "e.g. the service's) to --output, keeping its time; FILE is read only if "
                     "it is a plain file, reached through no symbolic link, of at most 64 MiB")
        ->type_name("FILE");

    HistoryOptions historyOptions;
    auto* historyCommand = app.add_subcommand(
        "history", "List the changes the history holds (newest first), the diff between two "
                   "times of every station changed or of one, or the stations as they were at "
                   "a time");
    historyCommand->add_option("STATION", historyOptions.station, "Only this station's changes");
    historyCommand
        ->add_option("--diff", historyOptions.range,
                     "The files as a unified diff from FROM to TO (each a TIME as for --at; TO "
                     "by default now; a FROM before the first commit diffs from nothing): "
                     "of every station changed between them, as git diff FROM TO shows, or of "
                     "STATION; with --json, a list of rows, each with its station. STATION "
                     "alone: its last change")
        ->type_name("[FROM [TO]]")
        ->expected(0, 2);
    historyCommand
        ->add_option("--at", historyOptions.at,
                     "The stations as they were at TIME: ISO 8601 (2026-12-13, "
                     "2026-12-13T18:00, 2026-12-13T18:00:00Z; without a zone, local time; "
                     "an impossible date or time is refused), @SECONDS or ten digits of "
                     "seconds since the epoch, or a commit: its id of at least 7 hex digits "
                     "(as listed) or a revision such as HEAD~2")
        ->type_name("TIME");
    historyCommand
        ->add_option("--since", historyOptions.since,
                     "List only the changes at or after TIME (or that commit's time)")
        ->type_name("TIME");
    historyCommand
        ->add_option("--until", historyOptions.until,
                     "List only the changes at or before TIME (or that commit's time)")
        ->type_name("TIME");
    historyCommand->add_option("--kind", historyOptions.kind, "List only the changes of this kind")
        ->check(CLI::IsMember({"written", "outside", "first-seen", "not-held"}))
        ->type_name("KIND");
    historyCommand
        ->add_option("--ref", historyOptions.ref,
                     "Read this branch (a site's, in a central repository; or a remote's, "
                     "origin/site-a) instead of the one HEAD names")
        ->type_name("BRANCH");
    historyCommand->add_flag("--desired", historyOptions.desired,
                             "With --at: a desired-state file, as apply and check --state take "
                             "it");
    historyCommand
        ->add_option("--output", historyOptions.output,
                     "With --at: write to FILE (written whole, through a rename)")
        ->type_name("FILE");
    historyCommand->add_flag("--trust-owner", historyOptions.trustOwner,
                             "With --at and --desired: take the states of a history another "
                             "user owns (the site's, kestrel-metrics'), whose commits are that "
                             "user's word");

    CheckOptions checkOptions;
    auto* checkCommand = app.add_subcommand(
        "check", "Check an apply file, an image or a new password as apply, upgrade and passwd "
                 "do, without searching for any station");
    checkCommand->add_option("--state", checkOptions.state, "An apply file")->type_name("FILE");
    checkCommand->add_option("--image", checkOptions.image, "A firmware image")->type_name("FILE");
    checkCommand
        ->add_option("--expect", checkOptions.expect, "A firmware version, as upgrade takes it")
        ->type_name("VERSION");
    checkCommand->add_flag("--new-password", checkOptions.newPassword,
                           "The new password of KESTREL_NEW_PASSWORD (else a prompt)");
    checkCommand
        ->add_option("--new-password-file", checkOptions.newPasswordFile,
                     "The new password in the first line of FILE")
        ->type_name("FILE");

    // An empty filter returns every command, so each one, and each acl subcommand below, gets its
    // own copy of the global options.
    for (CLI::App* command : app.get_subcommands({}))
        AddGlobalOptions(*command, given.emplace_back());
    for (CLI::App* command : acl->get_subcommands({}))
        AddGlobalOptions(*command, given.emplace_back());

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help or the parse error and returns its code. Only --help-like exits
        // return 0 and end with ExitOk, and every real parse error ends with ExitUsage before
        // anything is sent.
        const int code = app.exit(error);
        return code == 0 ? ExitOk : ExitUsage;
    }

    // A worker's end is read by the parent; a broken pipe must not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    // Interrupted, the command ends its exchanges at their next wait and
    // still writes its capture.
    struct sigaction quit {};
    // Only sa_handler is set, so the other fields of the value-initialized sigaction, sa_flags and
    // sa_mask, stay zero.
    quit.sa_handler = QuitOnSignal;
    ::sigaction(SIGINT, &quit, nullptr);
    ::sigaction(SIGTERM, &quit, nullptr);
    CommonOptions options;
    std::string capture;
    bool noSerial = false;
    bool captureSecrets = false;
    std::optional<std::string> history;
    // The parts are merged in list order: the top level first, then the commands. Flags are ORed
    // and adapters are appended in order. For the single-valued options, a later part overrides an
    // earlier one, so a value given after the command beats one given before it.
    for (const GlobalOptions& part : given) {
        captureSecrets = captureSecrets || part.captureSecrets;
        options.program.adapters.insert(options.program.adapters.end(), part.adapters.begin(),
                                        part.adapters.end());
        noSerial = noSerial || part.noSerial;
        options.json = options.json || part.json;
        if (!part.passwordFile.empty()) options.passwordFile = part.passwordFile;
        if (!part.capture.empty()) capture = part.capture;
        if (part.wait) options.waitSeconds = *part.wait;
        if (part.history) history = part.history;
    }
    // The history is found through the environment by this process and its
    // workers alike: the option wins, and an empty value keeps none.
    if (history) {
        if (history->empty())
            ::unsetenv("KESTREL_HISTORY");
        else
            ::setenv("KESTREL_HISTORY", history->c_str(), 1);
    } else if (const char* kept = std::getenv("KESTREL_HISTORY"); kept && !*kept) {
        ::unsetenv("KESTREL_HISTORY");
    }
    Messages();
    options.program.serial = !noSerial;
    // The capture is opened before any command runs. If it cannot be started, the run ends with
    // status 1 before a frame is sent.
    if (!capture.empty()) {
        std::string error;
        if (!StartCapture(capture, captureSecrets, error)) {
            std::fprintf(stderr, "kestrelctl: %s\n", error.c_str());
            return ExitFailure;
        }
        // Workers get the capture's part folder and the secrets choice.
        kestrel::SetScanWorkerCapture(CapturePartFolder());
        SetJobCaptureSecrets(captureSecrets);
    }
    SetJobWaitSeconds(options.waitSeconds);
    // The scan's reads keep to --wait as well: a busy station is listed unread.
    kestrel::StationLockWaitMs = options.waitSeconds * 1000;
    // The program is set up (and the serial port probed) by each command once
    // its input has been checked: refused input sends nothing at all.

    ExitCode code = ExitOk;
    // Exactly one branch matches, because the parse required one command.
    if (*scan) {
        code = RunScan(options);
    } else if (*show) {
        code = RunShow(options, station);
    } else if (*set) {
        code = RunSet(options, station, setOptions);
    } else if (*acl) {
        if (*aclList) code = RunAclList(options, station);
        if (*aclAdd) code = RunAclAdd(options, station, addAddresses);
        if (*aclDel) code = RunAclDelete(options, station, delAddresses);
        if (*aclMode) code = RunAclMode(options, station, mode);
    } else if (*passwd) {
        code = RunPasswd(options, station, newPasswordFile);
    } else if (*upgrade) {
        // --model, --max-parallel and --max-failures belong to --all only. For example, "upgrade S
        // IMG --model X" falls to the usage line and status 2. --expect is accepted in both forms.
        const bool allOnly = !model.empty() || upgradeAllOptions.maxParallel > 0 ||
                             upgradeAllOptions.maxFailures > 0;
        if (upgradeAll && upgradeArguments.size() == 1)
            code = RunUpgradeAll(options, upgradeAllOptions, upgradeArguments[0]);
        else if (!upgradeAll && upgradeArguments.size() == 2 && !allOnly)
            code = RunUpgrade(options, upgradeArguments[0], upgradeArguments[1],
                              upgradeAllOptions.expect);
        else {
            std::fputs("kestrelctl: upgrade STATION IMAGE [--expect VERSION], or upgrade --all "
                       "[--model M] [--expect VERSION] [--max-parallel N] [--max-failures N] "
                       "IMAGE\n",
                       stderr);
            code = ExitUsage;
        }
    } else if (*apply) {
        code = RunApply(options, applyFile, applyOptions);
    } else if (*exportCommand) {
        code = RunExport(options);
    } else if (*session) {
        code = RunSession(options, station);
    } else if (*metrics) {
        code = RunMetrics(options, metricsOptions);
    } else if (*checkCommand) {
        code = RunCheck(checkOptions);
    } else if (*historyCommand) {
        // --diff is detected by its count rather than by its values, since it may be given with
        // none.
        historyOptions.diff = historyCommand->get_option("--diff")->count() > 0;
        // --diff given alone leaves an empty value.
        std::erase(historyOptions.range, std::string());
        code = RunHistory(options, historyOptions);
    }
    kestrel::ClosePacketChannel();
    // A capture that cannot be written turns a success into status 1 but keeps any earlier
    // failure's code.
    if (!FinishCapture()) {
        std::fprintf(stderr, "kestrelctl: cannot write the capture %s\n", capture.c_str());
        if (code == ExitOk) code = ExitFailure;
    }
    // The default action is restored before raising, so the process ends by that signal and not by
    // the handler again. Returning the code is reached only if raising does not end it.
    if (const int signal = interruptedBy) {
        // Ended by the signal, as the caller expects.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    return code;
}

} // namespace
