// The program's side of a scan for the end-to-end tests: the process-wide
// objects as the main window sets them up at start, and a station list that
// records its rows.
#pragma once

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/AdapterList.h"
#include "platform/MessageBox.h"
#include "platform/StationList.h"
#include "station/Discovery.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

#include <vector>

namespace kestrel::test {

using RecordedList = CollectedStationList;

// The process-wide objects as the main window sets them up at start.
class ProgramSide {
  public:
    ProgramSide() {
        ResetStationTable();
        serial_.SetComPortSpeed(br19200);
        serial_.SetComPortHwHandshaking(hhRTSCTS);
        SerialDrv = &serial_;
        serial_.PausePolling();
        PacketChannel = new TPacketChannel();
        ComPortIndex = DetectComPort(serial_);
        BaudIndex = DetectBaudRate(serial_);
        AdapterList = ReadAdapterList();
    }
    ~ProgramSide() {
        delete PacketChannel;
        PacketChannel = nullptr;
        SerialDrv = nullptr;
        AdapterList.clear();
    }

  private:
    TSerialPortDriver serial_;
    RecordingMessageBox messages_;
};

} // namespace kestrel::test
