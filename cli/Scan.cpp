#include "cli/Scan.h"

#include "cli/PrintedText.h"
#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/AdapterList.h"
#include "platform/SerialDevice.h"
#include "station/Discovery.h"
#include "station/EveryStationScan.h"
#include "station/Protocol.h"
#include "station/ScanEngine.h"
#include "station/SharedState.h"
#include "station/StationLookup.h"
#include "station/StationTable.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kestrel::cli {

namespace {

// The one serial driver object of the process; SetUpProgram and OpenSerialPortAt configure it and
// point SerialDrv at it.
TSerialPortDriver serialPort;

bool HasFailure(const AdapterOutcome& adapter, ExitCode failure) {
    return std::any_of(adapter.messages.begin(), adapter.messages.end(),
                       [failure](const ShownMessage& message) {
                           // An adapter's failure kind is known only through the messages it
                           // showed, mapped back to an exit code by their text and title.
                           return FailureOfMessage(message.text, message.title) == failure;
                       });
}

// No raw frames anywhere (every adapter said so when it would not open): no
// right; else an adapter that would not open (a helper that is missing or
// broken, an adapter that went away) is a failure, whatever the others found.
ExitCode FailureOfAdapters(const std::vector<AdapterOutcome>& adapters) {
    // Without this, all_of over an empty list would be true and report ExitNoRawFrames for a scan
    // with no adapters.
    if (adapters.empty()) return ExitOk;
    const auto refused = [](const AdapterOutcome& a) { return HasFailure(a, ExitNoRawFrames); };
    // Two adapters, one refused and one open, do not stop here; the next check then gives
    // ExitFailure.
    if (std::all_of(adapters.begin(), adapters.end(), refused)) return ExitNoRawFrames;
    const auto failed = [&](const AdapterOutcome& a) {
        return refused(a) || HasFailure(a, ExitFailure);
    };
    return std::any_of(adapters.begin(), adapters.end(), failed) ? ExitFailure : ExitOk;
}

// The serial station's row alone, no adapter searched.
void ScanSerialStation(CollectedStationList& list) {
    // AdapterList is emptied so ScanStations reaches only the serial station, and it is restored
    // afterwards so later commands still see every adapter; the clear is needed because a
    // moved-from vector is not guaranteed to be empty.
    const std::vector<std::string> adapters = std::move(AdapterList);
    AdapterList.clear();
    ScanStations(list);
    AdapterList = adapters;
}

std::vector<ScannedRow> RowsOfScan(const EveryStationScan& scan) {
    std::vector<ScannedRow> rows;
    for (const ScannedStation& found : scan.stations) {
        const FoundStation& station = found.station;
        ScannedRow row;
        row.columns = MakeStationRow(station.addressText, found.link == SerialLink,
                                     station.identity, station.config);
        row.identity = station.identity;
        row.config = station.config;
        row.linkIndex = found.link;
        // Empty when linkIndex is not an index of AdapterList.
        row.adapter = AdapterOfLink(row.linkIndex);
        row.busy = station.busy;
        row.access = station.access;
        rows.push_back(row);
    }
    return rows;
}

} // namespace

// A serial port that another program holds is told at once: its station is
// not waited for.
void TellSerialBusy() {
    const SerialBusy& busy = LastSerialBusy();
    // An empty path means no busy port was recorded since the last ForgetSerialBusy.
    if (busy.path.empty()) return;
    std::fprintf(stderr, "kestrelctl: the serial port %s is busy: in use by %s\n",
                 busy.path.c_str(), busy.holder.Text().c_str());
}

