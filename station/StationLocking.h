// The station lock between programs (platform/StationLock.h) keyed on the
// station's address, so that programs on one adapter, and adapters that share
// an address, meet on the same lock. Identity and discovery exchanges, which
// every listener hears anyway, take none.
#pragma once

#include "platform/StationLock.h"
#include "station/StationRecords.h"

#include <functional>
#include <string>

namespace kestrel {

// How long the window, a scan and kestrelctl (unless told) wait for a busy
// station.
constexpr int StationBusyWaitMs = 30000;
// The window's and the scan's bound: StationBusyWaitMs, shortened by tests.
extern int StationLockWaitMs;

// "02-4B-53-00-02-01"
std::string StationAddressDashed(const MacAddress& address);
// The lock file's name: the address, as above, with ".lock".
std::string StationLockName(const MacAddress& address);
// "The station 02-4B-53-00-02-01 is in use by kestrelctl (process 1234)."
std::string StationBusyText(const MacAddress& address, const LockHolder& holder);

// Holds the lock of address for this process, waiting up to waitMs (see
// StationLock::Take). Held again in the same process, it only counts up:
// an exchange inside an exchange does not lock itself out. holder and error
// are filled for Busy and Failed. serialPort: the station is reached through
// the serial port, whose exclusive open already keeps one conversation, so a
// user outside the lock folder's group goes on without the station lock:
// Taken, with error saying so.
StationLock::State HoldStationLock(const MacAddress& address, int waitMs,
                                   const std::function<void(const LockHolder&)>& onBusy,
                                   LockHolder& holder, std::string& error, bool serialPort = false);
// Undoes one HoldStationLock that returned Taken.
void LetGoOfStationLock(const MacAddress& address);

// The station address of the table's current station (the serial station's
// for the serial link).
MacAddress CurrentStationLockAddress();

// One exchange of the window's dialogs with the current station, under its
// lock: waits up to StationLockWaitMs through the wait hook, then tells in a
// message box under title which program holds the station. Frames that came
// in for another program while the dialog sat open are dropped first.
class StationExchange {
  public:
    explicit StationExchange(const std::string& title);
    ~StationExchange();
    StationExchange(const StationExchange&) = delete;
    StationExchange& operator=(const StationExchange&) = delete;

    explicit operator bool() const { return held_; }

  private:
    MacAddress address_{};
    bool held_ = false;
};

} // namespace kestrel
