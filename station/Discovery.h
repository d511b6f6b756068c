// The scan for stations: the serial station first, then every station that
// answers a discovery broadcast on each adapter. The parts here run one
// adapter (in a worker process of the scan engine) or the serial port.
#pragma once

#include "platform/StationList.h"
#include "station/AccessControl.h"
#include "station/StationRecords.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// Rows that one adapter may fill at most while the table is below this count.
inline constexpr int DiscoveryRowTarget = 15;
// Pauses of the scan: after an adapter's discovery, and before each station's queries.
inline constexpr int PauseAfterDiscoveryMs = 2000;
inline constexpr int PauseBeforeStationMs = 1000;

struct AdapterOutcome;

// Rebuilds the station table and the list in one pass: the serial station,
// then every adapter's stations, all adapters searched at the same time by
// the scan engine (station/ScanEngine.h). How each adapter's search ended,
// in AdapterList order.
std::vector<AdapterOutcome> ScanStations(StationListSink& list);

// How many new stations discovery may store on the next adapter when
// stationCount rows are filled: up to 15 rows in all, one per adapter from 15
// rows on, none once the table is full.
int DiscoveryCapacity(int stationCount);
// The stations of an adapter's discovery that fit the table behind
// stationCount rows (discovery may report more than it was allowed).
int StationsThatFit(int stationCount, int found);

// The "Station" column: six "%02X " groups, so the text ends in a space.
std::string StationAddressText(const MacAddress& address);
// A list row from a table row: the address text is the one taken before any
// change of the station address; the type is blank for an unknown type (three
// spaces on the serial row, two on an Ethernet row).
StationRow MakeStationRow(const std::string& addressText, bool serial,
                          const StationIdentity& identity, const StationConfig& config);

// A station's access list as a read found it: each part only when it was
// answered (the list only when it came whole).
struct AccessListRead {
    std::optional<AccessMode> mode;
    std::optional<std::vector<std::string>> entries; // as the station lists them, 50 at most
    int32_t reported = 0;                            // how many the station said it holds ("ATsn")
    bool Whole() const { return mode && entries; }
};

// When set, a station's read also reads its access list, after its
// configuration and under the same lock: the metrics run asks for it, a scan
// does not (its queries stay those of the configuration).
extern bool ReadsAccessLists;

// One station as a scan of one adapter found it: the identity (station
// address possibly replaced by the reply's source), the configuration read,
// and the address text taken before any replacement.
struct FoundStation {
    StationIdentity identity{};
    StationConfig config{};
    std::string addressText;
    // Another program held the station for longer than the scan waits: it
    // answered discovery and was left unread, which is no fault of its own.
    bool busy = false;
    // Read only when ReadsAccessLists was set.
    std::optional<AccessListRead> access;
};

// The access list of StationTable.CurrentStation, whose lock the caller
// holds; no message box is shown for what went unanswered.
AccessListRead ReadStationAccessList();

// A station listed from its discovery answer alone: its configuration unread.
FoundStation UnreadStation(const StationIdentity& identity);

// What one adapter's part of a scan reports, as it happens.
class AdapterScanReport {
  public:
    virtual ~AdapterScanReport() = default;
    // The channel is bound and discovery stored count stations.
    virtual void Found(int count) = 0;
    // How many of them the scan takes, in answer order (asked after the
    // pause that follows discovery); only those are asked anything more.
    virtual int Taken() = 0;
    virtual void Station(const FoundStation& station) = 0;
    // Answers to discovery were lost on the way in, even when asked again:
    // stations may be missing from the list.
    virtual void Lost(uint32_t answers) { (void)answers; }
    // The station reported index-th (from 0, in the order of Station) as its
    // read brought it. Called from the station's own thread.
    virtual void Read(size_t index, const FoundStation& station) {
        (void)index;
        (void)station;
    }
};

// One adapter's part of the scan, from an empty table of its own: bind the
// channel, discovery, the pause, then for each station taken the pause and
// its configuration read. Without readConfigs: discovery alone, every
// station reported with an unread configuration.
void ScanAdapterPart(const std::string& adapter, AdapterScanReport& report, bool readConfigs);

// The most stations one adapter's discovery keeps when the table sets no
// limit (a bound against a flood of made-up addresses, far above any site).
inline constexpr size_t MostStationsPerAdapter = 4096;

// kestrelctl's part of an adapter: bind the channel, find every station that
// answers (DiscoverEveryStation), and report each unread, in answer order,
// then the answers lost, if any.
// Nothing is reported when the adapter could not be bound.
void DiscoverEveryStationOnAdapter(const std::string& adapter, AdapterScanReport& report);

// DiscoverEveryStationOnAdapter, then every station found read, all at
// once: the pause after discovery, then for each station, in a thread of its
// own that keeps its own conversation over the adapter's one channel, the
// pause before the station and its configuration read under its lock
// (retried at its reply's source), each reported by Read as it ends.
void DiscoverAndReadEveryStationOnAdapter(const std::string& adapter, AdapterScanReport& report);

// The identity request to every address at once on one adapter; answered
// is called for each address that a station answered from. False when the
// adapter could not be bound.
bool IdentifyOnAdapter(const std::string& adapter, const std::vector<MacAddress>& addresses,
                       const std::function<void(size_t, const StationIdentity&)>& answered);

// The serial part of the scan. The probe: a port that is not connected is
// opened and sent "AT"; a silent one is closed again, so the next scan
// probes it afresh. A connected port is left as it is.
void ProbeSerialPort();
bool SerialStationReachable();
// Row 0 for the serial station; its records are not cleared first: a query
// that fails leaves what an earlier scan stored.
void AddSerialRow(StationListSink& list);

} // namespace kestrel
