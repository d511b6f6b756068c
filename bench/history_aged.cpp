// bench_history_aged FOLDER STATION...: a metrics run's history work over
// the history in FOLDER: the stations recorded as read (unchanged, so no
// commit), then their last changes asked, as `kestrelctl metrics` does.
// Prints the seconds it took and the last changes found.
#include "history/History.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace kestrel::history;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_history_aged FOLDER STATION...\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::vector<std::string> stations(argv + 2, argv + argc);
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    std::vector<StationRecord> records;
    {
        const auto kept = History::OpenToRead(folder, why);
        if (!kept) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
        for (const std::string& station : stations)
            if (const auto state = kept->StateNow(station)) records.push_back({station, *state});
    }
    int commits = 0;
    {
        const auto kept = History::Open(folder, why);
        if (!kept || !kept->Record(records, {Learnt::Read, "metrics", "bench"}, commits, why))
            return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    }
    const auto kept = History::OpenToRead(folder, why);
    if (!kept) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    const auto last = kept->LastChanges(stations);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f", seconds);
    for (const auto& [station, change] : last)
        std::printf(" %s=%lld%s", station.c_str(), static_cast<long long>(change.time),
                    change.outside ? "/outside" : "");
    std::printf(" commits=%d\n", commits);
    return 0;
}
