#include "fleet/MetricsText.h"
#include "fleet/MetricsMemory.h"
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::fleet {
namespace {

std::string ReadWhole(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whatever a station sends, its text stays inside its label value: one
// sample a line, its quote and backslash escaped, its control characters
// shown, its other Latin-1 characters as UTF-8.
TEST(MetricsText, station_texts_stay_inside_their_label_whatever_their_bytes) {
    struct Case {
        std::string latin1;
        std::string sample;
    } cases[] = {
        {"lab", R"(m{essid="lab"} 1)"},
        {"a\"b\\c", R"(m{essid="a\"b\\\\c"} 1)"},
        {"x\ny} 0\nforged 1", R"(m{essid="x\\x0Ay} 0\\x0Aforged 1"} 1)"},
        {std::string("\r\x1b[2J\x7f\x85", 7), R"(m{essid="\\x0D\\x1B[2J\\x7F\\x85"} 1)"},
        {"caf\xe9", "m{essid=\"caf\xc3\xa9\"} 1"},
    };
    for (const Case& c : cases) {
        const MetricFamily family{
            "m", "A station's text.", "gauge", {{{{"essid", LabelTextOfLatin1(c.latin1)}}, 1}}};
        EXPECT_EQ(ExpositionText({family}),
                  "# HELP m A station's text.\n# TYPE m gauge\n" + c.sample + "\n")
            << c.latin1;
    }
    EXPECT_EQ(LabelTextOfBytes(std::string("kb\x01\xff", 4)), R"(kb\x01\xFF)");
}

// Two names that differ are two label values, however one of them is
// escaped: a byte shown as \xNN and the literal text \xNN, a backslash and
// its escape. Equal values would make one series appear twice and
// node_exporter refuse the whole file.
TEST(MetricsText, different_names_never_share_a_label_value) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {std::string("kb\x01", 3), R"(kb\x01)"},
        {std::string("a\x7f", 2), R"(a\x7F)"},
        {R"(a\)", R"(a\\)"},
        {R"(\x5C)", "\\"},
    };
    for (const auto& [one, other] : pairs) {
        EXPECT_NE(LabelTextOfBytes(one), LabelTextOfBytes(other)) << other;
        EXPECT_NE(LabelTextOfLatin1(one), LabelTextOfLatin1(other)) << other;
    }
    const MetricFamily opened{"kestrel_adapter_opened",
                              "Opened.",
                              "gauge",
                              {{{{"adapter", LabelTextOfBytes(std::string("kb\x01", 3))}}, 0},
                               {{{"adapter", LabelTextOfBytes(R"(kb\x01)")}}, 1}}};
    EXPECT_EQ(ExpositionText({opened}), "# HELP kestrel_adapter_opened Opened.\n"
                                        "# TYPE kestrel_adapter_opened gauge\n"
                                        R"(kestrel_adapter_opened{adapter="kb\\x01"} 0)"
                                        "\n"
                                        R"(kestrel_adapter_opened{adapter="kb\\\\x01"} 1)"
                                        "\n");
}

TEST(MetricsText, values_are_whole_numbers_or_full_precision_and_empty_families_are_left_out) {
    const MetricFamily values{
        "v", "Values.", "gauge", {{{}, 0}, {{{"a", "1"}}, 1797204012.25}, {{{"a", "2"}}, 3}}};
    const MetricFamily empty{"e", "Nothing.", "gauge", {}};
    EXPECT_EQ(ExpositionText({empty, values}),
              "# HELP v Values.\n# TYPE v gauge\nv 0\nv{a=\"1\"} 1797204012.25\nv{a=\"2\"} 3\n");
}

class MetricsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kestrel-metrics-files-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

