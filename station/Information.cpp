#include "station/Information.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/MessageBox.h"
#include "station/ConfigRead.h"
#include "station/Discovery.h"
#include "station/Protocol.h"
#include "station/StationTable.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kestrel {

namespace {

struct ChannelRun {
    int32_t first;
    int32_t last;
};

// By domain index: FCC, IC, ETSI, Spain, France, MKK.
constexpr ChannelRun ChannelRuns[DomainNameCount] = {{1, 11},  {1, 11},  {1, 13},
                                                     {10, 11}, {10, 13}, {14, 14}};

constexpr int ReplyBufferSize = 500;
constexpr int SilentCloseReplySize = 200;

bool KnownDomain(int32_t domain) {
    return domain >= 0 && domain < DomainNameCount;
}

// Sends a query; the reply's text, or empty when none came.
std::string Ask(const char* command) {
    std::array<char, ReplyBufferSize> reply{};
    SendCommandLine(command);
    const int received = ReceiveReplyLine(reply.data(), ReplyBufferSize);
    return std::string(reply.data(), static_cast<size_t>(std::clamp(received, 0, ReplyBufferSize)));
}

void Refuse(const std::string& why) {
    ShowMessage(why, "Configuration", MessageIcon::Warning);
}

} // namespace

std::string ChannelName(int32_t channel) {
    if (channel < FirstChannel || channel > LastChannel) return {};
    const int mhz = channel == LastChannel ? 2484 : 2407 + 5 * channel;
    char name[32];
    std::snprintf(name, sizeof name, "CH%2d, %dMHz", static_cast<int>(channel), mhz);
    return name;
}

std::vector<int32_t> ChannelPlan(int32_t domain) {
    std::vector<int32_t> channels;
    if (!KnownDomain(domain)) return channels;
    const ChannelRun run = ChannelRuns[domain];
    for (int32_t channel = run.first; channel <= run.last; ++channel)
        channels.push_back(channel);
    return channels;
}

int ChannelPosition(int32_t domain, int32_t channel) {
    if (!KnownDomain(domain)) return -1;
    const ChannelRun run = ChannelRuns[domain];
    if (channel < run.first || channel > run.last) return -1;
    return static_cast<int>(channel - run.first);
}

int32_t ChannelAtPosition(int32_t domain, int position) {
    if (!KnownDomain(domain) || position < 0) return -1;
    const ChannelRun run = ChannelRuns[domain];
    if (position > run.last - run.first) return -1;
    return run.first + position;
}

std::string FormatVersionText(const FirmwareInfo& info) {
    const std::string version = TextOf(info.version);
    if (version == "2.1") return "2.0.0";
    if (version == "0.0") return "0.0.0";
    // The field holds the two version bytes as they came, around the ".";
    // bytes after a short text are the field's zeros.
    const auto first = static_cast<unsigned char>(info.version[0]);
    const auto second = static_cast<unsigned char>(info.version[2]);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d", first, second >> 4, second & 0x0F);
    return text;
}

int NetworkTypeItem(int32_t networkType) {
    constexpr int lastItem = NetworkTypeAccessPoint;
    if (networkType < 0) return -1;
    return std::min<int32_t>(networkType, lastItem);
}

bool UpgradesWithoutSession(const FirmwareInfo& info) {
    return TextOf(info.version) == "0.0";
}

StationButtons EnabledStationButtons(std::string_view password, const FirmwareInfo& info) {
    const bool withPassword = !password.empty();
    return {withPassword, withPassword, withPassword || UpgradesWithoutSession(info)};
}

std::string QueryAccessStatus() {
    const std::string count = Ask("ATsn\r\n");
    if (count.empty()) return "No information";
    const std::string mode = Ask("ATsa\r\n");
    // No mode is guessed when the station does not say it.
    if (mode.empty()) return "No information";
    // "1" is include mode, as the access control editor reads it: the listed
    // computers are the ones allowed.
    const bool include = mode[0] == '1';
    return "Current Status : " + std::to_string(LeadingNumber(count)) +
           (include ? " computers allowed" : " computers denied");
}

void CloseSessionSilently() {
    std::array<char, SilentCloseReplySize> reply{};
    SendCommandLine("AT#999=0\r\n");
    ReceiveReplyLine(reply.data(), SilentCloseReplySize);
}

