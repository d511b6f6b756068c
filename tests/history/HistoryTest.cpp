/*
 * Exercises the git-backed station history end to end. Each test opens a History in a fresh
 * temporary folder and records station states under a Provenance. It then checks the resulting
 * commits through History's own queries and through the git command itself. A run's new and
 * changed stations go into separate commits, and a read is classed by comparing it with the last
 * recorded write. Also covered are time and commit-id parsing for CommitAt, refused station names,
 * two concurrent writers, files too deeply nested to read, and the writer's change index kept in
 * step with HEAD.
 */
#include "history/History.h"
#include "history/HistoryTime.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using kestrel::history::ChangeKind;
using kestrel::history::History;
using kestrel::history::Learnt;
using kestrel::history::Provenance;
using kestrel::history::StateFileText;
using kestrel::history::StationRecord;
using nlohmann::json;

namespace {

// Two addresses in the upper-case, dash-separated form that Record accepts; the lower-case
// spelling of A is refused further down.
const std::string A = "02-00-00-0C-00-01";
const std::string B = "02-00-00-0C-00-02";

// A full station state in which only channel and essid vary, so the commit messages checked below
// list changes on just those keys.
json StateWith(int channel, const std::string& essid = "site") {
    return {{"type", "infrastructure"}, {"essid", essid},
            {"channel", channel},       {"access", {{"mode", "exclude"}, {"list", json::array()}}},
            {"model", "WL-11"},         {"firmware_version", "1.07"}};
}

// Read marks states learnt by reading a station, and SetByBob marks states Kestrel wrote. Which
// one a record carries decides whether a later read counts as explained, confirmed, not held or
// outside.
const Provenance Read{Learnt::Read, "scan", "alice"};
const Provenance SetByBob{Learnt::Written, "set", "bob"};

class HistoryTest : public ::testing::Test {
  protected:
    // The history goes in a subfolder that is not yet made, so each test controls whether Open or
    // OpenToRead finds or creates it.
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-history-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root + "/history";
    }
    void TearDown() override { fs::remove_all(root); }

    // Opens for writing, creating the repository if it is missing. The expectation reports why on
    // failure, but callers still ASSERT on the pointer, since EXPECT does not stop the test.
    std::unique_ptr<History> Opened() {
        std::string why;
        auto history = History::Open(folder, why);
        EXPECT_TRUE(history) << why;
        return history;
    }
    // Records one run and returns the commits it made. The count starts at -1 so that a call which
    // never sets it stands out.
    int Recorded(History& history, const std::vector<StationRecord>& stations,
                 const Provenance& provenance) {
        int commits = -1;
        std::string why;
        EXPECT_TRUE(history.Record(stations, provenance, commits, why)) << why;
        return commits;
    }
    // What `git` itself says of the repository: the test's own check.
    std::string Git(const std::string& arguments) {
        // Standard error is joined to the output so a git complaint shows up in the compared text;
        // the exit status is kept in status for tests that check it.
        return Run("git -C '" + folder + "' " + arguments + " 2>&1");
    }
    std::string Run(const std::string& command) {
        std::string out;
        // Reads the command's whole output in 4 KiB pieces. status takes pclose's result; if popen
        // fails, status keeps the previous command's value.
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            status = ::pclose(pipe);
        }
        return out;
    }

    // Reads a whole file as text; a file that cannot be opened gives an empty string.
    static std::string ReadText(const std::string& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string root, folder;
    int status = 0;
};

