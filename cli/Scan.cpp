#include "cli/Scan.h"

#include "cli/Capture.h"
#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/AdapterList.h"
#include "station/Discovery.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::cli {

namespace {

TSerialPortDriver serialPort;

std::string Hex(const void* data, size_t size) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text = "x";
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(Digits[bytes[i] >> 4]);
        text.push_back(Digits[bytes[i] & 15]);
    }
    return text;
}

std::vector<uint8_t> Unhex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string TextHex(const std::string& text) {
    return Hex(text.data(), text.size());
}
std::string UnhexText(const std::string& text) {
    const auto bytes = Unhex(text);
    return std::string(bytes.begin(), bytes.end());
}

// A worker's report of one station: one line of fields.
std::string StationLine(const FoundStation& station) {
    const StationConfig& c = station.config;
    std::ostringstream line;
    line << "ROW " << Hex(station.identity.bytes.data(), station.identity.bytes.size()) << ' '
         << TextHex(station.addressText) << ' '
         << Hex(c.stationAddress.data(), c.stationAddress.size()) << ' '
         << TextHex(TextOf(c.addressText)) << ' ' << c.networkType << ' '
         << TextHex(TextOf(c.essid)) << ' ' << c.channel << ' ' << c.domain << '\n';
    return line.str();
}

std::optional<FoundStation> ParseStationLine(const std::string& line) {
    std::istringstream in(line);
    std::string word, identity, addressText, stationAddress, text, essid;
    FoundStation station;
    StationConfig& c = station.config;
    std::memset(&c, 0, sizeof c);
    if (!(in >> word >> identity >> addressText >> stationAddress >> text >> c.networkType >>
          essid >> c.channel >> c.domain) ||
        word != "ROW")
        return std::nullopt;
    station.identity.Assign(Unhex(identity));
    station.addressText = UnhexText(addressText);
    const auto address = Unhex(stationAddress);
    if (address.size() == c.stationAddress.size())
        std::copy(address.begin(), address.end(), c.stationAddress.begin());
    SetText(c.addressText, UnhexText(text));
    SetText(c.essid, UnhexText(essid));
    return station;
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// In the worker: every row the scan adds goes to the parent at once.
class RowReporter : public StationListSink {
  public:
    explicit RowReporter(int fd) : fd_(fd) {}
    void DeleteAllRows() override {}
    void AddRow(const StationRow& row) override {
        const auto r = static_cast<size_t>(StationTable.StationCount);
        FoundStation station;
        station.identity = StationTable.identities[r];
        station.config = StationTable.configs[r];
        station.addressText = row[0];
        WriteAll(fd_, StationLine(station));
    }
    void DeleteRow(int) override {}
    void InsertRow(int, const StationRow&) override {}

  private:
    int fd_;
};

// Discovery alone on one adapter: each station's identity is reported with
// an unread configuration.
void DiscoverOnAdapter(int fd) {
    if (!OpenPacketChannel(AdapterList[0])) return;
    if (!EnablePacketFilter()) {
        ClosePacketChannel();
        return;
    }
    StationTable.CurrentStation = 0;
    StationTable.linkIndexes[0] = 0;
    const int found =
        StationsThatFit(0, DiscoverStations(StationTable.identities.data(), DiscoveryCapacity(0)));
    ClosePacketChannel();
    for (int n = 0; n < found; ++n) {
        FoundStation station;
        station.identity = StationTable.identities[static_cast<size_t>(n)];
        std::memset(&station.config, 0, sizeof station.config);
        station.config.networkType = NetworkTypeUnknown;
        station.addressText = StationAddressText(station.identity.StationAddress());
        WriteAll(fd, StationLine(station));
    }
}

bool discoveryOnly = false;

[[noreturn]] void RunAdapterWorker(const std::string& adapter, int fd) {
    ContinueCaptureInWorker();
    Messages().Reset();
    Messages().SetPrefix(adapter + ": ");
    AdapterList = {adapter};
    SerialDrv = nullptr;
    ComPortIndex = -1;
    ResetStationTable();
    if (discoveryOnly) {
        DiscoverOnAdapter(fd);
    } else {
        RowReporter reporter(fd);
        ScanStations(reporter);
    }
    WriteAll(fd, "END " + std::to_string(Messages().FirstFailure()) + "\n");
    FlushCapture();
    ::_exit(0);
}

struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
    std::vector<FoundStation> found;
    ExitCode failure = ExitOk;
    bool done = false;
};

