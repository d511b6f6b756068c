// upgrade: the image check and the station-driven transfer, for one station
// or, one worker process per station, for every station of a scan.
#include "cli/Capture.h"
#include "cli/Commands.h"
#include "cli/ExportEntry.h"
#include "cli/HistoryRecord.h"
#include "cli/Password.h"
#include "cli/PrintedText.h"
#include "cli/ProgressShare.h"
#include "cli/StationBusy.h"
#include "cli/StationJobs.h"
#include "cli/Verify.h"
#include "fleet/FirmwareVersion.h"
#include "link/PacketChannel.h"
#include "platform/Progress.h"
#include "platform/Wait.h"
#include "station/EveryStationScan.h"
#include "station/FirmwareImage.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationLink.h"
#include "station/StationTable.h"
#include "station/UpgradeTransfer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

namespace kestrel::cli {

namespace {

constexpr const char* UpgradeTitle = "Upgrade";
// The upgrade dialog's timer: one tick a second.
constexpr int TickMs = 1000;

double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Kib(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    return text;
}

std::string Clock(double seconds) {
    const int whole = static_cast<int>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", whole / 60, whole % 60);
    return text;
}

// The transfer's progress in bytes: the position of the block being sent.
class ByteProgress : public ProgressSink {
  public:
    explicit ByteProgress(int64_t size) : size_(size) {}
    void SetMaximum(int16_t) override {}
    void SetPosition(int16_t position) override {
        const int64_t bytes = std::min<int64_t>(int64_t{position} << ProgressShift, size_);
        // The end acknowledgement resets the bar; the bytes keep their last count.
        if (bytes > bytes_ || position > 0) bytes_ = std::max(bytes, bytes_);
        Show();
    }
    void Finish() {
        bytes_ = size_;
        Show();
    }
    virtual void Show() = 0;

  protected:
    int64_t size_;
    int64_t bytes_ = 0;
    double start_ = Seconds();
    int Percent() const { return ProgressParts(bytes_, size_, 100); }
};

// On a terminal: a bar with percentage, bytes, rate and time left.
class TerminalProgress : public ByteProgress {
  public:
    using ByteProgress::ByteProgress;
    void Show() override {
        const double elapsed = std::max(Seconds() - start_, 0.001);
        const double rate = static_cast<double>(bytes_) / elapsed;
        const std::string left =
            rate > 0 ? Clock(static_cast<double>(size_ - bytes_) / rate) : std::string("-:--");
        constexpr int Width = 30;
        const int filled = Percent() * Width / 100;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(Width, ' ');
        std::fprintf(stderr, "\r[%s] %3d%%  %s / %s  %s/s  %s left ", bar.c_str(), Percent(),
                     Kib(bytes_).c_str(), Kib(size_).c_str(),
                     Kib(static_cast<int64_t>(rate)).c_str(), left.c_str());
        std::fflush(stderr);
    }
    ~TerminalProgress() override { std::fputc('\n', stderr); }
};

// Elsewhere: one line per 10 %, on stdout, or on stderr when stdout holds JSON.
class LineProgress : public ByteProgress {
  public:
    LineProgress(int64_t size, std::FILE* to) : ByteProgress(size), to_(to) {}
    void Show() override {
        const int tenth = Percent() / 10;
        if (tenth <= shown_) return;
        shown_ = tenth;
        std::fprintf(to_, "%3d%%  %lld / %lld bytes\n", tenth * 10, static_cast<long long>(bytes_),
                     static_cast<long long>(size_));
        std::fflush(to_);
    }

  private:
    std::FILE* to_;
    int shown_ = 0;
};

std::FILE* ProgressStream(const CommonOptions& options) {
    return options.json ? stderr : stdout;
}

// A worker's progress goes to its parent as lines.
class ParentProgress : public ByteProgress {
  public:
    using ByteProgress::ByteProgress;
    void Show() override {
        if (Percent() == sent_) return;
        sent_ = Percent();
        SayToParent(ProgressLine(bytes_, size_));
    }