// Recording the same two states twice: the first run makes one commit holding both first-seen
// stations, and the second finds nothing changed and commits nothing.
TEST_F(HistoryTest, FirstRecordCommitsEveryStationOnceAndAnUnchangedRunCommitsNothing) {
    auto history = Opened();
    ASSERT_TRUE(history);
    EXPECT_EQ(Recorded(*history, {{A, StateWith(6)}, {B, StateWith(1)}}, Read), 1);
    EXPECT_EQ(Recorded(*history, {{A, StateWith(6)}, {B, StateWith(1)}}, Read), 0);
    EXPECT_EQ(Git("rev-list --count HEAD"), "1\n");
    EXPECT_EQ(Git("symbolic-ref --short HEAD"), "main\n");
    // The working tree holds the files as committed: git sees nothing changed.
    EXPECT_EQ(Git("status --porcelain"), "");
    // Each station is a file named by its address, written as JSON with sorted keys, two-space
    // indent and a trailing newline, exactly as compared below.
    std::ifstream file(folder + "/" + A + ".json");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), R"({
  "access": {
    "list": [],
    "mode": "exclude"
  },
  "channel": 6,
  "essid": "site",
  "firmware_version": "1.07",
  "model": "WL-11",
  "type": "infrastructure"
}
)");
    // Changes with no station lists every station's changes, one per station per commit, so the
    // single first commit yields two FirstSeen entries.
    const auto changes = history->Changes();
    ASSERT_EQ(changes.size(), 2u);
    for (const auto& change : changes)
        EXPECT_EQ(change.kind, ChangeKind::FirstSeen);
    // The author is Kestrel at the local host name, and the subject counts the stations and names
    // the command that read them.
    EXPECT_EQ(
        Git("log -1 --format=%an%n%ae%n%s"), "Kestrel\nkestrel@" + [] {
            // The buffer is zeroed and one byte short is passed, so the name stays terminated even
            // if gethostname truncates it.
            char name[256] = {};
            ::gethostname(name, sizeof name - 1);
            return std::string(name);
        }() + "\n2 stations first seen (read by kestrelctl scan)\n");
}

// After Bob writes channel 11, a read showing 11 is explained by that write and records nothing. A
// read showing other values is recorded as an outside change.
TEST_F(HistoryTest, AReadThatTheRecordedWriteExplainsIsNoChangeAndOneThatItDoesNotIsOutside) {
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}, {B, StateWith(1)}}, Read);
    EXPECT_EQ(Recorded(*history, {{A, StateWith(11)}}, SetByBob), 1);
    // A written commit's message has a subject naming station, command and user, then one body
    // line per changed field, then trailer lines giving kind, command, user and station.
    EXPECT_EQ(Git("log -1 --format=%B"),
              "02-00-00-0C-00-01 written by kestrelctl set (bob)\n\n"
              "02-00-00-0C-00-01: channel 6 \u2192 11\n\n"
              "Kestrel-Change: written\nKestrel-Command: set\nKestrel-User: bob\n"
              "Kestrel-Station: 02-00-00-0C-00-01\n\n");
    // The next read finds what was written: nothing to record.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(11)}, {B, StateWith(1)}}, Read), 0);
    // Changed behind Kestrel's back.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(3, "other")}, {B, StateWith(1)}}, Read), 1);
    EXPECT_NE(Git("log -1 --format=%B")
                  .find("02-00-00-0C-00-01: channel 11 \u2192 3; essid "
                        "\"site\" \u2192 \"other\"\n"),
              std::string::npos);

    // Changes for one station run newest first: the outside read, then Bob's write, then the first
    // sighting. The outside change carries both channel and essid with their before and after
    // values.
    const auto changes = history->Changes(A);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, ChangeKind::Outside);
    EXPECT_EQ(changes[0].command, "scan");
    ASSERT_EQ(changes[0].fields.size(), 2u);
    EXPECT_EQ(changes[0].fields[0].field, "channel");
    EXPECT_EQ(changes[0].fields[0].before, 11);
    EXPECT_EQ(changes[0].fields[0].after, 3);
    EXPECT_EQ(changes[1].kind, ChangeKind::Written);
    EXPECT_EQ(changes[1].user, "bob");
    EXPECT_EQ(changes[2].kind, ChangeKind::FirstSeen);
    EXPECT_EQ(history->Changes(B).size(), 1u);

    // LastChanges answers only for stations the history holds, so the unknown address is absent.
    // The outside flag tells whether a station's last change was one Kestrel did not make.
    const auto last = history->LastChanges({A, B, "02-00-00-0C-00-09"});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_TRUE(last.at(A).outside);
    EXPECT_FALSE(last.at(B).outside);
}

// With A changed and B new, the second run makes two commits, one per kind. The history then holds
// A's first sighting, A's outside change and B's first sighting.
TEST_F(HistoryTest, OneRunWithNewAndChangedStationsCommitsEachKindOnce) {
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}}, Read);
    EXPECT_EQ(Recorded(*history, {{A, StateWith(7)}, {B, StateWith(1)}}, Read), 2);
    const auto changes = history->Changes();
    ASSERT_EQ(changes.size(), 3u);
    std::multiset<ChangeKind> kinds;
    for (const auto& change : changes)
        kinds.insert(change.kind);
    EXPECT_EQ(kinds.count(ChangeKind::Outside), 1u);
    EXPECT_EQ(kinds.count(ChangeKind::FirstSeen), 2u);
}

