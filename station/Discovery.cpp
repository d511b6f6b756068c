#include "station/Discovery.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "link/StationConversations.h"
#include "platform/AdapterList.h"
#include "platform/MessageBox.h"
#include "platform/RunAtOnce.h"
#include "platform/Wait.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationLocking.h"
#include "station/StationTable.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kestrel {

namespace {

constexpr int SerialProbeReplySize = 20;
// The times a read that lost answers on the way in is done again.
constexpr int ReadsAfterLoss = 2;

// The reads of one adapter's stations that exchange frames at once at most,
// once each has had its pauses: a larger burst of queries queues up on the
// way (the adapter, the link, the stations' side) past a reply's timeout.
constexpr int ReadsExchangingAtOnce = 256;

// Places for the reads that exchange frames. Thousands of threads wait for
// one asleep (the standard semaphore spins on the processor first).
class ExchangePlaces {
  public:
    explicit ExchangePlaces(int count) : free_(count) {}
    void Take() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void Give() {
        {
            const std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    int free_;
};

// A station left unread because its lock could not be taken (a lock folder
// or file that is not as it must be, which the user has to mend) is said,
// each fault once: a folder's fault is the same for every station. Stations
// are read only in a scan worker, which serves one adapter's part of one
// scan and ends, so every scan tells the fault again.
void TellUnlockedStation(const MacAddress& address, const std::string& error) {
    static std::mutex toldMutex;
    static std::set<std::string> told;
    {
        const std::lock_guard lock(toldMutex);
        if (!told.insert(error).second) return;
    }
    ShowMessage("The station " + StationAddressDashed(address) + " was left unread: " + error,
                "Scan", MessageIcon::Warning);
}

// Reads the configuration of the discovered station in row r, its pause
// before the station over. A station that does not take commands at its
// station address is tried once more at the source of its discovery reply,
// and addressed there from then on. A station that another program talks
// to is read once that program lets go of it, and listed from its discovery
// answer alone when it keeps it too long.
FoundStation ReadPausedStation(int row) {
    StationIdentity& identity = StationTable.identities[static_cast<size_t>(row)];
    const MacAddress address = identity.StationAddress();
    LockHolder holder;
    std::string error;
    switch (HoldStationLock(address, StationLockWaitMs, {}, holder, error)) {
    case StationLock::State::Taken:
        break;
    case StationLock::State::Busy: {
        FoundStation busy = UnreadStation(identity);
        busy.busy = true;
        return busy;
    }
    case StationLock::State::Failed:
        TellUnlockedStation(address, error);
        return UnreadStation(identity);
    case StationLock::State::Quit:
        return UnreadStation(identity);
    }
    // What the other program's queries brought in is not for us.
    DrainPackets();
    FoundStation station;
    station.addressText = StationAddressText(identity.StationAddress());
    StationConfig& config = station.config;
    config = StationConfig{};
    config.networkType = NetworkTypeUnknown;
    // Losses before the read are not its answers'.
    TakeLostPackets();
    bool whole = ReadStationConfig(config);
    // An answer lost for want of room (a burst of other stations' frames on
    // the adapter) is no silence of the station: it is read again.
    for (int again = 0; !whole && again < ReadsAfterLoss && TakeLostPackets() > 0; ++again)
        whole = ReadStationConfig(config);
    if (!whole) {
        identity.SetStationAddress(identity.ReplySource());
        ReadStationConfig(config);
    }
    // A station that answered none of its configuration is not asked more.
    if (ReadsAccessLists)
        station.access = config.answeredQueries != 0 ? ReadStationAccessList() : AccessListRead{};
    LetGoOfStationLock(address);
    station.identity = identity;
    return station;
}

FoundStation ReadDiscoveredStation(int row) {
    SleepMs(PauseBeforeStationMs);
    return ReadPausedStation(row);
}

// The adapter's channel, bound, or false. Nothing can answer on an adapter
// without a link (an unplugged port, a bridge with nothing attached): it is
// passed over like one whose channel cannot be bound, and searched again at
// the next scan.
bool BindAdapter(const std::string& name) {
    if (!AdapterHasCarrier(name)) return false;
    if (!OpenPacketChannel(name)) return false;
    if (EnablePacketFilter()) return true;
    ClosePacketChannel();
    return false;
}

// Binds the adapter, finds every station that answers and reports each
// unread, in answer order; the channel stays open. False when the adapter
// could not be bound (nothing reported).
bool FindEveryStation(const std::string& adapter, AdapterScanReport& report,
                      std::vector<StationIdentity>& found) {
    ResetStationTable();
    AdapterList = {adapter};
    if (!BindAdapter(adapter)) return false;
    const uint32_t lost = DiscoverEveryStation(found, MostStationsPerAdapter);
    report.Found(static_cast<int>(found.size()));
    if (lost > 0) report.Lost(lost);
    for (const StationIdentity& identity : found)
        report.Station(UnreadStation(identity));
    return true;
}

// Each station in a thread of its own with its own table (the station in
// row 0, on the adapter) and its own conversation over the open channel.
void ReadEveryStationAtOnce(const std::vector<StationIdentity>& found, AdapterScanReport& report) {
    StationConversations conversations;
    ExchangePlaces exchanging(ReadsExchangingAtOnce);
    RunAtOnce(found.size(), [&](size_t n) {
        StationTable.identities[0] = found[n];
        StationTable.CurrentStation = 0;
        StationTable.StationCount = 1;
        const std::array<MacAddress, 2> sources{found[n].StationAddress(), found[n].ReplySource()};
        SleepMs(PauseBeforeStationMs);
        exchanging.Take();
        FoundStation station;
        conversations.Converse(sources, [&] { station = ReadPausedStation(0); });
        exchanging.Give();
        report.Read(n, station);
    });
}

} // namespace

bool ReadsAccessLists = false;

AccessListRead ReadStationAccessList() {
    // What is unanswered is reported in the read; a box would only repeat it.
    const QuietMessageBoxes quiet;
    AccessListRead read;
    AccessMode mode{};
    if (QueryAccessMode(mode)) read.mode = mode;
    TAccessTable table;
    if (ReadAccessList(table) && AccessListCameWhole(table)) {
        read.entries.emplace();
        for (int i = 0; i < table.count; ++i)
            read.entries->push_back(table.Entry(i));
    }
    read.reported = table.reported;
    return read;
}

FoundStation UnreadStation(const StationIdentity& identity) {
    FoundStation station;
    station.identity = identity;
    station.config = StationConfig{};
    station.config.networkType = NetworkTypeUnknown;
    station.addressText = StationAddressText(identity.StationAddress());
    return station;
}

void ProbeSerialPort() {
    if (!SerialDrv || SerialDrv->Connected() || !SerialDrv->Connect()) return;
    SerialDrv->SendString("AT\r\n");
    char reply[SerialProbeReplySize];
    if (SerialDrv->ReadData(reply, SerialProbeReplySize) <= 0) SerialDrv->Disconnect();
}

bool SerialStationReachable() {
    return ComPortIndex != -1 && BaudIndex != -1 && SerialDrv && SerialDrv->Connected();
}

void AddSerialRow(StationListSink& list) {
    StationTable.CurrentStation = SerialStation;
    StationIdentity& identity = StationTable.identities[0];
    StationConfig& config = StationTable.configs[0];
    QueryStationIdentity(identity);
    ReadStationConfig(config);
    list.AddRow(
        MakeStationRow(StationAddressText(identity.StationAddress()), true, identity, config));
    StationTable.linkIndexes[0] = SerialLink;
    StationTable.StationCount = 1;
}

void ScanAdapterPart(const std::string& adapter, AdapterScanReport& report, bool readConfigs) {
    ResetStationTable();
    AdapterList = {adapter};
    if (!BindAdapter(adapter)) return;
    StationTable.CurrentStation = 0;
    StationTable.linkIndexes[0] = 0;
    const int found =
        StationsThatFit(0, DiscoverStations(StationTable.identities.data(), DiscoveryCapacity(0)));
    report.Found(found);
    if (!readConfigs) {
        ClosePacketChannel();
        for (int n = 0; n < found; ++n)
            report.Station(UnreadStation(StationTable.identities[static_cast<size_t>(n)]));
        return;
    }
    SleepMs(PauseAfterDiscoveryMs);
    const int taken = std::clamp(report.Taken(), 0, found);
    for (int row = 0; row < taken; ++row) {
        StationTable.CurrentStation = row;
        StationTable.linkIndexes[static_cast<size_t>(row)] = 0;
        report.Station(ReadDiscoveredStation(row));
        StationTable.StationCount = row + 1;
    }
    StationTable.CurrentStation = StationTable.StationCount;
    ClosePacketChannel();
}

void DiscoverEveryStationOnAdapter(const std::string& adapter, AdapterScanReport& report) {
    std::vector<StationIdentity> found;
    if (FindEveryStation(adapter, report, found)) ClosePacketChannel();
}

void DiscoverAndReadEveryStationOnAdapter(const std::string& adapter, AdapterScanReport& report) {
    std::vector<StationIdentity> found;
    if (!FindEveryStation(adapter, report, found)) return;
    SleepMs(PauseAfterDiscoveryMs);
    ReadEveryStationAtOnce(found, report);
    ClosePacketChannel();
}

bool IdentifyOnAdapter(const std::string& adapter, const std::vector<MacAddress>& addresses,
                       const std::function<void(size_t, const StationIdentity&)>& answered) {
    ResetStationTable();
    AdapterList = {adapter};
    if (!BindAdapter(adapter)) return false;
    IdentifyStations(addresses, answered);
    ClosePacketChannel();
    return true;
}

int DiscoveryCapacity(int stationCount) {
    if (stationCount >= StationTableRows) return 0;
    return std::max(DiscoveryRowTarget - stationCount, 1);
}

int StationsThatFit(int stationCount, int found) {
    return std::clamp(found, 0, std::max(StationTableRows - stationCount, 0));
}

std::string StationAddressText(const MacAddress& address) {
    std::string text;
    char group[4];
    for (uint8_t byte : address) {
        std::snprintf(group, sizeof group, "%02X ", byte);
        text += group;
    }
    return text;
}

StationRow MakeStationRow(const std::string& addressText, bool serial,
                          const StationIdentity& identity, const StationConfig& config) {
    std::string type = config.networkType == NetworkTypeUnknown
                           ? std::string(serial ? "   " : "  ")
                           : NetworkTypeName(config.networkType);
    return {addressText,
            serial ? "RS232" : "Ethernet",
            std::move(type),
            std::to_string(config.channel),
            identity.Manufacturer(),
            TextOf(config.essid),
            DomainName(config.domain)};
}

} // namespace kestrel
