// CPU time of another process, read from /proc/<pid>/stat, for the benchmarks
// that measure the real program as a process of their own.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace kestrel::bench {

struct CpuSeconds {
    double own = -1;      // utime + stime; -1 when the process could not be read
    double children = -1; // cutime + cstime: the children it has reaped
};

inline CpuSeconds ProcessCpu(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // The command name in parentheses may hold spaces: count from its end.
    const size_t name = text.rfind(')');
    CpuSeconds cpu;
    if (name == std::string::npos || name + 2 > text.size()) return cpu;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    unsigned long long ticks[18] = {};
    // Fields from the state (3) on: utime 14, stime 15, cutime 16, cstime 17.
    for (int index = 3; index <= 17 && fields >> field; ++index)
        if (index >= 14) ticks[index] = std::stoull(field);
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    cpu.own = static_cast<double>(ticks[14] + ticks[15]) / hz;
    cpu.children = static_cast<double>(ticks[16] + ticks[17]) / hz;
    return cpu;
}

} // namespace kestrel::bench