// CommitAt resolves a Unix time, an ISO time, an abbreviated id or HEAD to the commit in force at
// that point.
TEST_F(HistoryTest, StatesAtATimeOrCommitAndTheDiffBetweenTwoCommits) {
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}}, Read);
    std::string why;
    const auto first = history->CommitAt("HEAD", why);
    ASSERT_TRUE(first) << why;
    // The time is taken after the first commit, and the one-second sleep puts the second commit
    // strictly later, so both time forms of before resolve to the first commit.
    const int64_t before = std::time(nullptr);
    ::sleep(1);
    Recorded(*history, {{A, StateWith(11)}}, SetByBob);
    const auto second = history->CommitAt("HEAD", why);
    ASSERT_TRUE(second);

    EXPECT_EQ(history->CommitAt(std::to_string(before), why), first);
    EXPECT_EQ(history->CommitAt(kestrel::history::IsoTimeText(before), why), first);
    EXPECT_EQ(history->CommitAt(first->substr(0, 10), why), first);
    EXPECT_EQ(history->StatesAt(*first).at(A), StateWith(6));
    EXPECT_EQ(history->StatesAt(*second).at(A), StateWith(11));
    // An hour before the first commit no commit was in force, and the reason says the history
    // begins after it; text that is neither a time nor an id is refused too.
    EXPECT_FALSE(history->CommitAt(std::to_string(before - 3600), why));
    EXPECT_NE(why.find("begins after"), std::string::npos);
    EXPECT_FALSE(history->CommitAt("yesterday-ish", why));

    // Diff gives a unified diff of one station's file between two commits, using git's a/ and b/
    // paths.
    const std::string diff = history->Diff(A, *first, *second);
    EXPECT_NE(diff.find("-  \"channel\": 6,\n+  \"channel\": 11,\n"), std::string::npos) << diff;
    EXPECT_NE(diff.find("+++ b/02-00-00-0C-00-01.json"), std::string::npos);
}

// Open refuses a non-empty folder that holds no repository rather than making one inside it. The
// user's files stay as they were and no .git appears.
TEST_F(HistoryTest, AFolderWithFilesButNoRepositoryIsRefusedAndLeftAlone) {
    fs::create_directories(folder);
    std::ofstream(folder + "/notes.txt") << "mine\n";
    std::string why;
    EXPECT_FALSE(History::Open(folder, why));
    EXPECT_NE(why.find("is not a git repository"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder + "/.git"));
}

// Root reads the history of the metrics service's user; reading never makes one.
TEST_F(HistoryTest, AHistoryOwnedByAnotherUserIsReadAndAMissingOneIsNotMade) {
    // OpenToRead never creates anything: with no folder it fails and leaves nothing on disk.
    std::string why;
    EXPECT_FALSE(History::OpenToRead(folder, why));
    EXPECT_FALSE(fs::exists(folder));
    {
        auto history = Opened();
        ASSERT_TRUE(history);
        Recorded(*history, {{A, StateWith(6)}}, Read);
    }
    // The history was recorded under the test's own user, so after the chown the read checks only
    // that OpenToRead accepts a repository whose files another uid owns.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository away";
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + folder + "'").c_str()), 0);
    auto history = History::OpenToRead(folder, why);
    ASSERT_TRUE(history) << why;
    EXPECT_EQ(history->Changes(A).size(), 1u);
}

// Record checks every station name before writing. A path-like name and a lower-case address both
// fail, and no change is recorded.
TEST_F(HistoryTest, AnEntryThatIsNoStationIsRefusedBeforeAnythingIsWritten) {
    auto history = Opened();
    ASSERT_TRUE(history);
    int commits = 0;
    std::string why;
    EXPECT_FALSE(history->Record({{"../escape", StateWith(1)}}, Read, commits, why));
    EXPECT_FALSE(history->Record({{"02-00-00-0c-00-01", StateWith(1)}}, Read, commits, why));
    EXPECT_EQ(history->Changes().size(), 0u);
}

