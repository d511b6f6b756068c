/*
 * Tests the metrics output and the files kept around it: escaping of station text inside label
 * values, number formatting and the leaving out of empty families, atomic replacement that refuses
 * links and folders of other users, reading a published source only as a plain file of its own,
 * and the remembered stations with their ageing and rejection of foreign content. The MetricsFiles
 * fixture gives each file test a fresh temporary folder, removed afterwards. Those tests count the
 * folder's entries before and after a write to show that nothing was left beside the file.
 */
#include "cli/MetricsText.h"
#include "cli/MetricsMemory.h"
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::cli {
namespace {

// A file that cannot be opened gives an empty string here rather than an error, since nothing is
// extracted from the closed buffer.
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
    // Each case pairs the Latin-1 bytes a station sends with the exact sample line they must
    // produce.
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
    // In the third case the newline becomes the visible escape \x0A, whose own backslash is then
    // escaped like any other, giving \\x0A. The text "forged 1" therefore never starts a sample
    // line of its own.
    for (const Case& c : cases) {
        const MetricFamily family{
            "m", "A station's text.", "gauge", {{{{"essid", LabelTextOfLatin1(c.latin1)}}, 1}}};
        EXPECT_EQ(ExpositionText({family}),
                  "# HELP m A station's text.\n# TYPE m gauge\n" + c.sample + "\n")
            << c.latin1;
    }
    // Bytes given as raw bytes are not read as Latin-1: 0xFF stays the escape \xFF instead of
    // becoming UTF-8, and the hex digits are uppercase.
    EXPECT_EQ(LabelTextOfBytes(std::string("kb\x01\xff", 4)), R"(kb\x01\xFF)");
}

TEST(MetricsText, values_are_whole_numbers_or_full_precision_and_empty_families_are_left_out) {
    // The sample without labels is written with no braces, a whole value such as 0 or 3 is written
    // with no decimal point, and 1797204012.25 keeps its fraction.
    const MetricFamily values{
        "v", "Values.", "gauge", {{{}, 0}, {{{"a", "1"}}, 1797204012.25}, {{{"a", "2"}}, 3}}};
    // A family with no samples gets no HELP or TYPE line at all, so the expected text starts with
    // v even though e is passed first.
    const MetricFamily empty{"e", "Nothing.", "gauge", {}};
    EXPECT_EQ(ExpositionText({empty, values}),
              "# HELP v Values.\n# TYPE v gauge\nv 0\nv{a=\"1\"} 1797204012.25\nv{a=\"2\"} 3\n");
}

class MetricsFiles : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX inside the array itself, which is why the name is a writable
    // array, and a failure stops the test before it runs.
    void SetUp() override {
        char name[] = "/tmp/kestrel-metrics-files-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder_ = name;
    }
    // remove_all deletes links without following them, so the links the tests plant do not reach
    // the files they point to.
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

// Every entry counts, including any temporary file a write might leave, which is what the before
// and after comparisons rely on.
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
    // Only the second write passes a time, and the stat below shows the replaced file carries that
    // modification time.
    ASSERT_TRUE(WriteFileAtomically(file.string(), "second\n", 0644, why, &runTime)) << why;
    EXPECT_EQ(ReadWhole(file), "second\n");
    EXPECT_EQ(EntriesIn(folder_), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0644
    // with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A folder that does not exist makes the write fail, and why names the folder it could not
    // write in.
    EXPECT_FALSE(WriteFileAtomically((folder_ / "none" / "kestrel.prom").string(), "x", 0644, why));
    EXPECT_NE(why.find("cannot write in"), std::string::npos) << why;
}

// Root's outputs: a link planted at the file or on the way to its folder is
// never followed, and (as root) a folder another user can change is
// refused, except a sticky one for root's own file. Each refusal writes
// nothing and says why.
TEST_F(MetricsFiles, a_write_never_goes_through_a_link_or_a_folder_another_user_controls) {
    namespace fs = std::filesystem;
    // Every case checks afterwards that this file still holds its text, so a write that went
    // through a link would show here.
    const auto victim = folder_ / "victim";
    { std::ofstream(victim) << "root's own\n"; }
    struct Case {
        const char* layout;
        // Each lay builds its layout inside the case's folder and returns the path the write is
        // then aimed at.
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
             // Changing the owner to an id other than root's needs root, which is why this case
             // and the next two are rootOnly.
             EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
             return d / "kestrel.prom";
         },
         true, "another user than root"},
        {"another user's file in a sticky folder",
         [](const fs::path& d) {
             // 01777 makes the folder writable by all with the sticky bit set, and the file inside
             // is then given to another user.
             fs::permissions(d, fs::perms(01777));
             { std::ofstream(d / "kestrel.prom") << "theirs\n"; }
             EXPECT_EQ(::chown((d / "kestrel.prom").c_str(), 65534, 65534), 0);
             return d / "kestrel.prom";
         },
         true, "another user's file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Without root the ownership cases cannot be set up, and the refusal they test applies to
        // root, so they are skipped.
        if (c.rootOnly && ::geteuid() != 0) continue;
        // A folder of its own for each case keeps one case's permissions and owners from changing
        // the outcome of the next.
        const fs::path dir = folder_ / ("case" + std::to_string(n++));
        fs::create_directory(dir);
        const fs::path target = c.lay(dir);
        const size_t before = EntriesIn(dir);
        // For a link at the file, exists follows the link, so earlier holds the victim's text; it
        // stays empty when nothing is there.
        const std::string earlier = fs::exists(target) ? ReadWhole(target) : "";
        std::string why;
        EXPECT_FALSE(WriteFileAtomically(target.string(), "planted\n", 0644, why)) << c.layout;
        EXPECT_NE(why.find(c.said), std::string::npos) << c.layout << ": " << why;
        EXPECT_NE(why.find("nothing was written"), std::string::npos) << c.layout << ": " << why;
        EXPECT_EQ(EntriesIn(dir), before) << c.layout;
        EXPECT_EQ(ReadWhole(victim), "root's own\n") << c.layout;
        // Only a target that already had content can show that a refused write left it untouched.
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
    // The first write only creates the file; this second one is the replacement the sticky rule
    // must allow for root's own file.
    EXPECT_TRUE(WriteFileAtomically((sticky / "mine.prom").string(), "b\n", 0644, why)) << why;
    EXPECT_EQ(ReadWhole(sticky / "mine.prom"), "b\n");
}

// The published copy's source: only a plain file with one name, reached
// through no link, of a bounded size.
TEST_F(MetricsFiles, a_published_source_is_read_only_when_it_is_a_plain_file_of_its_own) {
    namespace fs = std::filesystem;
    {
        // This file is 23 bytes long, within the 1024-byte limit below and over the 8-byte one.
        std::ofstream(folder_ / "run.prom") << "kestrel_scan_success 1\n";
    }
    { std::ofstream(folder_ / "secret") << "not metrics\n"; }
    fs::create_symlink(folder_ / "secret", folder_ / "link.prom");
    // The hard link gives secret a second name, so hard.prom is refused even though it is a plain
    // file.
    fs::create_hard_link(folder_ / "secret", folder_ / "hard.prom");
    ::mkfifo((folder_ / "fifo.prom").c_str(), 0600);
    std::string text;
    std::string why;
    ASSERT_TRUE(ReadPlainFile((folder_ / "run.prom").string(), 1024, text, why)) << why;
    EXPECT_EQ(text, "kestrel_scan_success 1\n");
    // A symbolic link, a second name, a FIFO and a missing file are all refused, each with a
    // reason that says "cannot read".
    for (const char* refused : {"link.prom", "hard.prom", "fifo.prom", "missing.prom"}) {
        EXPECT_FALSE(ReadPlainFile((folder_ / refused).string(), 1024, text, why)) << refused;
        EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
    }
    // The same plain file is refused once the limit is smaller than its size.
    EXPECT_FALSE(ReadPlainFile((folder_ / "run.prom").string(), 8, text, why));
    EXPECT_NE(why.find("larger than 8 bytes"), std::string::npos) << why;
}

// The remembered stations: those seen now, then the earlier ones silent for
// no longer than the memory; a file that is not ours is started afresh.
TEST_F(MetricsFiles, stations_are_remembered_for_their_time_and_a_foreign_file_is_not_trusted) {
    const std::string file = (folder_ / "state.json").string();
    std::vector<RememberedStation> read;
    std::string why;
    // The file does not exist yet; a missing file reads as success with no stations.
    ASSERT_TRUE(ReadRememberedStations(file, read, why)) << why;
    EXPECT_TRUE(read.empty());

    const std::vector<RememberedStation> earlier = {{"02-00-00-00-00-01", "ka0", 1000},
                                                    {"02-00-00-00-00-02", "ka0", 1000},
                                                    {"02-00-00-00-00-03", "", 100}};
    // With the run at 1500 and a memory of 600, station 01 is seen now and takes 1500, although it
    // is passed with 0. Station 02 was silent for 500 and keeps 1000, while station 03 was silent
    // for 1400 and is dropped. Stations seen now come first.
    const auto kept = RememberedAfterRun(earlier, {{"02-00-00-00-00-01", "ka0", 0}}, 1500, 600);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].station, "02-00-00-00-00-01");
    EXPECT_EQ(kept[0].lastSeen, 1500);
    EXPECT_EQ(kept[1].station, "02-00-00-00-00-02");
    EXPECT_EQ(kept[1].lastSeen, 1000);

    ASSERT_TRUE(WriteRememberedStations(file, kept, why)) << why;
    // Reading back what was written gives the same stations, adapters and times.
    ASSERT_TRUE(ReadRememberedStations(file, read, why)) << why;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].adapter, "ka0");
    EXPECT_EQ(read[1].lastSeen, 1000);

    // The rejected contents are not JSON at all, a station that is no address, an adapter with a
    // control character, and an entry without last_seen.
    for (const char* foreign :
         {"not json", R"({"stations": [{"station": "x", "adapter": "ka0", "last_seen": 1}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "k\n", "last_seen": 1}]})",
          R"({"stations": [{"station": "02-00-00-00-00-01", "adapter": "ka0"}]})"}) {
        std::ofstream(file) << foreign;
        // The list is filled beforehand to show that a refused file leaves it empty rather than
        // keeping what was there.
        read = {{"left", "over", 1}};
        EXPECT_FALSE(ReadRememberedStations(file, read, why)) << foreign;
        EXPECT_TRUE(read.empty()) << foreign;
    }
}

} // namespace
} // namespace kestrel::cli
