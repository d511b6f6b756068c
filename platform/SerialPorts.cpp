/*
 * Finds the machine's serial ports from directory entries under /dev and files under sysfs, all
 * taken relative to a given root, and never opens a device. ListSerialPorts keeps ttyS names whose
 * sysfs type is a nonzero number and every ttyUSB or ttyACM name. It sorts each group with
 * NameOrder and lists the built-in group first. ComPortDevice checks the environment, then picks
 * from that list. DescribeSerialDevice resolves a path and climbs sysfs to the USB device for its
 * maker and product. Nothing is kept between calls.
 */
#include "platform/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// The root joined with an absolute path of the system ("/dev" under "/tmp/x").
fs::path UnderRoot(const std::string& root, const std::string& path) {
    // relative_path drops the leading "/" so the join stays under root; with root "/" this gives
    // the system path itself.
    return fs::path(root) / fs::path(path).relative_path();
}

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing or unreadable file leaves the line empty, and callers treat empty as unknown.
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

bool HasPrefix(const std::string& text, const std::string& prefix) {
    // The name must be longer than the prefix, so a bare "ttyS" is not taken as a port.
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "ttyUSB10" after "ttyUSB9": the trailing number counts as a number.
bool NameOrder(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& name) {
        size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
            --digits;
        // For example, "ttyUSB10" splits into ("ttyUSB", 2, "10") and "ttyUSB9" into ("ttyUSB", 1,
        // "9"), so the shorter number sorts first.
        const std::string number = name.substr(digits);
        // Overlong numbers compare by length first, then as text.
        return std::make_tuple(name.substr(0, digits), number.size(), number);
    };
    return split(a) < split(b);
}

std::vector<std::string> DeviceNames(const std::string& root) {
    std::vector<std::string> names;
    std::error_code error;
    // Any error ends the walk and keeps the names gathered so far, so an unreadable /dev gives an
    // empty list.
    for (fs::directory_iterator entry(UnderRoot(root, "/dev"), error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    return names;
}

// The serial core gives every ttyS port a type; 0 (unknown) means that no
// UART answered at its address, and opening it would only fail later.
bool HasUart(const std::string& root, const std::string& name) {
    const std::string type = FirstLine(UnderRoot(root, "/sys/class/tty/" + name + "/type"));
    // Only an all-digit, nonzero type counts; an empty or missing file means no UART.
    return !type.empty() && std::all_of(type.begin(), type.end(), ::isdigit) &&
           std::strtol(type.c_str(), nullptr, 10) != 0;
}

// The USB device directory above a tty's sysfs device (the one with idVendor).
fs::path UsbDeviceOf(const std::string& root, const std::string& name) {
    std::error_code error;
    // The root is canonicalised too, so the prefix test below compares the same spelling of the
    // path as the canonical device path.
    const fs::path sysRoot = fs::weakly_canonical(UnderRoot(root, "/sys"), error);
    fs::path at = fs::canonical(UnderRoot(root, "/sys/class/tty/" + name + "/device"), error);
    if (error) return {};
    for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        const auto [end, unused] =
            std::mismatch(sysRoot.begin(), sysRoot.end(), at.begin(), at.end());
        if (end != sysRoot.end()) return {}; // left the tree
        if (fs::exists(at / "idVendor", error)) return at;
    }
    return {};
}

} // namespace

std::vector<std::string> ListSerialPorts(const std::string& root) {
    std::vector<std::string> builtIn;
    std::vector<std::string> usb;
    for (const auto& name : DeviceNames(root)) {
        if (HasPrefix(name, "ttyS") && HasUart(root, name))
            builtIn.push_back(name);
        else if (HasPrefix(name, "ttyUSB") || HasPrefix(name, "ttyACM"))
            usb.push_back(name);
    }
    std::sort(builtIn.begin(), builtIn.end(), NameOrder);
    std::sort(usb.begin(), usb.end(), NameOrder);
    std::vector<std::string> ports;
    for (const auto* group : {&builtIn, &usb})
        for (const auto& name : *group)
            ports.push_back("/dev/" + name);
    return ports;
}

std::string ComPortDevice(int number, const std::string& root) {
    const std::string variable = "KESTREL_COM" + std::to_string(number);
    // The variable wins for any number, even one outside the list; a variable that is set but
    // empty yields "".
    if (const char* path = std::getenv(variable.c_str())) return path;
    if (number < 1) return "";
    const auto ports = ListSerialPorts(root);
    // COM numbers count from 1, so COM 1 is ports[0]; with two ports, COM 3 gives "".
    return static_cast<size_t>(number) <= ports.size() ? ports[static_cast<size_t>(number) - 1]
                                                       : "";
}

std::string DescribeSerialDevice(const std::string& path, const std::string& root) {
    if (path.empty()) return "";
    // A link such as /dev/serial/by-id/... names the tty it points at.
    std::error_code error;
    // canonical follows links, so a /dev/serial/by-id path is judged by the tty it points at.
    const fs::path target = fs::canonical(UnderRoot(root, path), error);
    if (error) return path + " (not present)";
    const std::string name = target.filename().string();
    if (HasPrefix(name, "ttyS") && HasUart(root, name)) return path + " (built-in serial port)";
    if (!HasPrefix(name, "ttyUSB") && !HasPrefix(name, "ttyACM")) return path;
    const fs::path device = UsbDeviceOf(root, name);
    std::string what;
    if (!device.empty()) {
        const std::string maker = FirstLine(device / "manufacturer");
        const std::string product = FirstLine(device / "product");
        // Maker and product are joined by a space, and either one stands alone when the other is
        // empty.
        what = maker.empty() ? product : product.empty() ? maker : maker + " " + product;
    }
    return path + " (" + (what.empty() ? std::string("USB serial device") : what) + ")";
}

} // namespace kestrel
