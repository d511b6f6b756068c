/*
 * Packs a command on one station into a worker job and, in the worker, unpacks it into the
 * process-wide station state. StationJob writes the identity, the password in UTF-8, the wait, the
 * capture flag, the label, the fields, and either the adapter name or the serial port and speed
 * indexes. TakeUpStationJob parses that JSON text, checks its keys and rebuilds a one-row station
 * table, opening the serial port again when asked. SetJobCaptureSecrets and SetJobWaitSeconds set
 * values StationJob reads, so they come first; RunStationJobs frees the parent's serial port
 * before the workers start.
 */
#include "cli/StationJobs.h"

#include "cli/Capture.h"
#include "cli/Commands.h"
#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationLink.h"

#include <algorithm>

#include <cstdio>

namespace kestrel::cli {

using nlohmann::json;

namespace {

bool captureSecrets = false;
int waitSeconds = 30;
CommonOptions jobOptions;

// A whole number in [least, most], or -1: nothing converts out of range.
int SmallNumber(const json& object, const char* key, int least, int most) {
    const auto found = object.find(key);
    // A missing key or a non-integer, such as 2.5, gives -1.
    if (found == object.end() || !found->is_number_integer()) return -1;
    // Unsigned values are capped at 2^30 first, so 2^63 cannot wrap to a negative int64_t; it
    // becomes 2^30 and is then checked against most.
    const int64_t n =
        found->is_number_unsigned()
            ? static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), 1u << 30))
            : found->get<int64_t>();
    // Every least used here is 0 or more, so -1 can only mean absent or out of range.
    return n >= least && n <= most ? static_cast<int>(n) : -1;
}

} // namespace

void SetJobCaptureSecrets(bool keep) {
    captureSecrets = keep;
}

void SetJobWaitSeconds(int seconds) {
    waitSeconds = seconds;
}

WorkerBounds StationJobBounds() {
    constexpr int LongestStationSilenceMs = 300000;
    // The second bound is the longest station silence plus the lock wait: a wait of 30 s gives
    // 330000 ms.
    return {10000, LongestStationSilenceMs + waitSeconds * 1000};
}

const CommonOptions& JobOptions() {
    return jobOptions;
}

WorkerJob StationJob(const std::string& mode, const std::string& label, int32_t link,
                     const StationIdentity& identity, const std::string& password, json fields) {
    WorkerJob job;
    job.label = "station " + label;
    job.request.mode = mode;
    job.request.capture = ScanWorkerCapture();
    // A serial job leaves adapter empty, which is how RunStationJobs recognises it.
    if (link != SerialLink) job.request.adapter = AdapterList[static_cast<size_t>(link)];
    json station = {{"identity", HexText(identity.bytes)},
                    {"password", Utf8FromLatin1(password)},
                    {"capture_secrets", captureSecrets},
                    {"wait", waitSeconds},
                    {"label", label},
                    {"fields", std::move(fields)}};
    // Indexes rather than a path are sent, so the worker can reopen the port through
    // OpenSerialPortAt.
    if (link == SerialLink) station["serial"] = {{"port", ComPortIndex}, {"baud", BaudIndex}};
    job.request.job = station.dump();
    return job;
}

ExitCode TakeUpStationJob(const WorkerRequest& request, json& fields) {
    // With exceptions off, invalid text parses to a discarded value, which fails is_object and
    // gives ExitUsage.
    const json job = json::parse(request.job, nullptr, false);
    if (!job.is_object() || !job.contains("identity") || !job["identity"].is_string() ||
        !job.contains("password") || !job["password"].is_string() || !job.contains("label") ||
        !job["label"].is_string() || !job.contains("fields"))
        return ExitUsage;
    StationIdentity identity;
    if (!BytesOfHexText(job["identity"].get<std::string>(), identity.bytes)) return ExitUsage;
    if (!request.capture.empty())
        StartWorkerCapture(request.capture,
                           job.contains("capture_secrets") && job["capture_secrets"] == true);
    SetMessageBoxSink(&Messages());
    Messages().Reset();
    Messages().SetPrefix(job["label"].get<std::string>() + ": ");
    // A password with no Latin-1 form becomes empty.
    SessionPassword = Latin1FromUtf8(job["password"].get<std::string>()).value_or("");
    fields = job["fields"];
    const int wait = SmallNumber(job, "wait", 0, 1 << 30);
    // An absent or out-of-range wait keeps jobOptions' existing value.
    if (wait >= 0) jobOptions.waitSeconds = wait;
    ResetStationTable();
    StationTable.identities[0] = identity;
    if (job.contains("serial")) {
        const json& serial = job["serial"];
        // A serial entry that is not an object, or indexes out of range, give -1, which
        // OpenSerialPortAt refuses.
        const int port = serial.is_object() ? SmallNumber(serial, "port", 0, 3) : -1;
        const int baud = serial.is_object() ? SmallNumber(serial, "baud", 0, 4) : -1;
        if (!OpenSerialPortAt(port, baud)) {
            std::fprintf(stderr, "%s: the serial port does not open\n",
                         job["label"].get<std::string>().c_str());
            return ExitFailure;
        }
        StationTable.linkIndexes[0] = SerialLink;
        StationTable.CurrentStation = SerialStation;
    } else {
        // The adapter list is cut down to the job's adapter, so link index 0 names it.
        AdapterList = {request.adapter};
        StationTable.linkIndexes[0] = 0;
        StationTable.CurrentStation = 0;
    }
    StationTable.StationCount = 1;
    return ExitOk;
}

void ReportJobResult(const JobResult& result) {
    SayToParent(ResultLine(result));
}

std::vector<std::string>
RunStationJobs(const std::vector<WorkerJob>& jobs, size_t parallel, WorkerBounds bounds,
               const std::function<void(size_t, const WorkerMessage&)>& heard,
               const std::function<bool()>& stopStarting) {
    // A worker takes the serial station's port for its own.
    const bool serialJob = std::any_of(
        jobs.begin(), jobs.end(), [](const WorkerJob& job) { return job.request.adapter.empty(); });
    // The worker opens the serial port itself, so the parent closes it first, but only when some
    // job is for the serial station.
    if (serialJob && SerialDrv) SerialDrv->Disconnect();
    // Every output stream is flushed, so the parent's buffered output is written before any
    // worker's.
    std::fflush(nullptr);
    return RunWorkerJobs(jobs, parallel, bounds, heard, stopStarting);
}

ScanWorkerSetup KestrelctlWorkerSetup() {
    ScanWorkerSetup setup;
    setup.startCapture = [](const std::string& file) { StartWorkerCapture(file, false); };
    setup.finishCapture = [] { FlushCapture(); };
    setup.jobs["apply"] = RunApplyJob;
    setup.jobs["upgrade"] = RunUpgradeJob;
    setup.jobs["export"] = RunExportJob;
    return setup;
}

} // namespace kestrel::cli
