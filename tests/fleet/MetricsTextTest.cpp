#include "fleet/MetricsText.h"
#include "fleet/MetricsMemory.h"
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
        {"a\"b\\c", R"(m{essid="a\"b\\c"} 1)"},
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

// The file is replaced whole; a link stays a link and its target is
// written; nothing temporary is left.
TEST_F(MetricsFiles, a_write_replaces_the_file_a_link_names_and_leaves_nothing_beside) {
    std::filesystem::create_directories(folder_ / "textfile");
    std::filesystem::create_directories(folder_ / "data");
    const auto link = folder_ / "textfile" / "kestrel.prom";
    std::filesystem::create_symlink(folder_ / "data" / "kestrel.prom", link);
    std::string why;
    ASSERT_TRUE(WriteFileAtomically(link.string(), "first\n", 0644, why)) << why;
    ASSERT_TRUE(WriteFileAtomically(link.string(), "second\n", 0644, why)) << why;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadWhole(folder_ / "data" / "kestrel.prom"), "second\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ / "data"), {}), 1);
    EXPECT_FALSE(WriteFileAtomically((folder_ / "none" / "kestrel.prom").string(), "x", 0644, why));
    EXPECT_NE(why.find("cannot write in"), std::string::npos) << why;
}

// The remembered stations: those seen now, then the earlier ones silent for
// no longer than the memory; a file that is not ours is started afresh.
TEST_F(MetricsFiles, stations_are_remembered_for_their_time_and_a_foreign_file_is_not_trusted) {
    const std::string file = (folder_ / "state.json").string();
    std::vector<RememberedStation> read;
    std::string why;
    ASSERT_TRUE(ReadRememberedStations(file, read, why)) << why;
    EXPECT_TRUE(read.empty());

    const std::vector<RememberedStation> earlier = {{"02-00-00-00-00-01", "ka0", 1000},
                                                    {"02-00-00-00-00-02", "ka0", 1000},
                                                    {"02-00-00-00-00-03", "", 100}};
    const auto kept = RememberedAfterRun(earlier, {{"02-00-00-00-00-01", "ka0", 0}}, 1500, 600);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].station, "02-00-00-00-00-01");
    EXPECT_EQ(kept[0].lastSeen, 1500);
    EXPECT_EQ(kept[1].station, "02-00-00-00-00-02");
    EXPECT_EQ(kept[1].lastSeen, 1000);

    ASSERT_TRUE(WriteRememberedStations(file, kept, why)) << why;
    ASSERT_TRUE(ReadRememberedStations(file, read, why)) << why;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].adapter, "ka0");
    EXPECT_EQ(read[1].lastSeen, 1000);

    for (const char* foreign :
         {"not json", R"({"stations": [{"station": "x", "adapter": "ka0", "last_seen": 1}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "k\n", "last_seen": 1}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "ka0"}]})"}) {
        std::ofstream(file) << foreign;
        read = {{"left", "over", 1}};
        EXPECT_FALSE(ReadRememberedStations(file, read, why)) << foreign;
        EXPECT_TRUE(read.empty()) << foreign;
    }
}

} // namespace
} // namespace kestrel::fleet
