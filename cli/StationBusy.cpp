/*
 * Holds the inter-program lock on the station table's current station for as long as a HeldStation
 * lives, waiting up to --wait seconds. A busy holder is reported on stderr and, with --json, as a
 * JSON document. The constructor records the outcome in result_ and why_. The destructor releases
 * the lock only when it was taken, so an object that saw Busy or Failed never lets go of another
 * program's lock.
 */
#include "cli/StationBusy.h"

#include "cli/Commands.h"
#include "platform/SerialDevice.h"
#include "station/StationLocking.h"
#include "station/StationTable.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

namespace kestrel::cli {

namespace {

nlohmann::json BusyJson(const std::string& station, const LockHolder& holder) {
    return {
        {"station", station},
        {"result", "busy"},
        {"holder",
         holder.program.empty() ? nlohmann::json(nullptr) : nlohmann::json(holder.program)},
        {"holder_pid", holder.pid > 0 ? nlohmann::json(holder.pid) : nlohmann::json(nullptr)},
        {"exit_code", static_cast<int>(ExitBusy)},
    };
}

} // namespace

void PrintSerialBusyJson(const CommonOptions& options) {
    if (options.json) std::cout << BusyJson("serial", LastSerialBusy().holder).dump(2) << '\n';
}

HeldStation::HeldStation(const CommonOptions& options, bool printJson)
    : address_(CurrentStationLockAddress()) {
    // Seconds to milliseconds: --wait 30 gives 30000.
    const int waitMs = options.waitSeconds * 1000;
    const std::string station = StationAddressDashed(address_);
    auto tell = [&](const LockHolder& holder) {
        std::fprintf(stderr, "kestrelctl: the station %s is in use by %s; waiting up to %d s\n",
                     station.c_str(), holder.Text().c_str(), options.waitSeconds);
        // Flushed at once, so the line is seen while kestrelctl waits.
        std::fflush(stderr);
    };
    LockHolder holder;
    std::string error;
    switch (HoldStationLock(address_, waitMs, tell, holder, error, CurrentStationIsSerial())) {
    case StationLock::State::Taken:
        result_ = ExitOk;
        // A serial port's user outside the lock folder's group is told once.
        if (!error.empty()) std::fprintf(stderr, "kestrelctl: %s\n", error.c_str());
        return;
    case StationLock::State::Busy:
        result_ = ExitBusy;
        why_ = "busy: in use by " + holder.Text();
        // Without printJson, the caller's summary reports the busy station through Why().
        if (printJson && options.json) std::cout << BusyJson(station, holder).dump(2) << '\n';
        return;
    case StationLock::State::Failed:
    // A quit wait ends as a failure, like a lock that could not be taken.
    case StationLock::State::Quit:
        result_ = ExitFailure;
        why_ = error;
        std::fprintf(stderr, "kestrelctl: %s\n", error.c_str());
        return;
    }
}

HeldStation::~HeldStation() {
    // Only a lock this object took is released.
    if (result_ == ExitOk) LetGoOfStationLock(address_);
}

} // namespace kestrel::cli
