#include "platform/AdapterList.h"

#include <algorithm>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel {

namespace {
bool HasMacAddress(const pcap_if_t* device) {
    for (const pcap_addr_t* a = device->addresses; a; a = a->next) {
        if (!a->addr || a->addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(a->addr);
        if (link->sll_halen == 6) return true;
    }
    return false;
}
} // namespace

std::vector<std::string> ReadAdapterList() {
    std::vector<std::string> names;
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* devices = nullptr;
    if (pcap_findalldevs(&devices, error) != 0) return names;
    for (const pcap_if_t* d = devices; d; d = d->next) {
        if (d->flags & PCAP_IF_LOOPBACK) continue;
        if (HasMacAddress(d)) names.emplace_back(d->name);
    }
    pcap_freealldevs(devices);
    std::sort(names.begin(), names.end());
    return names;
}

bool AdapterHasCarrier(const std::string& name) {
    // Asked of the kernel in the process's own network namespace (the files
    // under /sys/class/net show the namespace that mounted them).
    ifreq request{};
    if (name.empty() || name.size() >= sizeof(request.ifr_name)) return true;
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int status = ::ioctl(fd, SIOCGIFFLAGS, &request);
    ::close(fd);
    if (status != 0) return true;
    // Running: up, with a carrier (or a device that cannot tell).
    return (request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

} // namespace kestrel