size_t EntriesIn(const std::filesystem::path& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// The file is replaced whole, keeps the time asked for, and nothing
// temporary is left beside it.
TEST_F(MetricsFiles, a_write_replaces_the_file_whole_and_leaves_nothing_beside) {
    const auto file = folder_ / "kestrel.prom";
    std::string why;
    ASSERT_TRUE(WriteFileAtomically(file.string(), "first\n", 0644, why)) << why;
    const struct timespec runTime = {1700000000, 0};
    ASSERT_TRUE(WriteFileAtomically(file.string(), "second\n", 0644, why, &runTime)) << why;
    EXPECT_EQ(ReadWhole(file), "second\n");
    EXPECT_EQ(EntriesIn(folder_), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(WriteFileAtomically((folder_ / "none" / "kestrel.prom").string(), "x", 0644, why));
    EXPECT_NE(why.find("cannot write in"), std::string::npos) << why;
}

// Root's outputs: a link planted at the file or on the way to its folder is
// never followed, and (as root) a folder another user can change is
// refused, except a sticky one for root's own file. Each refusal writes
// nothing and says why.
TEST_F(MetricsFiles, a_write_never_goes_through_a_link_or_a_folder_another_user_controls) {
    namespace fs = std::filesystem;
    const auto victim = folder_ / "victim";
    { std::ofstream(victim) << "root's own\n"; }
    struct Case {
        const char* layout;
        std::function<fs::path(const fs::path&)> lay; // the path to write
        bool rootOnly;
        const char* said;
    } cases[] = {
        {"a link at the file",
         [&](const fs::path& d) {
             fs::create_symlink(victim, d / "kestrel.prom");
             return d / "kestrel.prom";
         },
         false, "symbolic link"},
        {"a link to a folder on the way",
         [&](const fs::path& d) {
             fs::create_directory(d / "real");
             fs::create_symlink(d / "real", d / "via");
             return d / "via" / "kestrel.prom";
         },
         false, "symbolic link"},
        {"a folder every user can write",
         [](const fs::path& d) {
             fs::permissions(d, fs::perms(0777));
             return d / "kestrel.prom";
         },
         true, "another user than root"},
        {"a folder of another user",
         [](const fs::path& d) {
             EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
             return d / "kestrel.prom";
         },
         true, "another user than root"},
        {"another user's file in a sticky folder",
         [](const fs::path& d) {
             fs::permissions(d, fs::perms(01777));
             { std::ofstream(d / "kestrel.prom") << "theirs\n"; }
             EXPECT_EQ(::chown((d / "kestrel.prom").c_str(), 65534, 65534), 0);
             return d / "kestrel.prom";
         },
         true, "another user's file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.rootOnly && ::geteuid() != 0) continue;
        const fs::path dir = folder_ / ("case" + std::to_string(n++));
        fs::create_directory(dir);
        const fs::path target = c.lay(dir);
        const size_t before = EntriesIn(dir);
        const std::string earlier = fs::exists(target) ? ReadWhole(target) : "";
        std::string why;
        EXPECT_FALSE(WriteFileAtomically(target.string(), "planted\n", 0644, why)) << c.layout;
        EXPECT_NE(why.find(c.said), std::string::npos) << c.layout << ": " << why;
        EXPECT_NE(why.find("nothing was written"), std::string::npos) << c.layout << ": " << why;
        EXPECT_EQ(EntriesIn(dir), before) << c.layout;
        EXPECT_EQ(ReadWhole(victim), "root's own\n") << c.layout;
        if (!earlier.empty()) {
            EXPECT_EQ(ReadWhole(target), earlier) << c.layout;
        }
    }
    // Root's own file in a sticky folder (as in /tmp) is replaced.
    const fs::path sticky = folder_ / "sticky";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    std::string why;
    EXPECT_TRUE(WriteFileAtomically((sticky / "mine.prom").string(), "a\n", 0644, why)) << why;
    EXPECT_TRUE(WriteFileAtomically((sticky / "mine.prom").string(), "b\n", 0644, why)) << why;
    EXPECT_EQ(ReadWhole(sticky / "mine.prom"), "b\n");
}

// The published copy's source: only a plain file with one name, reached
// through no link, of a bounded size.
TEST_F(MetricsFiles, a_published_source_is_read_only_when_it_is_a_plain_file_of_its_own) {
    namespace fs = std::filesystem;
    {
        std::ofstream(folder_ / "run.prom") << "kestrel_scan_success 1\n";
    }
    { std::ofstream(folder_ / "secret") << "not metrics\n"; }
    fs::create_symlink(folder_ / "secret", folder_ / "link.prom");
    fs::create_hard_link(folder_ / "secret", folder_ / "hard.prom");
    ::mkfifo((folder_ / "fifo.prom").c_str(), 0600);
    std::string text;
    std::string why;
    ASSERT_TRUE(ReadPlainFile((folder_ / "run.prom").string(), 1024, text, why)) << why;
    EXPECT_EQ(text, "kestrel_scan_success 1\n");
    for (const char* refused : {"link.prom", "hard.prom", "fifo.prom", "missing.prom"}) {
        EXPECT_FALSE(ReadPlainFile((folder_ / refused).string(), 1024, text, why)) << refused;
        EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
    }
    EXPECT_FALSE(ReadPlainFile((folder_ / "run.prom").string(), 8, text, why));
    EXPECT_NE(why.find("larger than 8 bytes"), std::string::npos) << why;
}

// The remembered stations: those seen now, then the earlier ones silent for
// no longer than the memory, with what they showed of themselves; a file
// that is not ours is started afresh.
TEST_F(MetricsFiles, stations_are_remembered_for_their_time_and_a_foreign_file_is_not_trusted) {
    const std::string file = (folder_ / "state.json").string();
    std::vector<RememberedStation> read;
    std::string note, why;
    ASSERT_TRUE(ReadRememberedStations(file, 2000, read, note, why)) << why;
    EXPECT_TRUE(read.empty());

    StationFacts facts{};
    facts[FactModel] = "NR-22";
    facts[FactEssid] = R"(lab "east" \\ 1)";
    const std::vector<RememberedStation> earlier = {{"02-00-00-00-00-01", "ka0", 1000, {}},
                                                    {"02-00-00-00-00-02", "ka0", 1000, facts},
                                                    {"02-00-00-00-00-03", "", 100, {}}};
    const auto kept = RememberedAfterRun(earlier, {{"02-00-00-00-00-01", "ka0", 0, {}}}, 1500, 600);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].station, "02-00-00-00-00-01");
    EXPECT_EQ(kept[0].lastSeen, 1500);
    EXPECT_EQ(kept[1].station, "02-00-00-00-00-02");
    EXPECT_EQ(kept[1].lastSeen, 1000);

    ASSERT_TRUE(WriteRememberedStations(file, kept, why)) << why;
    ASSERT_TRUE(ReadRememberedStations(file, 2000, read, note, why)) << why;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].adapter, "ka0");
    EXPECT_EQ(read[1].lastSeen, 1000);
    EXPECT_EQ(read[1].facts, facts);
    EXPECT_FALSE(AnyFactKnown(read[0].facts));
    EXPECT_TRUE(note.empty()) << note;

    for (const char* foreign :
         {"not json", R"({"stations": [{"station": "x", "adapter": "ka0", "last_seen": 1}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "k\n", "last_seen": 1}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "ka0"}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "ka0", "last_seen": 1,
                            "facts": {"model": "a\u001b[2J"}}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "ka0", "last_seen": 1,
                            "facts": {"colour": "red"}}]})"}) {
        std::ofstream(file) << foreign;
        read = {{"left", "over", 1, {}}};
        EXPECT_FALSE(ReadRememberedStations(file, 2000, read, note, why)) << foreign;
        EXPECT_TRUE(read.empty()) << foreign;
    }

    // A link laid where the file goes is never read through (root runs the
    // metrics by hand too): the file it names stays unread, nothing is
    // remembered from it.
    ASSERT_TRUE(WriteRememberedStations((folder_ / "elsewhere.json").string(), kept, why)) << why;
    std::filesystem::remove(file);
    std::filesystem::create_symlink(folder_ / "elsewhere.json", file);
    read = {{"left", "over", 1, {}}};
    EXPECT_FALSE(ReadRememberedStations(file, 2000, read, note, why));
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    EXPECT_TRUE(read.empty());
}

