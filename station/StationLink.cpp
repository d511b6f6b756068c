#include "station/StationLink.h"

#include "link/PacketChannel.h"
#include "platform/CurrentDirectory.h"
#include "platform/MessageBox.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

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

void ReadCurrentStation() {
    std::memset(&CurrentFirmwareInfo, 0, sizeof CurrentFirmwareInfo);
    QueryFirmwareInfo(CurrentFirmwareInfo);
    std::memset(&CurrentConfig, 0, sizeof CurrentConfig);
    ReadStationConfig(CurrentConfig);
    const int32_t row = StationTable.CurrentStation;
    if (row >= 0 && row < StationTableRows)
        CurrentConfig.stationAddress =
            StationTable.identities[static_cast<size_t>(row)].StationAddress();
}

} // namespace kestrel
