// The stations a metrics run remembers: every station that answered in an
// earlier run, known by its address wherever it answered, with the adapter
// it last answered on, when it last did and what it last showed of itself,
// so that one silent now is reported down with its identity instead of
// vanishing from the metrics (an alert cannot fire on a series that is
// gone), and one busy or half-read keeps its identity and configuration. A
// station silent for longer than the run's memory is forgotten; so is every
// station when the file is removed.
#pragma once

#include "station/Discovery.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::fleet {

// What the info series shows of a station, in its label order after station
// and adapter. Each value is a label text (MetricsText.h); nullopt when never
// read.
enum StationFact : size_t {
    FactLink,
    FactManufacturer,
    FactProduct,
    FactModel,
    FactFirmwareVersion,
    FactNetworkType,
    FactEssid,
    FactChannel,
    FactDomain,
    StationFactCount
};
inline constexpr std::array<const char*, StationFactCount> StationFactNames = {
    "link",         "manufacturer", "product", "model", "firmware_version",
    "network_type", "essid",        "channel", "domain"};
using StationFacts = std::array<std::optional<std::string>, StationFactCount>;

// Each fact known now, else the one known before.
StationFacts LatestFacts(const StationFacts& now, const StationFacts& before);
bool AnyFactKnown(const StationFacts& facts);

struct RememberedStation {
    std::string station;  // "02-4B-53-00-00-01"
    std::string adapter;  // as the metrics label it; "" for the serial station
    int64_t lastSeen = 0; // seconds since the epoch
    StationFacts facts{};
};

// A last-seen time later than now by more than this is no time the station
// was seen (a clock set back a little is forgiven).
inline constexpr int64_t FutureToleranceSeconds = 600;

// The file as an earlier run wrote it, keyed by station address (an older
// file keyed by station and adapter gives each address its latest entry); a
// missing file remembers nothing. An entry whose last-seen time makes no
// sense at now (before the epoch, or in the future beyond the tolerance) is
// forgotten, with a note. False, with why, for a file that cannot be read or
// is not one we wrote (it is then taken as empty: a run forgets rather than
// trusts it). historyRecorded, when asked, gets when a run last recorded
// its stations in the configuration history (0: not known).
bool ReadRememberedStations(const std::string& file, int64_t now,
                            std::vector<RememberedStation>& into, std::string& note,
                            std::string& why, int64_t* historyRecorded = nullptr);
bool WriteRememberedStations(const std::string& file,
                             const std::vector<RememberedStation>& stations, std::string& why,
                             int64_t historyRecorded = 0);
// The same from and to the file's text; file names it in the reasons.
bool RememberedStationsOfText(const std::string& text, const std::string& file, int64_t now,
                              std::vector<RememberedStation>& into, std::string& note,
                              std::string& why, int64_t* historyRecorded = nullptr);
std::string RememberedStationsText(const std::vector<RememberedStation>& stations,
                                   int64_t historyRecorded = 0);

// The most stations remembered behind one adapter: as many as one adapter's
// scan lists, so that a host answering with fresh addresses every run cannot
// make the memory, the file and the metrics grow without bound.
inline constexpr size_t MostRememberedPerAdapter = MostStationsPerAdapter;

// What the next run remembers: the stations seen now (lastSeen = now), then
// the earlier ones not seen now (by address) and silent for at most
// rememberSeconds; of each adapter's, the most recently seen
// MostRememberedPerAdapter. In n log n of the stations.
std::vector<RememberedStation> RememberedAfterRun(const std::vector<RememberedStation>& earlier,
                                                  const std::vector<RememberedStation>& seenNow,
                                                  int64_t now, int64_t rememberSeconds);

} // namespace kestrel::fleet
