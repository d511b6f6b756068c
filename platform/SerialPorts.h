// The serial ports as COM 1 to COM 4 stand for them on Linux. Most users have
// no built-in port but a USB cable, so the COM numbers follow the ports the
// machine has rather than fixed device names. The list is taken afresh at
// every open: a cable plugged in after start is found by the next one.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

// The machine's serial ports in COM order: the /dev/ttyS* ports that have a
// UART behind them (the kernel's port type in sysfs is other than 0, unknown),
// then the USB and ACM serial devices (/dev/ttyUSB*, /dev/ttyACM*) in name
// order, numbers compared as numbers. No device is opened to find them.
// root is the file system root; tests pass a fake device tree.
std::vector<std::string> ListSerialPorts(const std::string& root = "/");

// The device that COM number stands for: the path in KESTREL_COM<number>
// when that is set, else the number-th of ListSerialPorts; "" when there is
// no such port.
std::string ComPortDevice(int number, const std::string& root = "/");

// One line that tells the user which device a path is: the path, and for a
// USB device its maker and product as the system knows them, e.g.
// "/dev/ttyUSB0 (FTDI FT232R USB UART)", "/dev/ttyS3 (not present)"; "" for
// an empty path.
std::string DescribeSerialDevice(const std::string& path, const std::string& root = "/");

} // namespace kestrel
