#include "station/StationLink.h"

#include "link/PacketChannel.h"
#include "platform/CurrentDirectory.h"
#include "platform/MessageBox.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

bool OpenStationLink() {
    const int32_t link = CurrentLinkIndex();
    if (link == SerialLink) return true;
    // The driver is opened with the start directory current, whatever a file
    // dialog has made current since; the user's directory comes back after.
    SavedDir = CurrentDirectory();
    SetCurrentDirectory(StartDir);
    const bool known = link >= 0 && static_cast<size_t>(link) < AdapterList.size();
    if (!known || !OpenPacketChannel(AdapterList[static_cast<size_t>(link)])) {
        SetCurrentDirectory(SavedDir);
        return false;
    }
    if (!EnablePacketFilter()) {
        SetCurrentDirectory(SavedDir);
        ShowMessage("Filter Error!", "Ethernet Card", MessageIcon::Warning);
        return false;
    }
    DrainPackets();
    SetCurrentDirectory(SavedDir);
    return true;
}

void CloseStationLink() {
    if (!CurrentStationIsSerial()) ClosePacketChannel();
}

namespace {

bool firmwareInfoAnswered = false;

// The current row's identity when the station answered discovery from
// another address than the one it announces; nullptr otherwise.
StationIdentity* IdentityWithOtherSource() {
    if (CurrentStationIsSerial()) return nullptr;
    const int32_t row = StationTable.CurrentStation;
    if (row < 0 || row >= StationTableRows) return nullptr;
    StationIdentity& identity = StationTable.identities[static_cast<size_t>(row)];
    const MacAddress source = identity.ReplySource();
    const bool noSource =
        std::all_of(source.begin(), source.end(), [](uint8_t b) { return b == 0; });
    if (noSource || source == identity.StationAddress()) return nullptr;
    return &identity;
}

bool NothingAnswered(const StationConfig& config) {
    return config.networkType == NetworkTypeUnknown && TextOf(config.addressText).empty();
}

} // namespace

bool FirmwareInfoAnswered() {
    return firmwareInfoAnswered;
}

void ReadCurrentStation() {
    std::memset(&CurrentFirmwareInfo, 0, sizeof CurrentFirmwareInfo);
    StationIdentity* const otherSource = IdentityWithOtherSource();
    // A station may answer identity requests only from where it answered
    // discovery: asked there for its firmware, it keeps its address for
    // the commands that it takes at the address it announces.
    firmwareInfoAnswered = QueryFirmwareInfo(CurrentFirmwareInfo);
    if (!firmwareInfoAnswered && otherSource) {
        const MacAddress announced = otherSource->StationAddress();
        otherSource->SetStationAddress(otherSource->ReplySource());
        firmwareInfoAnswered = QueryFirmwareInfo(CurrentFirmwareInfo);
        otherSource->SetStationAddress(announced);
    }
    std::memset(&CurrentConfig, 0, sizeof CurrentConfig);
    ReadStationConfig(CurrentConfig);
    // One that takes no command at the address it announces is asked at the
    // source of its answer, and addressed there from then on, as a scan does.
    if (otherSource && NothingAnswered(CurrentConfig)) {
        const MacAddress announced = otherSource->StationAddress();
        otherSource->SetStationAddress(otherSource->ReplySource());
        std::memset(&CurrentConfig, 0, sizeof CurrentConfig);
        if (!ReadStationConfig(CurrentConfig) && NothingAnswered(CurrentConfig))
            otherSource->SetStationAddress(announced);
    }
    const int32_t row = StationTable.CurrentStation;
    if (row >= 0 && row < StationTableRows)
        CurrentConfig.stationAddress =
            StationTable.identities[static_cast<size_t>(row)].StationAddress();
}

} // namespace kestrel