std::string EssidRefusal(std::string_view essid) {
    constexpr size_t essidCharacters = EssidWidth - 1;
    if (essid.size() > essidCharacters)
        return "The ESSID can hold at most " + std::to_string(essidCharacters) +
               " characters; nothing was sent.";
    if (essid.find_first_of("\"\r\n") != std::string_view::npos)
        return "The ESSID must not contain a double quote, a carriage return or a line feed.";
    return {};
}

bool ConfigChangeIsSendable(const ConfigChange& change, int32_t domain) {
    if (const std::string why = EssidRefusal(change.essid); !why.empty()) {
        Refuse(why);
        return false;
    }
    if (ChannelAtPosition(domain, change.channelPosition) < 0) {
        Refuse("Choose a channel from the list; nothing was sent.");
        return false;
    }
    // With no type chosen the station would be sent "ATn0", a setting nobody asked for.
    if (change.networkType < 0) {
        Refuse("Choose a network type; nothing was sent.");
        return false;
    }
    return true;
}

bool ModifyStationConfig(const ConfigChange& change, const StationConfig& current,
                         const FirmwareInfo& info, StationListSink& list) {
    if (!ConfigChangeIsSendable(change, current.domain)) return false;
    // The write sends type, ESSID and channel together: a field whose query
    // went unanswered would reach the station as what the form was left with.
    if (const std::string why = PartialReadRefusal(current); !why.empty()) {
        Refuse(why);
        return false;
    }
    if (!OpenSession()) return false;
    StationConfig written = current;
    written.networkType = change.networkType;
    SetText(written.essid, change.essid);
    written.channel = ChannelAtPosition(current.domain, change.channelPosition);
    if (!WriteStationConfig(written)) {
        ShowMessage("Configure modifies Fail", "", MessageIcon::None);
        return false;
    }
    RefreshStationRow(list, written, info);
    ShowMessage("Configure has been modify", "Configuration", MessageIcon::None);
    return true;
}

bool OpenUpgradeSession(const FirmwareInfo& info) {
    return UpgradesWithoutSession(info) || OpenSession();
}

void RereadStationAfterUpgrade(FirmwareInfo& info, StationConfig& config) {
    if (CurrentLinkIndex() == SerialLink) {
        if (SerialDrv) {
            // The transfer leaves the station in data mode, where the re-read's
            // "AT" probe goes unanswered and gives up the port: "+++" (never
            // answered) brings it back to command mode first. Only what came
            // in (retried transfer frames) is discarded, never our output:
            // the line time is an estimate, and a port may hold written bytes
            // past it (a pseudo-terminal until the kernel hands them on, a
            // USB adapter in its own buffer). Purging them would lose the end
            // acknowledgement, leaving the station waiting, or the "+++",
            // leaving it in data mode and the port given up.
            SerialDrv->WaitForOutputToLeave();
            SerialDrv->SendString("+++");
            SerialDrv->WaitForOutputToLeave();
            SerialDrv->FlushBuffers(true, false);
        }
    } else {
        DrainPackets();
    }
    const MacAddress stationAddress = config.stationAddress;
    std::memset(&info, 0, sizeof info);
    QueryFirmwareInfo(info);
    std::memset(&config, 0, sizeof config);
    ReadStationConfig(config);
    config.stationAddress = stationAddress;
}

StationRow MakeRefreshedStationRow(const StationConfig& config, const FirmwareInfo& info,
                                   bool serial) {
    return {StationAddressText(config.stationAddress),
            serial ? "RS232" : "Ethernet",
            config.networkType == NetworkTypeUnknown ? std::string("   ")
                                                     : NetworkTypeName(config.networkType),
            std::to_string(config.channel),
            TextOf(info.manufacturer),
            TextOf(config.essid),
            DomainName(config.domain)};
}

void RefreshStationRow(StationListSink& list, const StationConfig& config,
                       const FirmwareInfo& info) {
    const int32_t row = StationTable.CurrentStation;
    if (row < 0 || row >= StationTable.StationCount) return;
    list.DeleteRow(row);
    list.InsertRow(row, MakeRefreshedStationRow(config, info, CurrentLinkIndex() == SerialLink));
}

} // namespace kestrel