bool SetUpProgram(const ProgramOptions& options) {
    PacketChannel = new TPacketChannel();
    ResetStationTable();
    if (options.serial) {
        serialPort.SetComPortSpeed(br19200);
        serialPort.SetComPortHwHandshaking(hhRTSCTS);
        SerialDrv = &serialPort;
        SerialDrv->PausePolling();
        // Clearing the record first means a -1 from detection is told as busy only when this
        // detection saw a busy port.
        ForgetSerialBusy();
        ComPortIndex = DetectComPort(*SerialDrv);
        if (ComPortIndex == -1) TellSerialBusy();
        BaudIndex = DetectBaudRate(*SerialDrv);
    } else {
        SerialDrv = nullptr;
        ComPortIndex = -1;
        // -1 in both indexes marks the absence of a serial port for SelectStation and for worker
        // jobs.
        BaudIndex = -1;
    }
    std::vector<std::string> adapters = ReadAdapterList();
    if (!options.adapters.empty()) {
        // Every name given must exist; the first unknown one ends set-up before AdapterList is
        // changed.
        for (const std::string& wanted : options.adapters) {
            if (std::find(adapters.begin(), adapters.end(), wanted) == adapters.end()) {
                std::fprintf(stderr, "kestrelctl: no adapter named %s\n",
                             TerminalText(wanted).c_str());
                return false;
            }
        }
        // Filtering keeps ReadAdapterList's order, not the order given: --adapter b --adapter a
        // over [a, b, c] gives [a, b].
        std::erase_if(adapters, [&](const std::string& name) {
            return std::find(options.adapters.begin(), options.adapters.end(), name) ==
                   options.adapters.end();
        });
    }
    AdapterList = adapters;
    return true;
}

bool OpenSerialPortAt(int port, int baud) {
    // The bounds match the four ComPortTable and five BaudRateTable entries read below; outside
    // them, the driver is not touched.
    if (port < 0 || port >= 4 || baud < 0 || baud >= 5) return false;
    serialPort.SetComPortSpeed(BaudRateTable[baud]);
    serialPort.SetComPortHwHandshaking(hhRTSCTS);
    serialPort.SetComPort(ComPortTable[port]);
    SerialDrv = &serialPort;
    if (!SerialDrv->Connect()) return false;
    SerialDrv->PausePolling();
    // The indexes are recorded only once the port has opened.
    ComPortIndex = port;
    BaudIndex = baud;
    return true;
}

std::string AdapterOfLink(int linkIndex) {
    // Negative or past-the-end indexes, as the serial link's may be, give an empty name.
    if (linkIndex < 0 || static_cast<size_t>(linkIndex) >= AdapterList.size()) return "";
    return AdapterList[static_cast<size_t>(linkIndex)];
}

// An adapter whose list may lack stations says so: answers lost even when
// asked again fail the command (exit 9, a command over several stations of
// which some failed); the limit of one adapter's list is a note.
ExitCode TellIncompleteLists(const std::vector<AdapterOutcome>& adapters) {
    ExitCode failure = ExitOk;
    for (size_t k = 0; k < adapters.size(); ++k) {
        // The kernel takes any byte but '/', ':' and blanks in a name.
        const std::string name = TerminalText(AdapterOfLink(static_cast<int>(k)));
        if (adapters[k].answersLost > 0) {
            std::fprintf(stderr,
                         "kestrelctl: %s: %d answers to discovery were lost for want of room, "
                         "even when asked again; stations may be missing from the list\n",
                         name.c_str(), adapters[k].answersLost);
            // The loop goes on, so every adapter with lost answers is reported, not just the
            // first.
            failure = ExitSomeFailed;
        }
        // Reaching the limit is only a note; it leaves failure unchanged.
        if (adapters[k].stationLimitReached)
            std::fprintf(stderr,
                         "kestrelctl: %s: %zu stations answered, the most one adapter lists; "
                         "any others are not listed\n",
                         name.c_str(), MostStationsPerAdapter);
    }
    return failure;
}

std::vector<ScannedRow> ScanAll(ExitCode& failure, bool readConfigs) {
    return ScanSite(failure, readConfigs).rows;
}

SiteScan ScanSite(ExitCode& failure, bool readConfigs) {
    EveryStationScan scan = ScanEveryStation(true, readConfigs);
    SiteScan site;
    failure = FailureOfAdapters(scan.adapters);
    // Called before the check below, so its messages print even when an adapter failed to open,
    // whose failure then takes precedence.
    const ExitCode incomplete = TellIncompleteLists(scan.adapters);
    if (failure == ExitOk) failure = incomplete;
    site.rows = RowsOfScan(scan);
    // Moved last, after RowsOfScan has read scan.stations.
    site.adapters = std::move(scan.adapters);
    return site;
}