// A station is known by its address: one that answers on another adapter
// is the same station, remembered once with its facts; a file of an
// earlier version, keyed by station and adapter, gives each address its
// latest entry.
TEST_F(MetricsFiles, a_station_is_remembered_once_by_its_address_wherever_it_answered) {
    const std::string file = (folder_ / "state.json").string();
    std::ofstream(file) << R"({"version": 1, "stations": [
        {"station": "02-00-00-00-00-01", "adapter": "ka0", "last_seen": 1200},
        {"station": "02-00-00-00-00-02", "adapter": "ka0", "last_seen": 1000},
        {"station": "02-00-00-00-00-01", "adapter": "ka1", "last_seen": 1400},
        {"station": "02-00-00-00-00-02", "adapter": "ka1", "last_seen": 900}]})";
    std::vector<RememberedStation> read;
    std::string note, why;
    ASSERT_TRUE(ReadRememberedStations(file, 2000, read, note, why)) << why;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].station + " " + read[0].adapter, "02-00-00-00-00-01 ka1");
    EXPECT_EQ(read[0].lastSeen, 1400);
    EXPECT_EQ(read[1].station + " " + read[1].adapter, "02-00-00-00-00-02 ka0");

    StationFacts facts{};
    facts[FactFirmwareVersion] = "2.0.0";
    read[1].facts = facts;
    const auto kept = RememberedAfterRun(read, {{"02-00-00-00-00-02", "ka1", 0, facts}}, 2000, 600);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].station + " " + kept[0].adapter, "02-00-00-00-00-02 ka1");
    EXPECT_EQ(kept[0].facts, facts);
    EXPECT_EQ(kept[1].station + " " + kept[1].adapter, "02-00-00-00-00-01 ka1");
}

