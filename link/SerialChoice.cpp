/*
 * Applies a hand-picked port or speed to a serial component by table index, checking the index
 * before touching the port, and probes a new speed with an AT line.
 */
#include "link/SerialChoice.h"

#include "link/LinkLayer.h"
#include "platform/Wait.h"

#include <iterator>

namespace kestrel {

namespace {

constexpr int SettleMs = 10;
constexpr int ProbeAnswerSize = 10;

} // namespace

bool SelectComPort(TSerialPortDriver& port, int index) {
    if (index < 0 || index >= static_cast<int>(std::size(ComPortTable))) return false;
    if (port.Connected()) port.Disconnect();
    port.SetComPort(ComPortTable[index]);
    return port.Connect();
}

bool SelectBaudRate(TSerialPortDriver& port, int index) {
    if (index < 0 || index >= static_cast<int>(std::size(BaudRateTable))) return false;
    port.SetComPortSpeed(BaudRateTable[index]);
    // The speed change reprograms an open port and purges both queues; the probe goes out only
    // after this pause.
    SleepMs(SettleMs);
    port.SendString("AT\r\n");
    char answer[ProbeAnswerSize];
    // Any byte before the port's input silence timeout counts as an answer; its content is not
    // checked.
    return port.ReadData(answer, ProbeAnswerSize) > 0;
}

} // namespace kestrel
