// upgrade: the image check and the station-driven transfer, for one station
// or, one worker process per station, for every station of a scan.
#include "cli/Capture.h"
#include "cli/Commands.h"
#include "cli/HistoryRecord.h"
#include "cli/Password.h"
#include "cli/PrintedText.h"
#include "cli/ProgressShare.h"
#include "cli/StationBusy.h"
#include "cli/StationJobs.h"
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
// a while. Empty when it never answered: no version is made up from zeros.
constexpr double VersionReadSeconds = 6.0;
constexpr int VersionRetryMs = 1000;

bool FirmwareInfoWasRead(const FirmwareInfo& info) {
    return info.version[1] == '.';
}

std::optional<std::string> VersionAfterUpgrade(bool transferred) {
    const double until = Seconds() + (transferred ? VersionReadSeconds : 0.0);
    while (!FirmwareInfoWasRead(CurrentFirmwareInfo) && Seconds() < until) {
        SleepMs(VersionRetryMs);
        FirmwareInfo info{};
        if (QueryFirmwareInfo(info)) CurrentFirmwareInfo = info;
    }
    if (!FirmwareInfoWasRead(CurrentFirmwareInfo)) return std::nullopt;
    return FormatVersionText(CurrentFirmwareInfo);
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
    std::string version;
    bool ended = false;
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
    default:
        return "failed";
    }
}

void PrintUpgraded(const CommonOptions& options, const std::optional<std::string>& version) {
    if (options.json) {
        const nlohmann::json out = {
            {"station", MacText(CurrentStationAddress())},
            {"result", ResultWord(ExitOk)},
            {"firmware_version", version ? nlohmann::json(*version) : nlohmann::json(nullptr)},
        };
        std::cout << JsonDocument(out) << '\n';
    } else {
        std::printf("upgraded, firmware version %s\n", version.value_or(NotRead).c_str());
    }
}

void PrintSummary(const CommonOptions& options, const std::vector<UpgradeWorker>& workers) {
    if (options.json) {
        nlohmann::json out = nlohmann::json::array();
        for (const UpgradeWorker& worker : workers) {
            const ExitCode code = worker.ended ? worker.code : ExitFailure;
            out.push_back({
                {"station", worker.station},
                {"adapter", worker.adapter},
                {"result", ResultWord(code)},
                {"firmware_version",
                 worker.version.empty() ? nlohmann::json(nullptr) : nlohmann::json(worker.version)},
                {"seconds", std::round(worker.seconds * 10) / 10},
                {"exit_code", static_cast<int>(code)},
            });
        }
        std::cout << JsonDocument(out) << '\n';
        return;
    }
    std::printf("%-19s %-9s %-15s %-8s %s\n", "STATION", "ADAPTER", "RESULT", "VERSION", "TIME");
    for (const UpgradeWorker& worker : workers)
        std::printf("%-19s %-9s %-15s %-8s %.1f s\n", worker.station.c_str(),
                    TerminalText(worker.adapter).c_str(),
                    worker.ended ? ResultWord(worker.code) : "failed",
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
    std::string version;
    std::FILE* file = nullptr;
    if (code == ExitOk) {
        const std::string image =
            fields.is_object() && fields.contains("image") && fields["image"].is_string()
                ? fields["image"].get<std::string>()
                : std::string();
        file = OpenCheckedImage(image);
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
        ParentProgress progress(FirmwareFileSize(file));
        code = UpgradeCurrentStation(file, progress);
        if (code == ExitOk) progress.Finish();
        version = VersionAfterUpgrade(code == ExitOk).value_or("");
        if (code == ExitOk) RecordUpgradedCurrentStation(version);
        CloseStationLink();
    }
    if (file) std::fclose(file);
    JobResult result;
    result.code = code;
    result.outcome = ResultWord(code);
    result.detail = version;
    ReportJobResult(result);
    FlushCapture();
    return 0;
}

ExitCode RunUpgrade(const CommonOptions& options, const std::string& station,
                    const std::string& image) {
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
                const auto version = VersionAfterUpgrade(true);
                PrintUpgraded(options, version);
                RecordUpgradedCurrentStation(version.value_or(""));
            }
        }
        CloseStationLink();
    }
    std::fclose(file);
    return code;
}

ExitCode RunUpgradeAll(const CommonOptions& options, const std::string& model,
                       const std::string& image) {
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
        if (!ModelMatches(rows[r], model)) continue;
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
        seen.push_back(address);
        chosen.push_back(static_cast<int>(r));
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "kestrelctl: no station%s%s found\n",
                     model.empty() ? "" : " of model ", model.c_str());
        return failure != ExitOk ? failure : ExitNoSuchStation;
    }

    std::vector<UpgradeWorker> workers(chosen.size());
    std::vector<WorkerJob> jobs;
    for (size_t w = 0; w < chosen.size(); ++w) {
        const ScannedRow& row = rows[static_cast<size_t>(chosen[w])];
        UpgradeWorker& worker = workers[w];
        worker.station = MacText(row.identity.StationAddress());
        worker.adapter = row.adapter.empty() ? "RS232" : row.adapter;
        worker.start = Seconds();
        jobs.push_back(StationJob("upgrade", worker.station, row.linkIndex, row.identity,
                                  SessionPassword, {{"image", image}}));
    }
    // The transfers at once, each waiting on its own station, up to as many
    // as a scan reads at once.
    RunStationJobs(jobs, std::min(jobs.size(), StationReadsAtOnce), StationJobBounds(),
                   [&](size_t w, const WorkerMessage& message) {
                       TakeWorkerMessage(workers[w], message, ProgressStream(options));
                   });
    bool anyFailed = false;
    for (UpgradeWorker& worker : workers) {
        if (!worker.ended) worker.seconds = Seconds() - worker.start;
        anyFailed = anyFailed || !worker.ended || worker.code != ExitOk;
    }
    PrintSummary(options, workers);
    // An adapter that did not open may have hidden stations from "every".
    return anyFailed ? ExitSomeFailed : failure;
}

} // namespace kestrel::cli