// A last-seen time before the epoch (down to the smallest integer), beyond
// the largest, or later than now by more than a clock's slip is no time the
// station was seen: it is forgotten with a note, the rest of the file kept,
// and the memory's arithmetic never overflows.
TEST_F(MetricsFiles, a_last_seen_time_that_cannot_be_is_forgotten_with_a_note) {
    const std::string file = (folder_ / "state.json").string();
    const int64_t now = 1'800'000'000;
    std::ofstream(file) << R"({"version": 2, "stations": [
        {"station": "02-00-00-00-00-01", "adapter": "ka0", "last_seen": -9223372036854775807},
        {"station": "02-00-00-00-00-02", "adapter": "ka0", "last_seen": -1},
        {"station": "02-00-00-00-00-03", "adapter": "ka0", "last_seen": 18446744073709551615},
        {"station": "02-00-00-00-00-04", "adapter": "ka0", "last_seen": 9223372036854775807},
        {"station": "02-00-00-00-00-05", "adapter": "ka0", "last_seen": 1800086400},
        {"station": "02-00-00-00-00-06", "adapter": "ka0", "last_seen": 1800000060},
        {"station": "02-00-00-00-00-07", "adapter": "ka0", "last_seen": 1799990000}]})";
    std::vector<RememberedStation> read;
    std::string note, why;
    ASSERT_TRUE(ReadRememberedStations(file, now, read, note, why)) << why;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].station, "02-00-00-00-00-06");
    EXPECT_EQ(read[1].station, "02-00-00-00-00-07");
    EXPECT_NE(note.find("5 remembered stations were forgotten"), std::string::npos) << note;
    EXPECT_NE(note.find("02-00-00-00-00-01"), std::string::npos) << note;

    // Handed over without the reader, such times are dropped as well.
    const auto kept = RememberedAfterRun(
        {{"02-00-00-00-00-01", "ka0", INT64_MIN, {}}, {"02-00-00-00-00-04", "ka0", INT64_MAX, {}}},
        {}, now, 7 * 24 * 3600);
    EXPECT_TRUE(kept.empty());
}

// However many stations a host makes up, each adapter remembers at most as
// many as its scan lists: those seen now, then the most recently seen.
TEST(MetricsMemory, each_adapter_remembers_at_most_as_many_stations_as_its_scan_lists) {
    const auto address = [](size_t n) {
        char text[18];
        std::snprintf(text, sizeof text, "02-00-00-%02zX-%02zX-%02zX", (n >> 16) & 0xFF,
                      (n >> 8) & 0xFF, n & 0xFF);
        return std::string(text);
    };
    std::vector<RememberedStation> earlier;
    for (size_t n = 0; n < 3 * MostRememberedPerAdapter; ++n)
        earlier.push_back({address(n), "ka0", static_cast<int64_t>(10'000 + n), {}});
    for (size_t n = 0; n < 10; ++n)
        earlier.push_back({address(100'000 + n), "ka1", 10'000, {}});
    const auto kept =
        RememberedAfterRun(earlier, {{address(0), "ka0", 0, {}}}, 30'000, 7 * 24 * 3600);
    ASSERT_EQ(kept.size(), MostRememberedPerAdapter + 10);
    EXPECT_EQ(kept.front().station, address(0));
    EXPECT_EQ(kept.front().lastSeen, 30'000);
    // The oldest of ka0 went first: what is left of it are the newest.
    EXPECT_EQ(kept[1].station, address(2 * MostRememberedPerAdapter + 1));
    EXPECT_EQ(kept[MostRememberedPerAdapter - 1].station,
              address(3 * MostRememberedPerAdapter - 1));
    EXPECT_EQ(kept.back().station, address(100'009));
}

} // namespace
} // namespace kestrel::fleet
