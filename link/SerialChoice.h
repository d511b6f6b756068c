// Picking the serial port and speed by hand: each choice is applied to the
// serial component at once, and a speed is probed with "AT". The indexes are
// those of ComPortTable and BaudRateTable (link/LinkLayer.h).
#pragma once

#include "link/SerialPortDriver.h"

namespace kestrel {

// Closes the port if open, then opens COM index+1. False when it does not
// open (the port stays closed); false without touching the port when the
// index is not one of the four ports.
bool SelectComPort(TSerialPortDriver& port, int index);

// Sets the speed (an open port is reprogrammed at once), waits 10 ms, sends
// "AT\r\n" and reads up to 10 bytes. True when any byte came back; the speed
// stays set either way. False at once for an index that is not a speed.
bool SelectBaudRate(TSerialPortDriver& port, int index);

} // namespace kestrel