  private:
    int sent_ = -1;
};

// Opens and checks the image as the dialog's "Go" does: "Open ERROR" for a
// file that is not a readable regular file, "Bad CRC16" for a wrong check.
std::FILE* OpenCheckedImage(const std::string& path) {
    std::FILE* file = OpenFirmwareImageFile(path);
    if (!file) {
        ShowMessage("Open ERROR", UpgradeTitle, MessageIcon::Error);
        return nullptr;
    }
    if (!CheckFirmwareImage(file)) {
        ShowMessage("Bad CRC16", UpgradeTitle, MessageIcon::Error);
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// The information dialog's "Upgrade" with the upgrade dialog's transfer:
// session (none for version 0.0), transfer to its end, the station read
// again, the session closed. The link is open and the station read.
ExitCode UpgradeCurrentStation(std::FILE* file, ProgressSink& progress) {
    if (!OpenUpgradeSession(CurrentFirmwareInfo)) {
        const ExitCode told = Messages().FirstFailure();
        return told != ExitOk ? told : ExitWrongPassword;
    }
    BeginUpgrade();
    UpgradeStep(file, progress);
    int32_t state = UpgradeState;
    while (!UpgradeEnded(state)) {
        SleepMs(TickMs);
        state = UpgradeTick(file, progress);
    }
    UpgradeRunning = false;
    const bool done = UpgradeSucceeded(state);
    if (done)
        ShowMessage("Firmware Upgrade Finish", UpgradeTitle, MessageIcon::None);
    else
        ShowMessage("Firmware Upgrade Fail", UpgradeTitle, MessageIcon::Error);
    RereadStationAfterUpgrade(CurrentFirmwareInfo, CurrentConfig);
    CloseSession();
    if (done) return ExitOk;
    if (state == UpgradeRefused) return ExitRefused;
    if (state == UpgradeTimedOut) return ExitNoAnswer;
    return ExitFailure;
}

// A station may restart into its new firmware after a finished transfer,
// and the re-read right after it then finds it silent: it is asked again for
// a while. With a version expected, a station that still reports another is
// asked again too (it may not have restarted yet), and what it reports at
// the last answer counts. Empty when the last question went unanswered: no
// version is made up from zeros, and a station that fell silent after an
// answer may be running anything by now.
constexpr double VersionReadSeconds = 6.0;
constexpr int VersionRetryMs = 1000;

bool FirmwareInfoWasRead(const FirmwareInfo& info) {
    return info.version[1] == '.';
}

std::optional<std::string> VersionAfterUpgrade(bool transferred, const std::string& expect = "") {
    const double until = Seconds() + (transferred ? VersionReadSeconds : 0.0);
    bool answered = FirmwareInfoWasRead(CurrentFirmwareInfo);
    const auto done = [&] {
        return answered && (expect.empty() ||
                            fleet::VersionsMatch(expect, FormatVersionText(CurrentFirmwareInfo)));
    };
    while (!done() && Seconds() < until) {
        SleepMs(VersionRetryMs);
        FirmwareInfo info{};
        answered = QueryFirmwareInfo(info);
        if (answered) CurrentFirmwareInfo = info;
    }
    if (!answered) return std::nullopt;
    return FormatVersionText(CurrentFirmwareInfo);
}

// After a finished transfer: 0 when nothing was expected or the station runs
// the version expected, 11 when it runs another, 12 when it did not answer.
ExitCode ExpectedVersionCode(const std::string& expect, const std::optional<std::string>& version) {
    if (expect.empty()) return ExitOk;
    if (!version) return ExitNotVerified;
    return fleet::VersionsMatch(expect, *version) ? ExitOk : ExitNotHeld;
}

// The line that says why an upgrade with a version expected is not done.
std::string ExpectedVersionLine(ExitCode code, const std::string& expect,
                                const std::string& version) {
    if (code == ExitNotHeld) return NotHeldLine({"firmware_version", expect, version});
    return "written, not verified: the station did not answer the read back after its restart";
}

// The current station already runs the version expected, as it just reported.
bool RunsExpectedVersion(const std::string& expect) {
    return !expect.empty() && FirmwareInfoAnswered() &&
           fleet::VersionsMatch(expect, FormatVersionText(CurrentFirmwareInfo));
}

constexpr const char* NotRead = "not read";

bool SetPasswordUnlessPrompting(const CommonOptions& options) {
    std::string why;
    const auto password =
        ReadPassword({options.passwordFile, "KESTREL_PASSWORD", "Station password: ", false}, why);
    if (!password) {
        std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
        return false;
    }
    SessionPassword = *password;
    return true;
}

struct UpgradeWorker {
    std::string station;
    std::string adapter;
    int64_t bytes = 0, size = 0;
    int shownTenth = 0;
    ExitCode code = ExitFailure;
    std::string outcome; // the worker's word ("current" for a station left alone)
    std::string version;
    bool ended = false;
    bool started = true;
    double start = 0, seconds = 0;
};

void TakeWorkerMessage(UpgradeWorker& worker, const WorkerMessage& message, std::FILE* progressTo) {
    if (message.kind == WorkerKind::Progress) {
        worker.bytes = message.bytes;
        worker.size = message.size;
        const int tenth = ProgressParts(message.bytes, message.size, 10);
        if (tenth > worker.shownTenth) {
            worker.shownTenth = tenth;
            std::fprintf(progressTo, "%s %3d%%  %lld / %lld bytes\n", worker.station.c_str(),
                         tenth * 10, static_cast<long long>(message.bytes),
                         static_cast<long long>(message.size));
            std::fflush(progressTo);
        }
    } else if (message.kind == WorkerKind::Result) {
        worker.code = static_cast<ExitCode>(message.result.code);
        worker.outcome = message.result.outcome;
        worker.version = message.result.detail;
        worker.ended = true;
        worker.seconds = Seconds() - worker.start;
    }
}

const char* ResultWord(ExitCode code) {
    switch (code) {
    case ExitOk:
        return "upgraded";
    case ExitBadImage:
        return "bad image";
    case ExitNoAnswer:
        return "no answer";
    case ExitWrongPassword:
        return "wrong password";
    case ExitRefused:
        return "refused";
    case ExitNoRawFrames:
        return "no raw frames";
    case ExitBusy:
        return "busy";
    case ExitNotHeld:
        return "not held";
    case ExitNotVerified:
        return "written, not verified";
    default:
        return "failed";
    }
}

// The version read after: {"firmware_version": ...} as export names it, or
// null when the station did not answer.
nlohmann::json AfterJson(const std::string& version) {
    if (version.empty()) return nullptr;
    return {{"firmware_version", version}};
}

// The keys a result gains when a version was expected.
void AddExpected(nlohmann::json& out, ExitCode code, const std::string& expect,
                 const std::string& version) {
    if (expect.empty()) return;
    out["verified"] = code == ExitOk;
    if (code == ExitNotHeld)
        out["not_held"] = {{{"field", "firmware_version"}, {"asked", expect}, {"holds", version}}};
}

ExitCode PrintUpgraded(const CommonOptions& options, ExitCode code,
                       const std::optional<std::string>& version, const std::string& expect) {
    const std::string read = version.value_or("");
    if (options.json) {
        nlohmann::json out = {
            {"station", MacText(CurrentStationAddress())},
            {"result", code == ExitOk ? "upgraded" : ResultWord(code)},
            {"firmware_version", version ? nlohmann::json(*version) : nlohmann::json(nullptr)},
            {"after", AfterJson(read)},
        };
        AddExpected(out, code, expect, read);
        std::cout << JsonDocument(out) << '\n';
    } else if (code == ExitOk) {
        std::printf("upgraded, firmware version %s\n", version.value_or(NotRead).c_str());
    } else {
        std::printf("%s\n", ResultWord(code));
    }
    if (code != ExitOk)
        std::fprintf(stderr, "kestrelctl: %s\n",
                     TerminalText(ExpectedVersionLine(code, expect, read)).c_str());
    return code;
}

// The worker's word, or why it has none.
std::string WorkerWord(const UpgradeWorker& worker) {
    if (!worker.started) return "not started";
    if (!worker.ended) return "failed";
    if (!worker.outcome.empty()) return worker.outcome;
    return ResultWord(worker.code);
}

ExitCode WorkerCode(const UpgradeWorker& worker) {
    return worker.ended ? worker.code : ExitFailure;
}

void PrintSummary(const CommonOptions& options, const std::vector<UpgradeWorker>& workers,
                  const std::string& expect) {
    for (const UpgradeWorker& worker : workers) {
        const ExitCode code = WorkerCode(worker);
        if (worker.ended && (code == ExitNotHeld || code == ExitNotVerified))
            std::fprintf(stderr, "kestrelctl: %s: %s\n", worker.station.c_str(),
                         TerminalText(ExpectedVersionLine(code, expect, worker.version)).c_str());
    }
    if (options.json) {
        nlohmann::json out = nlohmann::json::array();
        for (const UpgradeWorker& worker : workers) {
            const ExitCode code = WorkerCode(worker);
            nlohmann::json row = {
                {"station", worker.station},
                {"adapter", worker.adapter},
                {"result", WorkerWord(worker)},
                {"firmware_version",
                 worker.version.empty() ? nlohmann::json(nullptr) : nlohmann::json(worker.version)},
                {"after", AfterJson(worker.version)},
                {"seconds", std::round(worker.seconds * 10) / 10},
                {"exit_code", static_cast<int>(code)},
            };
            AddExpected(row, code, expect, worker.version);
            out.push_back(row);
        }
        std::cout << JsonDocument(out) << '\n';
        return;
    }
    std::printf("%-19s %-9s %-15s %-8s %s\n", "STATION", "ADAPTER", "RESULT", "VERSION", "TIME");
    for (const UpgradeWorker& worker : workers)
        std::printf("%-19s %-9s %-15s %-8s %.1f s\n", worker.station.c_str(),
                    TerminalText(worker.adapter).c_str(), WorkerWord(worker).c_str(),
                    worker.version.empty() ? NotRead : worker.version.c_str(), worker.seconds);
}

// The field that the JSON of scan and show calls "model"; --model is typed in UTF-8.
bool ModelMatches(const ScannedRow& row, const std::string& model) {
    return model.empty() || Utf8FromLatin1(row.identity.Model()) == model;
}

} // namespace

ExitCode CheckImageFile(const std::string& image) {
    std::FILE* file = OpenCheckedImage(image);
    if (!file) return ExitBadImage;
    std::fclose(file);
    return ExitOk;
}

int RunUpgradeJob(const WorkerRequest& request) {
    nlohmann::json fields;
    ExitCode code = TakeUpStationJob(request, fields);
    const auto text = [&](const char* key) {
        return fields.is_object() && fields.contains(key) && fields[key].is_string()
                   ? fields[key].get<std::string>()
                   : std::string();
    };
    const std::string expect = text("expect");
    std::string version;
    std::string outcome;
    std::FILE* file = nullptr;
    if (code == ExitOk && !expect.empty() && !fleet::IsVersionText(expect)) code = ExitUsage;
    if (code == ExitOk) {
        file = OpenCheckedImage(text("image"));
        if (!file) code = ExitBadImage;
    }
    std::optional<HeldStation> held;
    if (code == ExitOk) {
        held.emplace(JobOptions(), false);
        if (held->Result() != ExitOk) code = held->Result();
    }
    if (code == ExitOk && !OpenStationLink())
        code = Messages().FirstFailure() != ExitOk ? Messages().FirstFailure() : ExitFailure;
    if (code == ExitOk) {
        ReadCurrentStation();
        if (RunsExpectedVersion(expect)) {
            // Asked afresh, it already runs the version: nothing to send.
            outcome = "current";
            version = FormatVersionText(CurrentFirmwareInfo);
        } else {
            ParentProgress progress(FirmwareFileSize(file));
            code = UpgradeCurrentStation(file, progress);
            if (code == ExitOk) progress.Finish();
            const auto after = VersionAfterUpgrade(code == ExitOk, expect);
            version = after.value_or("");
            if (code == ExitOk) {
                RecordUpgradedCurrentStation(version);
                code = ExpectedVersionCode(expect, after);
            }
        }
        CloseStationLink();
    }
    if (file) std::fclose(file);
    JobResult result;
    result.code = code;
    result.outcome = outcome.empty() ? ResultWord(code) : outcome;
    result.detail = version;
    ReportJobResult(result);
    FlushCapture();
    return 0;
}

ExitCode RunUpgrade(const CommonOptions& options, const std::string& station,
                    const std::string& image, const std::string& expect) {
    if (!expect.empty() && !fleet::IsVersionText(expect)) {
        std::fprintf(stderr, "kestrelctl: --expect: %s\n",
                     TerminalText(fleet::VersionRefusal(expect)).c_str());
        return ExitUsage;
    }
    // The image is checked before any station is searched.
    std::FILE* file = OpenCheckedImage(image);
    if (!file) return ExitBadImage;
    const int64_t size = FirmwareFileSize(file);
    const auto wanted = ParseStationName(station);
    if (!wanted) {
        std::fclose(file);
        std::fprintf(stderr, "kestrelctl: %s is no station: give an address, serial or @N\n",
                     station.c_str());
        return ExitUsage;
    }
    ExitCode code = StartProgram(options) ? SelectStation(*wanted) : ExitUsage;
    if (code == ExitBusy) PrintSerialBusyJson(options);
    std::optional<HeldStation> held;
    if (code == ExitOk) {
        held.emplace(options, true);
        code = held->Result();
    }
    if (code == ExitOk && !OpenStationLink())
        code = Messages().FirstFailure() != ExitOk ? Messages().FirstFailure() : ExitFailure;
    if (code == ExitOk) {
        ReadCurrentStation();
        if (!UpgradesWithoutSession(CurrentFirmwareInfo) && !SetPasswordUnlessPrompting(options)) {
            code = ExitWrongPassword;
        } else {
            std::unique_ptr<ByteProgress> progress;
            if (::isatty(STDERR_FILENO))
                progress = std::make_unique<TerminalProgress>(size);
            else
                progress = std::make_unique<LineProgress>(size, ProgressStream(options));
            code = UpgradeCurrentStation(file, *progress);
            if (code == ExitOk) progress->Finish();
            progress.reset();
            if (code == ExitOk) {
                const auto version = VersionAfterUpgrade(true, expect);
                RecordUpgradedCurrentStation(version.value_or(""));
                code =
                    PrintUpgraded(options, ExpectedVersionCode(expect, version), version, expect);
            }
        }
        CloseStationLink();
    }
    std::fclose(file);
    return code;
}

ExitCode RunUpgradeAll(const CommonOptions& options, const UpgradeAllOptions& all,
                       const std::string& image) {
    if (!all.expect.empty() && !fleet::IsVersionText(all.expect)) {
        std::fprintf(stderr, "kestrelctl: --expect: %s\n",
                     TerminalText(fleet::VersionRefusal(all.expect)).c_str());
        return ExitUsage;
    }
    std::FILE* file = OpenCheckedImage(image);
    if (!file) return ExitBadImage;
    std::fclose(file);
    if (!SetPasswordUnlessPrompting(options)) return ExitWrongPassword;

    if (!StartProgram(options)) return ExitUsage;
    ExitCode failure = ExitOk;
    const std::vector<ScannedRow> rows = DiscoverAll(failure);
    if (failure == ExitNoRawFrames) return failure;
    // A station seen on two adapters is upgraded once, on the first.
    std::vector<int> chosen;
    std::vector<MacAddress> seen;
    for (size_t r = 0; r < rows.size(); ++r) {
        const MacAddress address = rows[r].identity.StationAddress();
        if (!ModelMatches(rows[r], all.model)) continue;
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
        seen.push_back(address);
        chosen.push_back(static_cast<int>(r));
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "kestrelctl: no station%s%s found\n",
                     all.model.empty() ? "" : " of model ", all.model.c_str());
        return failure != ExitOk ? failure : ExitNoSuchStation;
    }

    std::vector<UpgradeWorker> workers(chosen.size());
    std::vector<WorkerJob> jobs;
    std::vector<size_t> jobWorker;
    for (size_t w = 0; w < chosen.size(); ++w) {
        const ScannedRow& row = rows[static_cast<size_t>(chosen[w])];
        UpgradeWorker& worker = workers[w];
        worker.station = MacText(row.identity.StationAddress());
        worker.adapter = row.adapter.empty() ? "RS232" : row.adapter;
        worker.start = Seconds();
        // A station that already reports the version is left alone.
        const std::string version = FirmwareVersionOf(row.identity);
        if (!all.expect.empty() && fleet::VersionsMatch(all.expect, version)) {
            worker.ended = true;
            worker.code = ExitOk;
            worker.outcome = "current";
            worker.version = version;
            continue;
        }
        nlohmann::json fields = {{"image", image}};
        if (!all.expect.empty()) fields["expect"] = all.expect;
        jobs.push_back(StationJob("upgrade", worker.station, row.linkIndex, row.identity,
                                  SessionPassword, fields));
        jobWorker.push_back(w);
    }
    // The transfers at once, each waiting on its own station, up to as many
    // as a scan reads at once, or --max-parallel; once --max-failures of
    // them failed, no other is started.
    const size_t bound =
        all.maxParallel > 0 ? static_cast<size_t>(all.maxParallel) : StationReadsAtOnce;
    size_t failed = 0;
    const std::vector<std::string> faults = RunStationJobs(
        jobs, std::min(jobs.size(), bound), StationJobBounds(),
        [&](size_t j, const WorkerMessage& message) {
            UpgradeWorker& worker = workers[jobWorker[j]];
            TakeWorkerMessage(worker, message, ProgressStream(options));
            if (message.kind == WorkerKind::Result && worker.code != ExitOk) ++failed;
        },
        [&] { return all.maxFailures > 0 && failed >= static_cast<size_t>(all.maxFailures); });
    bool anyFailed = false;
    std::vector<std::string> notStarted;
    for (size_t j = 0; j < jobs.size(); ++j) {
        UpgradeWorker& worker = workers[jobWorker[j]];
        if (faults[j] == "was not started") {
            worker.started = false;
            notStarted.push_back(worker.station);
        }
        if (!worker.ended) worker.seconds = Seconds() - worker.start;
        anyFailed = anyFailed || !worker.ended || worker.code != ExitOk;
    }
    PrintSummary(options, workers, all.expect);
    if (!notStarted.empty()) {
        std::string names;
        for (const std::string& station : notStarted)
            names += (names.empty() ? "" : ", ") + station;
        std::fprintf(stderr,
                     "kestrelctl: %zu upgrade%s failed (--max-failures %d): not started: %s\n",
                     failed, failed == 1 ? "" : "s", all.maxFailures, names.c_str());
    }
    // An adapter that did not open may have hidden stations from "every".
    return anyFailed ? ExitSomeFailed : failure;
}

} // namespace kestrel::cli
