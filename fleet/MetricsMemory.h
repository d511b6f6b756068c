// The stations a metrics run remembers: every station that answered in an
// earlier run, with when it last did, so that one silent now is reported
// down instead of vanishing from the metrics (an alert cannot fire on a
// series that is gone). A station silent for longer than the run's memory is
// forgotten; so is every station when the file is removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::fleet {

struct RememberedStation {
    std::string station;  // "02-4B-53-00-00-01"
    std::string adapter;  // as the metrics label it; "" for the serial station
    int64_t lastSeen = 0; // seconds since the epoch
};

// The file as an earlier run wrote it; a missing file remembers nothing.
// False, with why, for a file that cannot be read or is not one we wrote
// (it is then taken as empty: a run forgets rather than trusts it).
bool ReadRememberedStations(const std::string& file, std::vector<RememberedStation>& into,
                            std::string& why);
bool WriteRememberedStations(const std::string& file,
                             const std::vector<RememberedStation>& stations, std::string& why);

// What the next run remembers: the stations seen now (lastSeen = now), then
// the earlier ones not seen now and silent for at most rememberSeconds.
std::vector<RememberedStation> RememberedAfterRun(const std::vector<RememberedStation>& earlier,
                                                  const std::vector<RememberedStation>& seenNow,
                                                  int64_t now, int64_t rememberSeconds);

} // namespace kestrel::fleet