// Two programs recording at once, each its own stations many times: every
// change is in the history at the end, and git finds the repository sound.
TEST_F(HistoryTest, TwoWritersAtOnceLoseNoCommitAndLeaveTheRepositorySound) {
    // The repository is made once before forking, so both children open an existing one rather
    // than both creating it.
    ASSERT_TRUE(Opened());
    constexpr int Rounds = 40;
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        // Each child records only its own station and alternates read and written provenance. The
        // essid changes every round, so each round is a change and must make exactly one commit.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string why;
            auto history = History::Open(folder, why);
            // Exit code 2 means the open failed and 3 means a record failed or did not make its
            // one commit. std::_Exit skips atexit handlers and static destructors copied from the
            // parent.
            if (!history) std::_Exit(2);
            const std::string mine = w == 0 ? A : B;
            for (int round = 0; round < Rounds; ++round) {
                int commits = 0;
                const Provenance how = round % 2 ? SetByBob : Read;
                if (!history->Record(
                        {{mine, StateWith(1 + round % 13, "w" + std::to_string(round))}}, how,
                        commits, why) ||
                    commits != 1)
                    std::_Exit(3);
            }
            std::_Exit(0);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // With 40 rounds per writer, the branch must hold 2 x 40 = 80 commits, so neither writer's
    // commit was lost when the other moved HEAD.
    auto history = Opened();
    EXPECT_EQ(history->Changes(A).size(), static_cast<size_t>(Rounds));
    EXPECT_EQ(history->Changes(B).size(), static_cast<size_t>(Rounds));
    EXPECT_EQ(Git("rev-list --count HEAD"), std::to_string(2 * Rounds) + "\n");
    // Run keeps git fsck's exit status, which is zero only when the objects and refs the two
    // writers left pass the strict check.
    Git("fsck --strict --no-dangling");
    EXPECT_EQ(status, 0);
}

// ParseHistoryTime returns seconds for text in a time's form and sets why only when such text is
// invalid. Text that could be a commit id yields nothing and no reason.
TEST(HistoryTime, ReadsTimesByTheirFormAndRefusesImpossibleDatesAndTimes) {
    using kestrel::history::ParseHistoryTime;
    // The zoned forms here all name the same instant: 05:30 at +01:30, 05:00 at +01:00 and 23:00
    // the day before at -05 are each 04:00 UTC, 1765684800.
    const struct {
        const char* text;
        std::optional<int64_t> seconds;
        bool refusedAsTime; // has a time's form, and says what is wrong
    } cases[] = {
        {"1765684800", 1765684800, false},
        {"@1765684800", 1765684800, false},
        {"@0", 0, false},
        {"2025-12-14T04:00:00Z", 1765684800, false},
        {"2025-12-14T05:00:00+01:00", 1765684800, false},
        {"2025-12-14T05:30+0130", 1765684800, false},
        {"2025-12-13T23:00:00-05", 1765684800, false},
        {"2024-02-29T00:00Z", 1709164800, false},
        {"2000-02-29T00:00Z", 951782400, false},
        // Commit ids, never seconds: fewer or more than ten digits, or hex.
        {"1234567", std::nullopt, false},
        {"123456789", std::nullopt, false},
        {"12345678901", std::nullopt, false},
        {"0123456789abc", std::nullopt, false},
        {"HEAD~2", std::nullopt, false},
        // Impossible dates and times: refused, never rolled over.
        {"2026-02-29", std::nullopt, true},
        {"1900-02-29T00:00Z", std::nullopt, true},
        {"2026-04-31", std::nullopt, true},
        {"2026-13-01", std::nullopt, true},
        {"2026-00-10", std::nullopt, true},
        {"2026-12-00", std::nullopt, true},
        {"2026-12-14T24:00", std::nullopt, true},
        {"2026-12-14T23:60", std::nullopt, true},
        {"2026-12-14T23:59:60Z", std::nullopt, true},
        {"2026-12-14T-1:00", std::nullopt, true},
        {"2026-12-14T 1:00", std::nullopt, true},
        {"2026-12-14T+1:00", std::nullopt, true},
        {"2026-12-14T1:00", std::nullopt, true},
        {"2026-12-14T01:00+24:00", std::nullopt, true},
        {"2026-12-14T01:00 UTC", std::nullopt, true},
        {"2026-12-14x", std::nullopt, true},
        {"@-5", std::nullopt, true},
        {"@12x", std::nullopt, true},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(ParseHistoryTime(c.text, why), c.seconds) << c.text;
        EXPECT_EQ(!why.empty(), c.refusedAsTime) << c.text << ": " << why;
    }
    // Without a zone: the local time of the day.
    EXPECT_TRUE(ParseHistoryTime("2025-12-14"));
    // For this value IsoTimeText writes UTC with a Z suffix, and that is exactly a text
    // ParseHistoryTime reads back to the same second.
    EXPECT_EQ(kestrel::history::IsoTimeText(1765684800), "2025-12-14T04:00:00Z");
}

