// The cost of the configuration history to a run over 1,000 stations: the
// recording kestrelctl adds after its reads (open the repository, compare,
// commit), measured through the history library with entries of export's
// form plus identity. Three runs: every station first seen (a new
// repository), nothing changed, every station changed.
#include "history/History.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace kestrel::history;
using nlohmann::json;

namespace {

// Builds a site's records. Every station's channel differs between shift 0 and shift 1, so a run
// with the other shift changes each record: station 10 gets channel 1 + 10 % 11 = 11 at shift 0
// and 1 + 11 % 11 = 1 at shift 1.
std::vector<StationRecord> Site(int stations, int channelShift) {
    std::vector<StationRecord> site;
    for (int i = 0; i < stations; ++i) {
        char address[32];
        // The address spells out the index's low three bytes, so station 300 becomes
        // 02-00-00-00-01-2C, and addresses stay distinct up to index 16,777,215.
        std::snprintf(address, sizeof address, "02-00-00-%02X-%02X-%02X", (i >> 16) & 0xFF,
                      (i >> 8) & 0xFF, i & 0xFF);
        json list = json::array();
        // Each station lists i % 5 entries, from none up to four, so record sizes vary: station 7
        // lists 0200000A0000 and 0200000A0001.
        for (int k = 0; k < i % 5; ++k) {
            char entry[16];
            std::snprintf(entry, sizeof entry, "0200000A%04X", k);
            list.push_back(entry);
        }
        site.push_back({address,
                        {{"type", "ap"},
                         {"essid", "site-" + std::to_string(i % 7)},
                         {"channel", 1 + (i + channelShift) % 11},
                         {"access", {{"mode", "exclude"}, {"list", list}}},
                         {"model", "NR-11"},
                         {"firmware_version", "2.0.0"}}});
    }
    return site;
}

// Times one open-and-record pass, the opening of the history included.
double Run(const std::string& folder, const std::vector<StationRecord>& site, int& commits) {
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    auto history = History::Open(folder, why);
    // A failure to open or record ends the whole program with status 1, so no run prints a time
    // for work it did not finish.
    if (!history || !history->Record(site, {Learnt::Read, "metrics", "bench"}, commits, why)) {
        std::fprintf(stderr, "history_record: %s\n", why.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int stations = argc > 1 ? std::atoi(argv[1]) : 1000;
    char pattern[] = "/tmp/kestrel-history-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    // The history goes in a subfolder of the fresh temporary folder, so the first run finds no
    // repository there.
    const std::string folder = std::string(pattern) + "/history";
    int commits = 0;
    const double first = Run(folder, Site(stations, 0), commits);
    std::printf("%d stations first seen: %.3f s, %d commit(s)\n", stations, first, commits);
    // The same shift as the first run, so every record equals what the history already keeps.
    const double same = Run(folder, Site(stations, 0), commits);
    std::printf("%d stations unchanged:  %.3f s, %d commit(s)\n", stations, same, commits);
    // Saved here because the third run reuses commits.
    const int unchangedCommits = commits;
    const double changed = Run(folder, Site(stations, 1), commits);
    std::printf("%d stations changed:    %.3f s, %d commit(s)\n", stations, changed, commits);
    // Removes the whole temporary folder, the history with it.
    std::filesystem::remove_all(pattern);
    const double worst = std::max({first, same, changed});
    std::printf("worst added cost %.3f s (target at most 1 s): %s; unchanged run made %d "
                "commits (target 0): %s\n",
                worst, worst <= 1.0 ? "met" : "NOT MET", unchangedCommits,
                unchangedCommits == 0 ? "met" : "NOT MET");
    // Exits 0 only when both targets are met, so a calling script fails on either.
    return worst <= 1.0 && unchangedCommits == 0 ? 0 : 1;
}
