// The scan of kestrelctl: every station that answers, the serial station
// first, then every adapter's, all adapters searched at once (no row limit:
// the window's table limits are the window's), and stations named by address
// found without a scan, by the identity request to that address on every
// adapter at once.
#pragma once

#include "cli/Outcome.h"
#include "platform/StationList.h"
#include "station/AddressText.h"
#include "station/Discovery.h"
#include "station/ScanEngine.h"
#include "station/ScannedRow.h"
#include "station/StationLookup.h"
#include "station/StationRecords.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

struct ProgramOptions {
    std::vector<std::string> adapters; // --adapter: only these (empty: every adapter)
    bool serial = true;                // false: --no-serial
};

// Sets up the process-wide objects as the window does at start: packet
// channel, serial component with the detected port and speed, adapter list.
// False (with a message on stderr) when an --adapter names no adapter.
bool SetUpProgram(const ProgramOptions& options);
// In a worker: the serial port that the parent detected (ComPortTable and
// BaudRateTable indexes), opened again; false when it does not open.
bool OpenSerialPortAt(int port, int baud);

// Scans every adapter at once and returns every station that answered, with
// no row limit (station/EveryStationScan.h): the serial station first, then
// each adapter's in answer order, each read in a worker of its own, the
// reads at once (without readConfigs, listed from discovery alone). Only the
// serial station stays in the station table (row 0); PutInTable places a
// row there for a command on it. failure: ExitNoRawFrames when no adapter
// could be opened for lack of rights, ExitFailure when any other adapter did
// not open (the rows of the others are still returned).
std::vector<ScannedRow> ScanAll(ExitCode& failure, bool readConfigs = true);
// The same scan with how each adapter's search ended (station/ScannedRow.h),
// for what reports on the adapters too.
SiteScan ScanSite(ExitCode& failure, bool readConfigs = true);
// Says on standard error which adapters' lists may lack stations (answers
// lost even when asked again, or as many stations as one adapter lists);
// ExitSomeFailed when answers were lost. adapters in AdapterList order.
ExitCode TellIncompleteLists(const std::vector<AdapterOutcome>& adapters);
// Puts a row of ScanAll into the station table; the value for CurrentStation.
int32_t PutInTable(const ScannedRow& row);

// Every station that answers discovery, without the pauses and configuration
// reads (for commands that need only identities, such as the upgrade of
// every station): ScanAll without its reads.
std::vector<ScannedRow> DiscoverAll(ExitCode& failure);

// A STATION argument: an address (12 hex digits, separators allowed),
// "serial", or "@N" (row N of a scan, from 1).
struct StationName {
    enum Kind { Address, Serial, Row } kind = Address;
    MacAddress address{};
    int row = 0;
};
std::optional<StationName> ParseStationName(const std::string& text);

// Makes the station the table's current station: an address by its identity
// request everywhere at once, "serial" by the serial station alone, @N by a
// scan. ExitOk when found, else the exit code to end with.
ExitCode SelectStation(const StationName& wanted);

// Finds many stations by address in one pass, however many: for each, its
// link and identity (the table is left alone).
std::vector<LookedUpStation> LocateStations(const std::vector<MacAddress>& addresses,
                                            ExitCode& failure);

// The adapter name of a table row's link ("" for the serial link).
std::string AdapterOfLink(int linkIndex);

} // namespace kestrel::cli