TEST(HistoryTime, ALocalTimeTheClockSkipsIsRefused) {
    // TZ is saved and restored, with tzset after each change, so the zone does not leak into other
    // tests. If 03:30 cannot be read, the zone data is missing and the test is skipped.
    const char* zone = std::getenv("TZ");
    const std::string saved = zone ? zone : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    std::string why;
    // In Europe/Berlin the clocks jump from 02:00 to 03:00 that day, so 02:30 never occurs locally
    // and must be refused, not moved to a nearby time.
    const auto skipped = kestrel::history::ParseHistoryTime("2026-03-29T02:30", why);
    const auto kept = kestrel::history::ParseHistoryTime("2026-03-29T03:30", why);
    zone ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
    if (!kept) GTEST_SKIP() << "no zone data for Europe/Berlin";
    EXPECT_FALSE(skipped);
    EXPECT_EQ(*kept, 1774747800);
}

// Whoever commits to a history that is read can put any file in it.
TEST_F(HistoryTest, AStationFileNestedDeepIsAnUnreadableRecordWithANote) {
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}, {B, StateWith(1)}}, Read);
    // A file nesting 100000 arrays is committed straight through git, bypassing Record, to check
    // that every reader refuses it past 64 levels instead of parsing it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::ofstream(folder + "/" + A + ".json") << R"({"a":)" << deep << "}";
    Git("-c user.name=x -c user.email=x@y commit -qam deep");
    ASSERT_EQ(status, 0);

    // The station's newest change carries a note that its after state is unreadable, and it lists
    // no fields.
    const auto changes = history->Changes(A);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].note, "after: unreadable: nested deeper than 64 levels");
    EXPECT_TRUE(changes[0].fields.empty());
    std::string why;
    const auto head = history->CommitAt("HEAD", why);
    ASSERT_TRUE(head);
    std::map<std::string, std::string> unreadable;
    // StatesAt leaves A out and reports its reason through the optional map. StateNow gives
    // nothing, and SiteDiff shows one row with the same note.
    const auto states = history->StatesAt(*head, &unreadable);
    EXPECT_EQ(states.count(A), 0u);
    EXPECT_EQ(states.at(B), StateWith(1));
    EXPECT_EQ(unreadable.at(A), "unreadable: nested deeper than 64 levels");
    EXPECT_FALSE(history->StateNow(A));
    const auto rows = history->SiteDiff(changes[1].commit, *head);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].note, "after: unreadable: nested deeper than 64 levels");
    // Recording over it: the station's read is its state again.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(6)}}, Read), 1);
    EXPECT_EQ(history->StateNow(A), StateWith(6));

    // A value of any depth handed to FieldChanges is not taken apart.
    json after = {{"x", json::array()}};
    // Builds the deep value in memory by stepping a pointer one level down per loop. FieldChanges
    // reports it as a single field whose after text says it is too deep.
    json* inner = &after["x"];
    for (int i = 0; i < 100000; ++i)
        inner = &inner->emplace_back(json::array());
    const auto fields = kestrel::history::FieldChanges(StateWith(1), after);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].after, "(nested deeper than 64 levels)");
}