int32_t PutInTable(const ScannedRow& row) {
    // The serial station's records are already in row 0, so nothing is written.
    if (row.linkIndex == SerialLink) return SerialStation;
    // Row 0 keeps the serial station's records when it was found.
    const bool serialFound =
        StationTable.StationCount > 0 && StationTable.linkIndexes[0] == SerialLink;
    const size_t at = serialFound ? 1 : 0;
    StationTable.identities[at] = row.identity;
    StationTable.configs[at] = row.config;
    StationTable.linkIndexes[at] = row.linkIndex;
    StationTable.StationCount = static_cast<int32_t>(at + 1);
    return static_cast<int32_t>(at);
}

std::vector<ScannedRow> DiscoverAll(ExitCode& failure) {
    return ScanAll(failure, false);
}

std::optional<StationName> ParseStationName(const std::string& text) {
    StationName wanted;
    if (text == "serial") {
        wanted.kind = StationName::Serial;
        return wanted;
    }
    if (!text.empty() && text[0] == '@') {
        const std::string number = text.substr(1);
        // At most three digits keeps stoi within range; "@007" is accepted as row 7, and "@0" is
        // refused below.
        if (number.empty() || number.size() > 3 ||
            !std::all_of(number.begin(), number.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        wanted.kind = StationName::Row;
        wanted.row = std::stoi(number);
        if (wanted.row < 1) return std::nullopt;
        return wanted;
    }
    // Anything that is neither "serial" nor "@N" must parse as an address.
    const auto address = ParseMacAddress(text);
    if (!address) return std::nullopt;
    wanted.address = *address;
    return wanted;
}

ExitCode SelectStation(const StationName& wanted) {
    if (wanted.kind == StationName::Serial) {
        CollectedStationList list;
        ScanSerialStation(list);
        if (list.rows.empty()) {
            // The busy port was already named on stderr by SetUpProgram, so only the code is
            // returned.
            if (ComPortIndex == -1 && !LastSerialBusy().path.empty()) return ExitBusy;
            std::fputs("kestrelctl: no station on the serial port\n", stderr);
            return ExitNoSuchStation;
        }
        StationTable.CurrentStation = SerialStation;
        return ExitOk;
    }
    if (wanted.kind == StationName::Row) {
        ExitCode failure = ExitOk;
        const auto rows = ScanAll(failure);
        if (wanted.row > static_cast<int>(rows.size())) {
            std::fprintf(stderr, "kestrelctl: the scan found %zu stations, no row %d\n",
                         rows.size(), wanted.row);
            // A scan failure is preferred as the exit code: an adapter that did not open may be
            // why row 3 is missing.
            return failure != ExitOk ? failure : ExitNoSuchStation;
        }
        // Rows are numbered from 1 on the command line, so @1 is rows[0].
        StationTable.CurrentStation = PutInTable(rows[static_cast<size_t>(wanted.row - 1)]);
        return ExitOk;
    }
    // An address: the identity request to it everywhere at once.
    std::vector<AdapterOutcome> adapters;
    // One address in, one result out: its table row, or a negative value when no adapter found it.
    const int row = FindStationsByAddress({wanted.address}, &adapters).front();
    if (row < 0) {
        std::fprintf(stderr, "kestrelctl: no station %s found\n", MacText(wanted.address).c_str());
        const ExitCode failure = FailureOfAdapters(adapters);
        return failure != ExitOk ? failure : ExitNoSuchStation;
    }
    StationTable.CurrentStation =
        StationTable.linkIndexes[static_cast<size_t>(row)] == SerialLink ? SerialStation : row;
    return ExitOk;
}

std::vector<LookedUpStation> LocateStations(const std::vector<MacAddress>& addresses,
                                            ExitCode& failure) {
    std::vector<AdapterOutcome> adapters;
    std::vector<LookedUpStation> stations = LookUpStations(addresses, &adapters);
    // Only adapter failures set failure; stations not found leave it alone.
    failure = FailureOfAdapters(adapters);
    return stations;
}

} // namespace kestrel::cli
