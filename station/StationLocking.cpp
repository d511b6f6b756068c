/*
 * Takes and releases a lock per station, named after its dashed address, and counts nested holds
 * per thread so that an exchange inside an exchange reuses the lock it already has.
 * HoldStationLock either raises the depth of a hold this thread already has or takes the lock
 * fresh, and LetGoOfStationLock undoes one successful hold. StationExchange wraps this around the
 * table's current station for the window's dialogs. It shows a message box when the lock is busy
 * or fails, and releases the lock on destruction only if it was taken.
 */
#include "station/StationLocking.h"

#include "link/PacketChannel.h"
#include "platform/MessageBox.h"
#include "station/StationTable.h"

#include <cstdio>
#include <map>

namespace kestrel {

// StationExchange reads this at each construction, so a change applies from the next exchange on.
int StationLockWaitMs = StationBusyWaitMs;

namespace {

// depth counts the holds still open on lock; an entry stays in the map only while depth is at
// least 1.
struct HeldLock {
    StationLock lock;
    int depth = 0;
};

// Each thread's own: a thread holds the locks of its own conversations, and
// two threads that ask for one station take turns at its lock.
std::map<MacAddress, HeldLock>& HeldLocks() {
    static thread_local std::map<MacAddress, HeldLock> held;
    return held;
}

} // namespace

std::string StationAddressDashed(const MacAddress& address) {
    // 18 bytes hold six two-digit groups, five dashes and the terminating null: 6*2 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

std::string StationLockName(const MacAddress& address) {
    return StationAddressDashed(address) + ".lock";
}

std::string StationBusyText(const MacAddress& address, const LockHolder& holder) {
    return "The station " + StationAddressDashed(address) + " is in use by " + holder.Text() + ".";
}

StationLock::State HoldStationLock(const MacAddress& address, int waitMs,
                                   const std::function<void(const LockHolder&)>& onBusy,
                                   LockHolder& holder, std::string& error, bool serialPort) {
    // operator[] creates an empty entry on first ask; it is erased below when the lock is not
    // taken, so no zero-depth entry stays behind.
    HeldLock& held = HeldLocks()[address];
    // Already held by this thread: only the count rises, with no wait, and the lock is let go only
    // when the last matching LetGoOfStationLock brings depth back to 0.
    if (held.depth > 0) {
        ++held.depth;
        return StationLock::State::Taken;
    }
    const StationLock::State state = held.lock.Take(StationLockName(address), waitMs, onBusy);
    if (state == StationLock::State::Taken) {
        held.depth = 1;
        return state;
    }
    holder = held.lock.Holder();
    error = held.lock.Error();
    // A serial-port station whose lock reports Denied is still returned as Taken with depth 1, so
    // the caller must still call LetGoOfStationLock; error keeps the lock's text plus the reason.
    if (state == StationLock::State::Failed && serialPort && held.lock.Denied()) {
        held.depth = 1;
        error += "; the serial port is opened for this program alone, which keeps one "
                 "conversation with its station, so the serial station is used without the "
                 "station lock";
        return StationLock::State::Taken;
    }
    HeldLocks().erase(address);
    return state;
}

void LetGoOfStationLock(const MacAddress& address) {
    const auto held = HeldLocks().find(address);
    if (held == HeldLocks().end()) return;
    // Depth 2 drops to 1 and the entry stays; depth 1 drops to 0 and the entry, with its
    // StationLock, is erased. An address never held is ignored.
    if (--held->second.depth <= 0) HeldLocks().erase(held);
}

MacAddress CurrentStationLockAddress() {
    const int32_t row = StationTable.CurrentStation;
    if (row == SerialStation) return StationTable.identities[0].StationAddress();
    // Any other row outside the table locks on BroadcastAddress, so all such exchanges meet on one
    // lock.
    if (row < 0 || row >= StationTableRows) return BroadcastAddress;
    return StationTable.identities[static_cast<size_t>(row)].StationAddress();
}

StationExchange::StationExchange(const std::string& title) : address_(CurrentStationLockAddress()) {
    LockHolder holder;
    std::string error;
    switch (
        HoldStationLock(address_, StationLockWaitMs, {}, holder, error, CurrentStationIsSerial())) {
    case StationLock::State::Taken: {
        held_ = true;
        if (!CurrentStationIsSerial()) DrainPackets();
        // A serial port's user outside the lock folder's group is told once.
        static bool toldSerialWithoutLock = false;
        // On Taken, error is non-empty only through the serial-port fallback; the static flag
        // limits that warning to one message box per process.
        if (!error.empty() && !toldSerialWithoutLock) {
            toldSerialWithoutLock = true;
            ShowMessage(error, title, MessageIcon::Warning);
        }
        return;
    }
    // In Busy, Failed and Quit held_ stays false, so the exchange tests false and the destructor
    // lets go of nothing; Quit shows no message at all.
    case StationLock::State::Busy:
        ShowMessage(StationBusyText(address_, holder), title, MessageIcon::Warning);
        return;
    case StationLock::State::Failed:
        ShowMessage(error, title, MessageIcon::Warning);
        return;
    case StationLock::State::Quit:
        return;
    }
}

StationExchange::~StationExchange() {
    if (held_) LetGoOfStationLock(address_);
}

} // namespace kestrel