std::vector<Worker> StartWorkers() {
    std::vector<Worker> workers(AdapterList.size());
    std::fflush(nullptr);
    for (size_t k = 0; k < AdapterList.size(); ++k) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) continue;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            RunAdapterWorker(AdapterList[k], ends[1]);
        }
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            continue;
        }
        workers[k].pid = pid;
        workers[k].fd = ends[0];
    }
    return workers;
}

void StopWorkers(std::vector<Worker>& workers) {
    for (Worker& worker : workers) {
        if (worker.pid > 0 && !worker.done) ::kill(worker.pid, SIGTERM);
    }
    for (Worker& worker : workers) {
        if (worker.fd >= 0) ::close(worker.fd);
        worker.fd = -1;
        if (worker.pid > 0) ::waitpid(worker.pid, nullptr, 0);
        worker.pid = -1;
    }
}

void TakeLines(Worker& worker) {
    size_t end;
    while ((end = worker.pending.find('\n')) != std::string::npos) {
        const std::string line = worker.pending.substr(0, end);
        worker.pending.erase(0, end + 1);
        if (line.rfind("END ", 0) == 0) {
            worker.failure = static_cast<ExitCode>(std::atoi(line.c_str() + 4));
        } else if (auto station = ParseStationLine(line)) {
            worker.found.push_back(*station);
        }
    }
}

// Reads the workers' reports until all have ended, or until stop says a
// report is the one looked for.
template <typename Stop> void CollectReports(std::vector<Worker>& workers, Stop stop) {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<size_t> owners;
        for (size_t k = 0; k < workers.size(); ++k) {
            if (workers[k].fd < 0 || workers[k].done) continue;
            fds.push_back({workers[k].fd, POLLIN, 0});
            owners.push_back(k);
        }
        if (fds.empty()) return;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Worker& worker = workers[owners[i]];
            char buffer[4096];
            const ssize_t n = ::read(worker.fd, buffer, sizeof buffer);
            if (n <= 0) {
                worker.done = true;
                continue;
            }
            const size_t before = worker.found.size();
            worker.pending.append(buffer, static_cast<size_t>(n));
            TakeLines(worker);
            for (size_t s = before; s < worker.found.size(); ++s)
                if (stop(owners[i], worker.found[s])) return;
        }
    }
}

ExitCode WorkersFailure(const std::vector<Worker>& workers) {
    if (workers.empty()) return ExitOk;
    const bool allRefused = std::all_of(workers.begin(), workers.end(), [](const Worker& w) {
        return w.failure == ExitNoRawFrames;
    });
    return allRefused ? ExitNoRawFrames : ExitOk;
}

std::vector<ScannedRow> RowsOfTable(const std::vector<StationRow>& rows) {
    std::vector<ScannedRow> scanned;
    for (size_t r = 0; r < rows.size() && r < StationTableRows; ++r) {
        ScannedRow row;
        row.columns = rows[r];
        row.identity = StationTable.identities[r];
        row.config = StationTable.configs[r];
        row.linkIndex = StationTable.linkIndexes[r];
        row.adapter = AdapterOfLink(row.linkIndex);
        scanned.push_back(row);
    }
    return scanned;
}

// The serial station's row, in this process, while the workers search.
void ScanSerialStation(CollectedStationList& list) {
    const std::vector<std::string> adapters = std::move(AdapterList);
    AdapterList.clear();
    ScanStations(list);
    AdapterList = adapters;
}

bool RowIs(const FoundStation& station, const MacAddress& address) {
    return station.addressText == StationAddressText(address) ||
           station.identity.StationAddress() == address;
}

} // namespace

bool SetUpProgram(const ProgramOptions& options) {
    PacketChannel = new TPacketChannel();
    ResetStationTable();
    if (options.serial) {
        serialPort.SetComPortSpeed(br19200);
        serialPort.SetComPortHwHandshaking(hhRTSCTS);
        SerialDrv = &serialPort;
        SerialDrv->PausePolling();
        ComPortIndex = DetectComPort(*SerialDrv);
        BaudIndex = DetectBaudRate(*SerialDrv);
    } else {
        SerialDrv = nullptr;
        ComPortIndex = -1;
        BaudIndex = -1;
    }
    std::vector<std::string> adapters = ReadAdapterList();
    if (!options.adapters.empty()) {
        for (const std::string& wanted : options.adapters) {
            if (std::find(adapters.begin(), adapters.end(), wanted) == adapters.end()) {
                std::fprintf(stderr, "kestrelctl: no adapter named %s\n", wanted.c_str());
                return false;
            }
        }
        std::erase_if(adapters, [&](const std::string& name) {
            return std::find(options.adapters.begin(), options.adapters.end(), name) ==
                   options.adapters.end();
        });
    }
    AdapterList = adapters;
    return true;
}

