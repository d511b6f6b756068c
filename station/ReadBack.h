// The reads that follow a write once the station has restarted: what the
// station holds now, asked afresh, so that a write is called done only when
// the station kept it. Each runs over the current station's open link, under
// the lock its writer holds.
#pragma once

#include "station/AccessControl.h"
#include "station/StationRecords.h"

#include <string>

namespace kestrel {

// The five configuration queries asked again into config, which keeps the
// station address it had. True when every query was answered; the record's
// answeredQueries says how far a broken read got.
bool ReadBackConfiguration(StationConfig& config);

// "ATsa", then "ATsn" and "ATs" into table. True when the mode and the whole
// list came.
bool ReadBackAccessList(AccessMode& mode, TAccessTable& table);

enum class SessionProof {
    Opens,    // the station answered "OK" to the password
    Refused,  // it answered, without "OK"
    NoAnswer, // it said nothing
};

// Opens a session with password and closes it again, with no message: how a
// new password is proved to be the station's. Nothing is changed.
SessionProof OpenSessionWith(const std::string& password);

} // namespace kestrel
