// Which device COM 1 to COM 4 stand for, over fake device trees: built-in
// ports only where a UART answers, then USB and ACM cables in name order, the
// environment's choice first; and how a device is described to the user.
#include "platform/SerialPorts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fake root: /dev entries, the serial core's port types and USB devices.
class DeviceTree {
  public:
    // Each tree gets its own folder under /tmp, and the destructor removes it with everything
    // inside.
    DeviceTree() {
        char pattern[] = "/tmp/kestrel-devtree-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "dev");
        fs::create_directories(root_ / "sys/class/tty");
    }
    ~DeviceTree() { fs::remove_all(root_); }
    std::string Root() const { return root_.string(); }

    // The entry is an empty regular file; the lookups only need the name to exist under dev.
    void Device(const std::string& name) { std::ofstream(root_ / "dev" / name); }
    // A ttyS port whose sysfs type is the given one (0: no UART).
    void BuiltIn(const std::string& name, int type) {
        Device(name);
        fs::create_directories(root_ / "sys/class/tty" / name);
        // The type file holds a number. The mapping cases use 0 for a port without a UART and 4
        // for one that answers.
        std::ofstream(root_ / "sys/class/tty" / name / "type") << type << "\n";
    }
    // A USB serial device whose tty sits below the USB device's interface,
    // linked from /sys/class/tty as the kernel links it.
    void Usb(const std::string& name, const std::string& maker, const std::string& product) {
        Device(name);
        // The USB device folder is named "1-" plus the tty name, so each cable has its own
        // idVendor, manufacturer and product files.
        const fs::path device = root_ / "sys/devices/pci0000:00/usb1/1-" / name;
        const fs::path tty = device / "1-1:1.0" / name;
        fs::create_directories(tty);
        std::ofstream(device / "idVendor") << "0403\n";
        // Maker and product files are written only when given, so the description's fallbacks for
        // missing ones are reached.
        if (!maker.empty()) std::ofstream(device / "manufacturer") << maker << "\n";
        if (!product.empty()) std::ofstream(device / "product") << product << "\n";
        fs::create_directories(root_ / "sys/class/tty" / name);
        // The link is relative, as the kernel writes it: for ttyUSB0 it is
        // ../../../devices/pci0000:00/usb1/1-ttyUSB0/1-1:1.0/ttyUSB0. It therefore resolves inside
        // the fake root and not into the real /sys.
        fs::create_directory_symlink(fs::relative(tty, root_ / "sys/class/tty" / name),
                                     root_ / "sys/class/tty" / name / "device");
    }

  private:
    fs::path root_;
};

// The COM variables belong to the whole process, so each case starts without them and the test
// clears them when done.
void ClearComVariables() {
    for (int n = 1; n <= 4; ++n)
        ::unsetenv(("KESTREL_COM" + std::to_string(n)).c_str());
}

// Asks for COM 1 to COM 4 one at a time, always under the fake root; a port with nothing mapped
// comes back as an empty string.
std::vector<std::string> ComPorts(const DeviceTree& tree) {
    std::vector<std::string> paths;
    for (int n = 1; n <= 4; ++n)
        paths.push_back(kestrel::ComPortDevice(n, tree.Root()));
    return paths;
}

struct MappingCase {
    const char* name;
    std::vector<std::pair<std::string, int>> builtIn; // name, sysfs type
    std::vector<std::string> usb;
    // A COM number and the path its KESTREL_COMn variable is set to.
    std::vector<std::pair<int, std::string>> variables;
    std::vector<std::string> expected; // COM 1 to COM 4
};