std::string AdapterOfLink(int linkIndex) {
    if (linkIndex < 0 || static_cast<size_t>(linkIndex) >= AdapterList.size()) return "";
    return AdapterList[static_cast<size_t>(linkIndex)];
}

namespace {
// The serial station, then every adapter's stations merged in adapter order;
// with discoveryOnly the workers skip the scan's pauses and configuration reads.
std::vector<ScannedRow> SearchAll(ExitCode& failure, bool withDiscoveryOnly) {
    discoveryOnly = withDiscoveryOnly;
    std::vector<Worker> workers = StartWorkers();
    discoveryOnly = false;
    CollectedStationList list;
    ScanSerialStation(list);
    CollectReports(workers, [](size_t, const FoundStation&) { return false; });
    StopWorkers(workers);
    for (size_t k = 0; k < workers.size(); ++k)
        AddAdapterStations(list, static_cast<int>(k), workers[k].found);
    failure = WorkersFailure(workers);
    return RowsOfTable(list.rows);
}
} // namespace

std::vector<ScannedRow> ScanAll(ExitCode& failure) {
    return SearchAll(failure, false);
}

std::vector<ScannedRow> DiscoverAll(ExitCode& failure) {
    return SearchAll(failure, true);
}

std::optional<MacAddress> ParseMacAddress(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        } else if (c != ' ' && c != '-' && c != ':' && c != '.') {
            return std::nullopt;
        }
    }
    if (digits.size() != 12) return std::nullopt;
    MacAddress address{};
    for (size_t i = 0; i < 6; ++i)
        address[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    return address;
}

std::string MacText(const MacAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address[0], address[1],
                  address[2], address[3], address[4], address[5]);
    return text;
}

std::optional<StationName> ParseStationName(const std::string& text) {
    StationName wanted;
    if (text == "serial") {
        wanted.kind = StationName::Serial;
        return wanted;
    }
    if (!text.empty() && text[0] == '@') {
        const std::string number = text.substr(1);
        if (number.empty() || number.size() > 3 ||
            !std::all_of(number.begin(), number.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        wanted.kind = StationName::Row;
        wanted.row = std::stoi(number);
        if (wanted.row < 1) return std::nullopt;
        return wanted;
    }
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
            return failure != ExitOk ? failure : ExitNoSuchStation;
        }
        StationTable.CurrentStation =
            rows[static_cast<size_t>(wanted.row - 1)].linkIndex == SerialLink ? SerialStation
                                                                              : wanted.row - 1;
        return ExitOk;
    }
    // An address: the first worker that reports it ends the search.
    std::vector<Worker> workers = StartWorkers();
    CollectedStationList list;
    if (SerialDrv) ScanSerialStation(list);
    if (!list.rows.empty() && (StationTable.identities[0].StationAddress() == wanted.address ||
                               list.rows[0][0] == StationAddressText(wanted.address))) {
        StopWorkers(workers);
        StationTable.CurrentStation = SerialStation;
        return ExitOk;
    }
    std::optional<std::pair<size_t, FoundStation>> hit;
    CollectReports(workers, [&](size_t k, const FoundStation& station) {
        if (!RowIs(station, wanted.address)) return false;
        hit = {k, station};
        return true;
    });
    const ExitCode failure = WorkersFailure(workers);
    StopWorkers(workers);
    if (!hit) {
        std::fprintf(stderr, "kestrelctl: no station %s found\n", MacText(wanted.address).c_str());
        return failure != ExitOk ? failure : ExitNoSuchStation;
    }
    StationTable.StationCount = 0;
    AddAdapterStations(list, static_cast<int>(hit->first), {hit->second});
    StationTable.CurrentStation = 0;
    return ExitOk;
}

std::vector<int> LocateStations(const std::vector<MacAddress>& addresses, ExitCode& failure) {
    const auto rows = ScanAll(failure);
    std::vector<int> found(addresses.size(), -1);
    for (size_t a = 0; a < addresses.size(); ++a) {
        for (size_t r = 0; r < rows.size(); ++r) {
            if (rows[r].columns[0] == StationAddressText(addresses[a]) ||
                rows[r].identity.StationAddress() == addresses[a]) {
                found[a] = static_cast<int>(r);
                break;
            }
        }
    }
    return found;
}

} // namespace kestrel::cli
