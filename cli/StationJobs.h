// Commands over many stations (apply, upgrade --all) run each station in a
// worker process of its own, the scan's workers (station/WorkerPool.h),
// several at once. This is the part both share: the station a job is given,
// set up again in the worker, and the bounded run.
#pragma once

#include "cli/Commands.h"
#include "cli/Outcome.h"
#include "station/ScanEngine.h"
#include "station/StationTable.h"
#include "station/WorkerPool.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kestrel::cli {

// How many stations a command works on at once: enough that their waits
// (restarts, replies) overlap, few enough for one adapter's traffic.
inline constexpr size_t StationsAtOnce = 8;

// A job worker's bounds: its hello, then the longest silence of any job (a
// station's restart after a write, the version read after an upgrade) on top
// of the wait for a busy station's lock, which is as long as --wait says.
WorkerBounds StationJobBounds();

// Whether the jobs' capture parts keep the passwords (--capture-secrets).
void SetJobCaptureSecrets(bool keep);
// How long a job waits for its station's lock (--wait), in the parent; in
// the worker, the options a job's station commands run with.
void SetJobWaitSeconds(int seconds);
const CommonOptions& JobOptions();

// A job for one station: its link and identity, the password, the capture,
// and the command's own fields. label names the station in messages.
WorkerJob StationJob(const std::string& mode, const std::string& label, int32_t link,
                     const StationIdentity& identity, const std::string& password,
                     nlohmann::json fields);

// In the worker: the job's station made the table's current station, its
// link open (the serial port or the adapter's channel), the password and
// capture set, message boxes on standard error with the prefix. The
// command's own fields in fields. ExitOk, or the failure to report.
ExitCode TakeUpStationJob(const WorkerRequest& request, nlohmann::json& fields);
// In the worker: the job's outcome to the parent.
void ReportJobResult(const JobResult& result);

// Runs the jobs in workers, parallel at a time; heard gets each
// message. Once stopStarting (when given) says so, no further job starts
// (its fault: "was not started"). Returns each job's fault (empty for one
// that ended well).
std::vector<std::string>
RunStationJobs(const std::vector<WorkerJob>& jobs, size_t parallel, WorkerBounds bounds,
               const std::function<void(size_t, const WorkerMessage&)>& heard,
               const std::function<bool()>& stopStarting = {});

// The jobs themselves (cli/Apply.cpp, cli/Upgrade.cpp, cli/Export.cpp), in a worker.
int RunApplyJob(const WorkerRequest& request);
int RunUpgradeJob(const WorkerRequest& request);
int RunExportJob(const WorkerRequest& request);

// What kestrelctl does in a worker: its capture, and its jobs.
ScanWorkerSetup KestrelctlWorkerSetup();

} // namespace kestrel::cli
