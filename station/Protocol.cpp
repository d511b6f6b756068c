#include "station/Protocol.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/MessageBox.h"
#include "platform/RebootWait.h"
#include "platform/Wait.h"
#include "station/ByteOrder.h"
#include "station/ConfigRead.h"
#include "station/RebootWait.h"
#include "station/StationTable.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace kestrel {

std::string SessionPassword;

namespace {

constexpr int32_t DiscoveryTimeoutMs = 200;
constexpr int32_t IdentityTimeoutMs = 500;
constexpr int32_t FirmwareInfoTimeoutMs = 1000;
constexpr int32_t ConfigTimeoutMs = 3000;

constexpr int DiscoveryRounds = 2;
constexpr int DiscoveryReceivesPerRound = 15;
constexpr int IdentityReceives = 5;
constexpr int AckReadsAfterStore = 20;
constexpr int RebootPolls = 3;
constexpr int ProbeAnswerSize = 20;

constexpr int AnswerBufferSize = 500;

// Answers are kept zero-terminated inside the buffer, so at most 499 bytes
// are read. Each thread's own, as are the table and the link's frames.
thread_local std::array<char, AnswerBufferSize> answerBuffer{};

std::string_view ReceiveAnswer() {
    const int received = ReceiveReplyLine(answerBuffer.data(), AnswerBufferSize - 1);
    const size_t length = static_cast<size_t>(std::clamp(received, 0, AnswerBufferSize - 1));
    answerBuffer[length] = '\0';
    return std::string_view(answerBuffer.data(), length);
}

// The answer without its line end: the last two characters are dropped.
std::string_view WithoutLineEnd(std::string_view answer) {
    return answer.substr(0, answer.size() >= 2 ? answer.size() - 2 : 0);
}

bool ContainsAny(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

MacAddress CurrentRowStationAddress() {
    const int32_t row = StationTable.CurrentStation;
    if (row < 0 || row >= StationTableRows) return BroadcastAddress;
    return StationTable.identities[static_cast<size_t>(row)].StationAddress();
}

MacAddress AdapterAddress() {
    MacAddress address{};
    if (PacketChannel)
        std::copy(PacketChannel->AdapterAddress.begin(), PacketChannel->AdapterAddress.end(),
                  address.begin());
    return address;
}

std::array<uint8_t, FrameHeaderSize> IdentityRequest(const MacAddress& destination,
                                                     const MacAddress& source) {
    FrameHeader header;
    header.destination = destination;
    header.source = source;
    header.type = IdentityRequestFrame;
    std::array<uint8_t, FrameHeaderSize> request{};
    header.WriteTo(request);
    return request;
}

bool IsIdentityReply(std::span<const uint8_t> frame) {
    return !frame.empty() && IsFrameOf(frame, ProtocolMarker, IdentityReplyFrame);
}

// A unicast request takes its reply only from the station asked; the serial
// link's broadcast takes any.
bool IsReplyFrom(std::span<const uint8_t> frame, const MacAddress& destination) {
    return destination[0] == 0xFF ||
           ReadMac(frame, StationIdentity::ReplySourceOffset) == destination;
}

// The serial station answers the probe in command mode; silence means the
// port is given up until it is opened again.
bool ProbeSerialStation() {
    if (!SerialDrv) return false;
    SerialDrv->SendString("AT\r\n");
    char answer[ProbeAnswerSize];
    if (SerialDrv->ReadData(answer, ProbeAnswerSize) > 0) return true;
    SerialDrv->Disconnect();
    return false;
}

// Takes the identity reply from destination, in at most IdentityReceives
// receives; returns its length, 0 when none came. On a segment where other
// programs talk to other stations, their answers reach us too: a frame from
// another station is passed over without using up a receive (within the time
// the receives take at most), or a few of them would make a station that
// answers look silent.
int ReceiveIdentityReply(std::array<uint8_t, StationIdentitySize>& reply,
                         const MacAddress& destination, int32_t timeoutMs) {
    const uint32_t start = TickCountMs();
    const int64_t limitMs = int64_t{IdentityReceives} * timeoutMs;
    int receives = 0;
    int accepted = 0;
    while (receives < IdentityReceives && accepted == 0) {
        const int64_t left = limitMs - static_cast<int64_t>(TickCountMs() - start);
        if (left <= 0) break;
        StationTable.ReplyTimeout = static_cast<int32_t>(std::min<int64_t>(timeoutMs, left));
        reply.fill(0);
        const int length = ReceiveFrame(reply.data(), static_cast<int>(reply.size()));
        const auto frame =
            std::span<const uint8_t>(reply.data(), static_cast<size_t>(std::max(length, 0)));
        if (IsIdentityReply(frame) && IsReplyFrom(frame, destination))
            accepted = length;
        else if (length <= 0 || IsReplyFrom(frame, destination))
            ++receives;
    }
    StationTable.ReplyTimeout = timeoutMs;
    return accepted;
}

// The identity exchange that QueryStationIdentity and QueryFirmwareInfo share.
bool ExchangeIdentity(StationIdentity& identity, int32_t timeoutMs, bool pausePolling) {
    StationTable.ReplyTimeout = timeoutMs;
    const bool serial = CurrentStationIsSerial();
    MacAddress destination;
    MacAddress source;
    if (serial) {
        if (!ProbeSerialStation()) return false;
        destination = BroadcastAddress;
        source = SerialHostAddress;
        SerialDrv->FlushBuffers(true, false);
        SerialDrv->SendString("ATO\r\n");
        if (pausePolling) SerialDrv->PausePolling();
    } else {
        destination = CurrentRowStationAddress();
        source = AdapterAddress();
    }
    const auto request = IdentityRequest(destination, source);
    SendFrame(request.data(), static_cast<int>(request.size()));

    std::array<uint8_t, StationIdentitySize> reply{};
    const int accepted = ReceiveIdentityReply(reply, destination, timeoutMs);
    if (serial) SerialDrv->SendString("+++");
    if (accepted == 0) return false;
    identity.Assign(std::span<const uint8_t>(reply.data(), static_cast<size_t>(accepted)));
    return true;
}

// One receive of discovery: the station address of an identity reply, or
// nothing for silence or any other frame. The reply stays in reply.
std::optional<MacAddress> ReceiveDiscoveryReply(std::array<uint8_t, StationIdentitySize>& reply) {
    reply.fill(0);
    const int length = ReceiveFrame(reply.data(), static_cast<int>(reply.size()));
    const auto frame =
        std::span<const uint8_t>(reply.data(), static_cast<size_t>(std::max(length, 0)));
    if (!IsIdentityReply(frame)) return std::nullopt;
    return ReadMac(reply, StationIdentity::StationAddressOffset);
}

// Sends a query and takes its answer without the line end; false when none came.
bool AskStation(const char* command, std::string& answer) {
    SendCommandLine(command);
    const std::string_view received = ReceiveAnswer();
    if (received.empty()) return false;
    answer.assign(WithoutLineEnd(received));
    return true;
}

int32_t NetworkTypeOf(std::string_view answer) {
    const int keyword = MatchKeyword(answer, &NetworkTypeKeywords[0][0], NetworkTypeKeywordWidth);
    if (keyword >= 0) return keyword;
    const int64_t numbered = int64_t{LeadingNumber(answer)} - 1;
    return numbered >= 1 && numbered <= 4 ? static_cast<int32_t>(numbered) : 0;
}

int32_t DomainOf(std::string_view answer) {
    return std::max(MatchKeyword(answer, &DomainNames[0][0], DomainNameWidth), 0);
}

// A line end or (in the quoted ESSID) a double quote would reach the station
// as the end of the command and the start of another.
bool EssidIsSendable(std::string_view essid) {
    if (!ContainsAny(essid, "\"\r\n")) return true;
    ShowMessage("The ESSID must not contain a double quote, a carriage return or a line feed.",
                "Configuration", MessageIcon::Warning);
    return false;
}

bool PasswordIsSendable(std::string_view password) {
    if (!ContainsAny(password, "\r\n")) return true;
    ShowMessage("The password must not contain a carriage return or a line feed.", "Open Session",
                MessageIcon::Warning);
    return false;
}

// True when the station confirmed the setting.
bool SendSetting(const std::string& command) {
    SendCommandLine(command.c_str());
    return ReceiveAnswer().find("OK") != std::string_view::npos;
}

} // namespace

int32_t LeadingNumber(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{1} << 32);
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int DiscoverStations(StationIdentity* slots, int capacity) {
    if (capacity <= 0 || !slots) return 0;
    ReadAdapterAddress();
    const auto request = IdentityRequest(BroadcastAddress, AdapterAddress());
    StationTable.ReplyTimeout = DiscoveryTimeoutMs;

    int count = 0;
    std::array<uint8_t, StationIdentitySize> reply{};
    for (int round = 0; round < DiscoveryRounds; ++round) {
        SendFrame(request.data(), static_cast<int>(request.size()));
        for (int attempt = 0; attempt < DiscoveryReceivesPerRound; ++attempt) {
            const auto station = ReceiveDiscoveryReply(reply);
            if (!station) continue;
            const bool known = std::any_of(slots, slots + count, [&](const StationIdentity& slot) {
                return slot.StationAddress() == *station;
            });
            if (known) continue;
            slots[count].Assign(reply);
            if (++count >= capacity) return count;
        }
    }
    return count;
}

uint32_t DiscoverEveryStation(std::vector<StationIdentity>& found, size_t most) {
    // The times discovery asks again when answers were lost.
    constexpr int AsksAfterLoss = 3;
    found.clear();
    if (most == 0) return 0;
    ReadAdapterAddress();
    // Losses before the request are not its answers'.
    TakeLostPackets();
    const auto request = IdentityRequest(BroadcastAddress, AdapterAddress());
    StationTable.ReplyTimeout = DiscoveryTimeoutMs;

    std::array<uint8_t, StationIdentitySize> reply{};
    std::set<MacAddress> known;
    uint32_t lastNewAt = TickCountMs();
    // One receive; a station not yet found is kept. False for silence.
    const auto takeReply = [&] {
        reply.fill(0);
        const int length = ReceiveFrame(reply.data(), static_cast<int>(reply.size()));
        if (length <= 0) return false;
        const auto frame = std::span<const uint8_t>(reply.data(), static_cast<size_t>(length));
        if (!IsIdentityReply(frame)) return true;
        if (!known.insert(ReadMac(reply, StationIdentity::StationAddressOffset)).second)
            return true;
        found.emplace_back().Assign(reply);
        lastNewAt = TickCountMs();
        return true;
    };
    for (int round = 0; round < DiscoveryRounds; ++round) {
        SendFrame(request.data(), static_cast<int>(request.size()));
        // Its answers are still to come, however long the round before
        // heard nothing new.
        lastNewAt = TickCountMs();
        for (int attempt = 0; attempt < DiscoveryReceivesPerRound && found.size() < most; ++attempt)
            takeReply();
    }
    // Stations still answering when the rounds are over are waited for as
    // long as a round waits after a reply, counted from the last request
    // (other frames may have taken every receive of its round); only a new
    // station starts the wait again, so answers repeated without end cannot
    // hold the scan.
    constexpr uint32_t QuietMs = DiscoveryReceivesPerRound * DiscoveryTimeoutMs;
    while (found.size() < most && TickCountMs() - lastNewAt < QuietMs)
        takeReply();
    // Every station answers again: the ones lost may come through now. A
    // round ends when the adapter falls silent.
    uint32_t lost = TakeLostPackets();
    for (int ask = 0; lost > 0 && ask < AsksAfterLoss && found.size() < most; ++ask) {
        SendFrame(request.data(), static_cast<int>(request.size()));
        const uint32_t start = TickCountMs();
        while (found.size() < most && TickCountMs() - start < QuietMs && takeReply()) {
        }
        lost = TakeLostPackets();
    }
    return found.size() < most ? lost : 0;
}

bool QueryStationIdentity(StationIdentity& identity) {
    return ExchangeIdentity(identity, IdentityTimeoutMs, true);
}

void IdentifyStations(const std::vector<MacAddress>& addresses,
                      const std::function<void(size_t, const StationIdentity&)>& answered) {
    constexpr uint32_t RoundMs = 4 * IdentityTimeoutMs;
    std::vector<bool> heard(addresses.size(), false);
    const MacAddress source = AdapterAddress();
    StationTable.ReplyTimeout = IdentityTimeoutMs;
    std::array<uint8_t, StationIdentitySize> reply{};
    for (int round = 0; round < IdentityReceives; ++round) {
        size_t asked = 0;
        for (size_t n = 0; n < addresses.size(); ++n) {
            if (heard[n]) continue;
            const auto request = IdentityRequest(addresses[n], source);
            SendFrame(request.data(), static_cast<int>(request.size()));
            ++asked;
        }
        if (asked == 0) return;
        // The round ends when the adapter falls silent, or at the latest when
        // a reply to the last request could no longer be on its way.
        const uint32_t roundStart = TickCountMs();
        while (TickCountMs() - roundStart < RoundMs) {
            reply.fill(0);
            const int length = ReceiveFrame(reply.data(), static_cast<int>(reply.size()));
            if (length <= 0) break;
            const auto frame = std::span<const uint8_t>(reply.data(), static_cast<size_t>(length));
            if (!IsIdentityReply(frame)) continue;
            const MacAddress from = ReadMac(frame, StationIdentity::ReplySourceOffset);
            for (size_t n = 0; n < addresses.size(); ++n) {
                if (heard[n] || addresses[n] != from) continue;
                heard[n] = true;
                StationIdentity identity;
                identity.Assign(frame);
                answered(n, identity);
            }
        }
    }
}

bool QueryFirmwareInfo(FirmwareInfo& info) {
    StationIdentity identity;
    if (!ExchangeIdentity(identity, FirmwareInfoTimeoutMs, false)) return false;
    FillFirmwareInfo(info, identity);
    return true;
}

bool ReadStationConfig(StationConfig& config) {
    StationTable.ReplyTimeout = ConfigTimeoutMs;
    if (CurrentStationIsSerial()) {
        if (SerialDrv) {
            SerialDrv->FlushBuffers(true, true);
            SerialDrv->SendString("+++\r\n");
        }
    } else {
        DrainPackets();
    }
    config.answeredQueries = 0;
    std::string answer;
    if (!AskStation("ATn\r\n", answer)) {
        config.networkType = NetworkTypeUnknown;
        return false;
    }
    config.networkType = NetworkTypeOf(answer);
    config.answeredQueries |= ConfigQueryNetworkType;
    if (!AskStation("ATi\r\n", answer)) return false;
    SetText(config.addressText, answer);
    config.answeredQueries |= ConfigQueryMacId;
    if (!AskStation("ATESSID\r\n", answer)) return false;
    SetText(config.essid, answer);
    config.answeredQueries |= ConfigQueryEssid;
    if (!AskStation("AT#c\r\n", answer)) return false;
    config.channel = LeadingNumber(answer);
    config.answeredQueries |= ConfigQueryChannel;
    if (!AskStation("ATdomain\r\n", answer)) return false;
    config.domain = DomainOf(answer);
    config.answeredQueries |= ConfigQueryDomain;
    return true;
}

namespace {
thread_local bool lastStoreAnswered = false;
} // namespace

bool LastStoreAnswered() {
    return lastStoreAnswered;
}

bool WriteStationConfig(const StationConfig& config) {
    lastStoreAnswered = false;
    const std::string essid = TextOf(config.essid);
    if (!EssidIsSendable(essid)) return false;
    if (CurrentStationIsSerial() && SerialDrv) SerialDrv->SendString("+++\r\n");
    const bool taken =
        SendSetting("ATn" + std::to_string(int64_t{config.networkType} + 1) + "\r\n") &&
        SendSetting("ATESSID=\"" + essid + "\"\r\n") &&
        SendSetting("ATc=" + std::to_string(config.channel) + "\r\n");
    // A setting lost on the way or refused would leave a half change: the
    // restart without storing drops what the station took, and nothing is
    // stored that was not asked for as a whole.
    if (!taken) {
        WaitForReboot(RebootPolls);
        return false;
    }
    SendCommandLine("AT&w\r\n");
    for (int read = 0; read < AckReadsAfterStore; ++read) {
        if (!ReceiveAnswer().empty()) {
            lastStoreAnswered = true;
            return WaitForReboot(RebootPolls);
        }
    }
    return false;
}

bool OpenSession() {
    if (SessionPassword.empty()) {
        ShowMessage("No Password", "Open Session", MessageIcon::Question);
        return false;
    }
    if (!PasswordIsSendable(SessionPassword)) return false;
    SendCommandLine(("AT#999=1/" + SessionPassword + "\r\n").c_str());
    const std::string_view answer = ReceiveAnswer();
    if (answer.empty()) {
        ShowMessage("No Response", "Open Session", MessageIcon::Error);
        return false;
    }
    if (answer.find("OK") == std::string_view::npos) {
        ShowMessage("Error Password", "Open Session", MessageIcon::Warning);
        return false;
    }
    return true;
}

void CloseSession() {
    SendCommandLine("AT#999=0\r\n");
    if (ReceiveAnswer().empty()) ShowMessage("No Response", "Close Session", MessageIcon::Error);
}

int MatchKeyword(std::string_view reply, const char* table, int slotWidth) {
    if (!table || slotWidth <= 0) return -1;
    std::vector<std::string_view> keywords;
    for (const char* slot = table; slot[0] != '$'; slot += slotWidth)
        keywords.emplace_back(slot, std::find(slot, slot + slotWidth, '\0') - slot);
    const auto occurs = [&](std::string_view keyword) {
        return !keyword.empty() && reply.find(keyword) != std::string_view::npos;
    };
    // A keyword inside a longer one that also occurs yields to it ("Bss" to "IBss").
    for (size_t index = 0; index < keywords.size(); ++index) {
        if (!occurs(keywords[index])) continue;
        const bool longerOccurs = std::any_of(keywords.begin(), keywords.end(), [&](auto other) {
            return other.size() > keywords[index].size() &&
                   other.find(keywords[index]) != std::string_view::npos && occurs(other);
        });
        if (!longerOccurs) return static_cast<int>(index);
    }
    return -1;
}

bool WaitForReboot(int polls) {
    RebootPollCount = polls;
    const auto& show = RebootWaitShow();
    const int result = show ? show() : PollRebootingStation();
    return result == ModalResultOk;
}

} // namespace kestrel