// The writer's index answers as the walk would: kept up to date over the
// commits it makes, caught up over another writer's, rebuilt when missing.
TEST_F(HistoryTest, LastChangesAndAStationsListingAreTheSameWithTheIndexStaleOrMissing) {
    // The writer keeps two files under .git, a last-changes index and a change log. Each check
    // compares the writer's answers with those of a reader that finds neither file and must walk
    // the commits.
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}, {B, StateWith(1)}}, Read);
    Recorded(*history, {{A, StateWith(11)}}, SetByBob);
    const std::string indexFile = folder + "/.git/kestrel-last-changes";
    const std::string logFile = folder + "/.git/kestrel-changes";
    ASSERT_TRUE(fs::exists(indexFile) && fs::exists(logFile));
    // What a reader finds with neither index file (each put back after).
    const auto asWalked = [&] {
        std::error_code absent;
        fs::rename(indexFile, indexFile + ".away", absent);
        fs::rename(logFile, logFile + ".away", absent);
        std::string why;
        auto reader = History::OpenToRead(folder, why);
        auto result =
            std::tuple{reader->LastChanges({A, B}), reader->Changes(A), reader->Changes()};
        fs::rename(indexFile + ".away", indexFile, absent);
        fs::rename(logFile + ".away", logFile, absent);
        return result;
    };
    // Compares last-change times and outside flags, then the commit, station, kind and field count
    // of every listed change, in the same order.
    const auto same = [&](const char* when) {
        const auto [last, listed, all] = asWalked();
        const auto indexed = history->LastChanges({A, B});
        ASSERT_EQ(indexed.size(), 2u) << when;
        for (const std::string& s : {A, B}) {
            EXPECT_EQ(indexed.at(s).time, last.at(s).time) << when;
            EXPECT_EQ(indexed.at(s).outside, last.at(s).outside) << when;
        }
        const auto changes = history->Changes(A);
        ASSERT_EQ(changes.size(), listed.size()) << when;
        for (size_t i = 0; i < changes.size(); ++i)
            EXPECT_EQ(changes[i].commit, listed[i].commit) << when;
        const auto every = history->Changes();
        ASSERT_EQ(every.size(), all.size()) << when;
        for (size_t i = 0; i < every.size(); ++i) {
            EXPECT_EQ(every[i].commit, all[i].commit) << when << " " << i;
            EXPECT_EQ(every[i].station, all[i].station) << when << " " << i;
            EXPECT_EQ(every[i].kind, all[i].kind) << when << " " << i;
            EXPECT_EQ(every[i].fields.size(), all[i].fields.size()) << when << " " << i;
        }
    };
    same("kept by the writer");
    EXPECT_FALSE(history->LastChanges({A}).at(A).outside);

    // Another writer's commit: the index is behind, and caught up.
    std::ofstream(folder + "/" + A + ".json") << StateFileText(StateWith(3));
    Git("-c user.name=x -c user.email=x@y commit -qam 'by hand'");
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(history->LastChanges({A}).at(A).outside);
    EXPECT_EQ(history->Changes(A).size(), 3u);
    same("behind HEAD");

    // The history rewritten: the index describes no ancestor of HEAD.
    Git("reset -q --hard HEAD~2");
    Git("-c user.name=x -c user.email=x@y commit -q --allow-empty -m other");
    EXPECT_EQ(history->Changes(A).size(), 1u);
    same("rewritten");
    // The next record rebuilds it.
    Recorded(*history, {{B, StateWith(2)}}, Read);
    // After the next Record the index names the new HEAD, whose full id is the first 40 characters
    // of rev-parse's output.
    EXPECT_NE(ReadText(indexFile).find(Git("rev-parse HEAD").substr(0, 40)), std::string::npos);
    same("rebuilt");
    // Without the last changes, the change log names their commits.
    fs::remove(indexFile);
    same("from the change log");
    // An index in no form is not used.
    std::ofstream(indexFile) << "kestrel-last-changes 1 nonsense\n";
    std::ofstream(logFile) << "kestrel-changes 1\nnonsense\n";
    same("garbled");
}

// Ten leading decimal digits could be Unix seconds or an abbreviated id. The shell loop commits
// the same tree with a different message each time until git returns such an id, then main is
// pointed at it.
TEST_F(HistoryTest, ACommitIdIsNeverTakenForATimeNorATimeForACommit) {
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}}, Read);
    // Commits until one's id starts with ten decimal digits.
    const std::string found = Run(
        "cd '" + folder +
        "' && tree=$(git rev-parse 'HEAD^{tree}') && parent=$(git rev-parse "
        "HEAD) && for i in $(seq 3000); do c=$(git -c user.name=x -c user.email=x@y commit-tree "
        "-p $parent -m $i $tree); case $c in [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]*) "
        "echo $c; break;; esac; done");
    if (found.size() < 40) GTEST_SKIP() << "no all-digit id in 3000 commits";
    const std::string id = found.substr(0, 40);
    Git("update-ref refs/heads/main " + id);
    std::string why;
    // Seven or twelve characters are not ten digits, so they are read only as id prefixes.
    EXPECT_EQ(history->CommitAt(id.substr(0, 7), why), id) << why;
    EXPECT_EQ(history->CommitAt(id.substr(0, 12), why), id) << why;
    // Ten digits are both: refused, naming the two readings.
    EXPECT_FALSE(history->CommitAt(id.substr(0, 10), why));
    EXPECT_NE(why.find("is both a time"), std::string::npos) << why;
    EXPECT_NE(why.find("@" + id.substr(0, 10)), std::string::npos) << why;
    // @ makes them the time.
    bool beforeFirst = false;
    // With @ the digits are only a time. If that time is not yet past, the current commit is in
    // force; otherwise the test expects a time before the history began, reported through
    // beforeFirst.
    const auto asTime = history->CommitAt("@" + id.substr(0, 10), why, &beforeFirst);
    if (std::stoll(id.substr(0, 10)) >= std::time(nullptr))
        EXPECT_EQ(asTime, id);
    else
        EXPECT_TRUE(!asTime && beforeFirst) << why;
    // Hex too short to be an id.
    EXPECT_FALSE(history->CommitAt(id.substr(0, 5), why));
    EXPECT_NE(why.find("at least 7 hex digits"), std::string::npos) << why;
}

} // namespace