TEST(SerialPortMapping, com_ports_follow_the_machines_serial_ports) {
    // In the name-order case, five ports compete for four places. ttyS1 comes before ttyS10 and
    // ttyUSB2 before ttyUSB10 because the numbers are compared as numbers, and ACM sorts before
    // USB. That leaves ttyUSB10 out.
    const std::vector<MappingCase> cases = {
        {"nothing present", {}, {}, {}, {"", "", "", ""}},
        {"built-in ports without a UART are skipped",
         {{"ttyS0", 4}, {"ttyS1", 0}, {"ttyS2", 0}, {"ttyS3", 0}},
         {},
         {},
         {"/dev/ttyS0", "", "", ""}},
        {"a USB cable alone is COM 1",
         {{"ttyS0", 0}, {"ttyS1", 0}},
         {"ttyUSB0"},
         {},
         {"/dev/ttyUSB0", "", "", ""}},
        {"built-in first, then ACM and USB in name order, numbers as numbers",
         {{"ttyS10", 4}, {"ttyS1", 4}},
         {"ttyUSB10", "ttyUSB2", "ttyACM0"},
         {},
         {"/dev/ttyS1", "/dev/ttyS10", "/dev/ttyACM0", "/dev/ttyUSB2"}},
        {"a variable replaces only its own port",
         {{"ttyS0", 4}},
         {"ttyUSB0"},
         {{2, "/dev/pts/7"}},
         {"/dev/ttyS0", "/dev/pts/7", "", ""}},
        {"all four variables: the machine's ports are not used",
         {{"ttyS0", 4}},
         {"ttyUSB0"},
         {{1, "/a"}, {2, "/b"}, {3, "/c"}, {4, "/d"}},
         {"/a", "/b", "/c", "/d"}},
        {"other terminals are no serial ports", {}, {"ttyUSB1"}, {}, {"/dev/ttyUSB1", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTree tree;
        // tty0 and ttyprintk are present in every case with no sysfs entry, so a lookup that took
        // every tty under dev would fail.
        tree.Device("tty0");
        tree.Device("ttyprintk");
        for (const auto& [name, type] : c.builtIn)
            tree.BuiltIn(name, type);
        for (const auto& name : c.usb)
            tree.Usb(name, "", "");
        // Cleared before each case, or variables set by an earlier case would carry over into this
        // one.
        ClearComVariables();
        for (const auto& [number, path] : c.variables)
            ::setenv(("KESTREL_COM" + std::to_string(number)).c_str(), path.c_str(), 1);
        EXPECT_EQ(ComPorts(tree), c.expected);
    }
    ClearComVariables();
}

TEST(SerialPortMapping, a_cable_plugged_in_later_is_found_by_the_next_lookup) {
    ClearComVariables();
    DeviceTree tree;
    // With nothing present COM 1 is empty. The second call finds the cable added since, so no
    // earlier result is reused.
    EXPECT_EQ(kestrel::ComPortDevice(1, tree.Root()), "");
    tree.Usb("ttyACM0", "", "");
    EXPECT_EQ(kestrel::ComPortDevice(1, tree.Root()), "/dev/ttyACM0");
}

// The expected text puts maker and product together, separated by a space, or the product alone.
// It falls back to a generic USB text when neither file exists and says built-in for ttyS.
TEST(SerialPortDescription, names_the_usb_maker_and_product_where_known) {
    DeviceTree tree;
    tree.BuiltIn("ttyS0", 4);
    tree.Usb("ttyUSB0", "FTDI", "FT232R USB UART");
    tree.Usb("ttyUSB1", "", "USB-Serial Controller");
    tree.Usb("ttyACM0", "", "");
    const std::string root = tree.Root();
    EXPECT_EQ(kestrel::DescribeSerialDevice("/dev/ttyUSB0", root),
              "/dev/ttyUSB0 (FTDI FT232R USB UART)");
    EXPECT_EQ(kestrel::DescribeSerialDevice("/dev/ttyUSB1", root),
              "/dev/ttyUSB1 (USB-Serial Controller)");
    EXPECT_EQ(kestrel::DescribeSerialDevice("/dev/ttyACM0", root),
              "/dev/ttyACM0 (USB serial device)");
    EXPECT_EQ(kestrel::DescribeSerialDevice("/dev/ttyS0", root),
              "/dev/ttyS0 (built-in serial port)");
    // pty7 exists but has no sysfs entry, so only its path is given. A path missing under the root
    // is marked not present, and an empty path gives an empty description.
    tree.Device("pty7");
    EXPECT_EQ(kestrel::DescribeSerialDevice("/dev/pty7", root), "/dev/pty7");
    EXPECT_EQ(kestrel::DescribeSerialDevice("/dev/ttyUSB9", root), "/dev/ttyUSB9 (not present)");
    EXPECT_EQ(kestrel::DescribeSerialDevice("", root), "");
}

} // namespace