namespace {

// A write the window made and did not read back, over the last record.
Provenance ModifyByCarol() {
    // With readBack false, the recorded write is not yet known to be on the station, and the next
    // read of it decides its kind in the test below.
    Provenance provenance{Learnt::Written, "Modify", "carol", "kestrel"};
    provenance.readBack = false;
    return provenance;
}

// Changes lists newest first, so front is the station's latest change; the station must have at
// least one.
ChangeKind LastKind(History& history, const std::string& station) {
    return history.Changes(station).front().kind;
}

} // namespace

// A write not read back is confirmed by the next read that finds it, or found
// not held by one that does not; a later change behind Kestrel's back, once
// it was confirmed, is outside again.
TEST_F(HistoryTest, AWriteNotReadBackIsConfirmedOrNotHeldNeverOutside) {
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}, {B, StateWith(1)}}, Read);

    // Carol's write is committed under her command and user, with no read-by wording in the
    // subject.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(11)}}, ModifyByCarol()), 1);
    EXPECT_EQ(Git("log -1 --format=%s"), A + " written by kestrel Modify (carol)\n");
    // The station did not take it: not held, and not outside.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(6)}, {B, StateWith(1)}}, Read), 1);
    EXPECT_EQ(LastKind(*history, A), ChangeKind::NotHeld);
    EXPECT_EQ(Git("log -1 --format=%s"), A + " not held as written (read by kestrelctl scan)\n");
    EXPECT_FALSE(history->LastChanges({A})[A].outside);

    // Written again and this time held: the read confirms it, once.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(11)}}, ModifyByCarol()), 1);
    // A read finding channel 11 confirms the write in one commit. The repeat read records nothing,
    // and the latest kind stays Written.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(11)}, {B, StateWith(1)}}, Read), 1);
    EXPECT_EQ(Git("log -1 --format=%s"), A + " confirmed as written (read by kestrelctl scan)\n");
    EXPECT_EQ(Recorded(*history, {{A, StateWith(11)}, {B, StateWith(1)}}, Read), 0);
    EXPECT_EQ(LastKind(*history, A), ChangeKind::Written);
    // Then changed behind Kestrel's back: outside.
    EXPECT_EQ(Recorded(*history, {{A, StateWith(3)}, {B, StateWith(1)}}, Read), 1);
    EXPECT_EQ(LastKind(*history, A), ChangeKind::Outside);
    EXPECT_TRUE(history->LastChanges({A})[A].outside);
}

// A write that changes no file (a password) is still recorded and listed,
// with what it did and never more.
TEST_F(HistoryTest, APasswordChangeIsRecordedThoughNoFileChanges) {
    auto history = Opened();
    ASSERT_TRUE(history);
    Recorded(*history, {{A, StateWith(6)}}, Read);
    // The note carries the event while the recorded state is unchanged, yet Record still commits.
    // The change gives the note as its event, the user exactly as given and no fields.
    Provenance passwd{Learnt::Written, "passwd", "alice via sudo"};
    passwd.note = "password changed";
    EXPECT_EQ(Recorded(*history, {{A, StateWith(6)}}, passwd), 1);
    const auto changes = history->Changes(A);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes.front().kind, ChangeKind::Written);
    EXPECT_EQ(changes.front().event, "password changed");
    EXPECT_EQ(changes.front().user, "alice via sudo");
    EXPECT_TRUE(changes.front().fields.empty());
}
