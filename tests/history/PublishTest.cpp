// The owner's publishing after a commit: the push to a local bare repository
// (as git sees what arrived there), a remote gone, the announce command's
// environment and input, a failing and a hanging command; and commit messages
// whose station texts no git server acts on.
#include "history/AfterCommit.h"
#include "history/History.h"
#include "history/HistoryMessage.h"
#include "history/PublishState.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kestrel::history;
using nlohmann::json;

namespace {

const std::string A = "02-00-00-0C-00-01";
const std::string B = "02-00-00-0C-00-02";

json StateWith(int channel, const std::string& essid = "site") {
    return {{"type", "infrastructure"},
            {"essid", essid},
            {"channel", channel},
            {"model", "WL-11"},
            {"firmware_version", "1.07"}};
}

std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        const int ended = ::pclose(pipe);
        if (status) *status = ended;
    }
    return out;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PublishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-publish-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root + "/history";
        remote = root + "/central.git";
        std::string why;
        history = History::Open(folder, why);
        ASSERT_TRUE(history) << why;
        ::setenv("KESTREL_PASSWORD", "secret-of-the-test", 1);
    }
    void TearDown() override {
        ::unsetenv("KESTREL_PASSWORD");
        fs::remove_all(root);
    }

    std::vector<std::string> Record(const std::vector<StationRecord>& stations,
                                    const Provenance& provenance) {
        std::vector<std::string> commits;
        std::string why;
        EXPECT_TRUE(history->Record(stations, provenance, commits, why)) << why;
        return commits;
    }
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = root + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }
    PublishState State() {
        PublishState state;
        std::string why;
        EXPECT_TRUE(ReadPublishState(GitFolderOf(folder), state, why)) << why;
        return state;
    }
    std::string CentralHead() {
        return Shell("git --git-dir='" + remote + "' rev-parse --verify -q refs/heads/main");
    }

    std::string root, folder, remote;
    std::unique_ptr<History> history;
    const Provenance read{Learnt::Read, "metrics", "kestrel-metrics"};
    const Provenance setByBob{Learnt::Written, "set", "bob"};
};

// Walks one history through a push that succeeds, a push that fails while the remote is away, and
// a later run that commits nothing but still pushes what was left unpushed.
TEST_F(PublishTest, CommitsReachTheRemoteAndAFailedPushKeepsTheRecordAndIsRetriedByTheNextRun) {
    // The echo runs only after init succeeds, so this exact output shows that the bare repository
    // exists.
    ASSERT_EQ(Shell("git init -q --bare '" + remote + "' && echo made"), "made\n");
    PublishSettings settings;
    settings.remote = remote;

    // Both stations are recorded together but produce a single commit, which the size check
    // asserts.
    const auto first = Record({{A, StateWith(6)}, {B, StateWith(1)}}, read);
    ASSERT_EQ(first.size(), 1u);
    // An empty warning list means publishing succeeded; a failure would add a warning instead.
    EXPECT_TRUE(PublishCommits(folder, first, settings).empty());
    EXPECT_EQ(CentralHead(), first.back() + "\n");
    const PublishState pushed = State();
    EXPECT_EQ(pushed.pushSuccess, true);
    // This timestamp is kept so the failed push below can be shown to leave it unchanged.
    EXPECT_GT(pushed.lastPushSuccess, 0);

    // The remote gone: the record is kept, the push is a warning and a 0.
    fs::rename(remote, root + "/moved.git");
    const auto second = Record({{A, StateWith(11)}}, setByBob);
    ASSERT_EQ(second.size(), 1u);
    const auto warnings = PublishCommits(folder, second, settings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings.front().find("the history was not pushed"), std::string::npos);
    EXPECT_EQ(State().pushSuccess, false);
    EXPECT_EQ(State().lastPushSuccess, pushed.lastPushSuccess);
    // The recorded channel stands even though the push failed.
    EXPECT_EQ(history->StateNow(A)->at("channel"), 11);

    // Back again: a run that committed nothing pushes what was left behind.
    fs::rename(root + "/moved.git", remote);
    // No new commits are passed, yet the commit left behind by the failed push reaches the remote.
    EXPECT_TRUE(PublishCommits(folder, {}, settings).empty());
    EXPECT_EQ(CentralHead(), second.back() + "\n");
    EXPECT_EQ(State().pushSuccess, true);
    // And a run with nothing to push pushes nothing: the remote's refusal
    // of a rewritten branch would otherwise show.
    Shell("git --git-dir='" + remote + "' update-ref refs/heads/main " + first.back());
    EXPECT_TRUE(PublishCommits(folder, {}, settings).empty());
    EXPECT_EQ(CentralHead(), first.back() + "\n");
}

TEST_F(PublishTest, APushTheRemoteRefusesIsAFailureAndAnotherBranchCanBeNamed) {
    ASSERT_EQ(Shell("git init -q --bare '" + remote + "' && echo made"), "made\n");
    PublishSettings settings;
    // The remote is given as a file URL, and a branch other than main is named.
    settings.remote = "file://" + remote;
    settings.branch = "site-a";
    const auto first = Record({{A, StateWith(6)}}, read);
    EXPECT_TRUE(PublishCommits(folder, first, settings).empty());
    EXPECT_EQ(Shell("git --git-dir='" + remote + "' rev-parse refs/heads/site-a"),
              first.back() + "\n");

    // Another history took the branch: never forced over.
    const std::string git =
        "git -c user.name=other -c user.email=other@example --git-dir='" + remote + "' ";
    // Puts an unrelated root commit with an empty tree on site-a, so the history's next commit is
    // no descendant of the branch tip.
    Shell(git + "commit-tree -m other $(" + git + "mktree </dev/null) | xargs " + git +
          "update-ref refs/heads/site-a");
    const std::string theirs = Shell("git --git-dir='" + remote + "' rev-parse refs/heads/site-a");
    const auto second = Record({{A, StateWith(11)}}, setByBob);
    const auto warnings = PublishCommits(folder, second, settings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(State().pushSuccess, false);
    // The branch still points at the other commit, so the push was not forced.
    EXPECT_EQ(Shell("git --git-dir='" + remote + "' rev-parse refs/heads/site-a"), theirs);
}

TEST_F(PublishTest, TheAnnounceCommandIsToldTheChangeAndGivenItsDiff) {
    PublishSettings settings;
    // The script saves its environment and its standard input to files and writes to stdout; the
    // empty warnings below show that stdout output alone is no warning.
    settings.announce =
        Script("announce", "env >'" + root + "/env'\ncat >'" + root + "/diff'\necho to-stdout\n");
    Record({{A, StateWith(6)}}, read);
    // Changing channel 6 to 11 gives a diff that the command receives on its standard input.
    const auto written = Record({{A, StateWith(11)}}, setByBob);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(PublishCommits(folder, written, settings).empty());

    const std::string env = FileText(root + "/env");
    // Each expected variable is searched with its trailing newline, so a value that only starts
    // with the expected text does not match.
    for (const std::string& line :
         {"KESTREL_COMMIT=" + written.front(), std::string("KESTREL_CHANGE=written"),
          "KESTREL_STATION=" + A, std::string("KESTREL_USER=bob"),
          std::string("KESTREL_COMMAND=set"), "KESTREL_HISTORY=" + folder})
        EXPECT_NE(env.find(line + "\n"), std::string::npos) << line << " not in\n" << env;
    // The password set in SetUp must not appear anywhere in the command's environment.
    EXPECT_EQ(env.find("secret-of-the-test"), std::string::npos);
    const std::string diff = FileText(root + "/diff");
    // The stored JSON is indented by two spaces, and these are the removed and added lines as
    // git's diff prints them.
    EXPECT_NE(diff.find("-  \"channel\": 6,"), std::string::npos) << diff;
    EXPECT_NE(diff.find("+  \"channel\": 11,"), std::string::npos) << diff;
    EXPECT_EQ(State().announceSuccess, true);
}

TEST_F(PublishTest, CommitsAnotherOfTheOwnersProgramsMadeAreAnnouncedByTheNextPublisher) {
    PublishSettings settings;
    // Appends one line per call holding the commit and the user, and drains stdin.
    settings.announce = Script("announce", "echo \"$KESTREL_COMMIT $KESTREL_USER\" >>'" + root +
                                               "/announced'\ncat >/dev/null\n");
    const auto first = Record({{A, StateWith(6)}}, read);
    EXPECT_TRUE(PublishCommits(folder, first, settings).empty());
    // The recorder commits two writes and publishes nothing (it has no
    // network); the metrics run that follows commits nothing itself.
    const auto bob = Record({{A, StateWith(11)}}, setByBob);
    const auto carol = Record({{B, StateWith(3)}}, {Learnt::Written, "set", "carol"});
    // This run passes no commits of its own, yet it announces bob's and carol's commits after the
    // first one, in the order they were made.
    EXPECT_TRUE(PublishCommits(folder, {}, settings).empty());
    EXPECT_EQ(FileText(root + "/announced"), first.front() + " kestrel-metrics\n" + bob.front() +
                                                 " bob\n" + carol.front() + " carol\n");
    // Each once: a run after them announces nothing more.
    EXPECT_TRUE(PublishCommits(folder, {}, settings).empty());
    const std::string announced = FileText(root + "/announced");
    // Still three lines after another run, so no commit is announced twice.
    EXPECT_EQ(std::count(announced.begin(), announced.end(), '\n'), 3) << announced;
}

TEST_F(PublishTest, AFailingOrHangingAnnounceCommandIsAWarningAndTheRecordStands) {
    struct Case {
        const char* name;
        std::string body;
        const char* said;
    };
    // One command exits nonzero and one outlives announceSeconds; each warning must name its own
    // cause.
    const Case cases[] = {
        {"failing", "exit 3\n", "exited with 3"},
        {"hanging", "sleep 30\n", "did not end within 1 s"},
    };
    // The channel is incremented before each recording, so every case records a new value and
    // makes a commit.
    int channel = 1;
    for (const Case& c : cases) {
        PublishSettings settings;
        settings.announce = Script(c.name, c.body);
        settings.announceSeconds = 1;
        const auto started = std::chrono::steady_clock::now();
        const auto commits = Record({{A, StateWith(++channel)}}, setByBob);
        ASSERT_EQ(commits.size(), 1u);
        const auto warnings = PublishCommits(folder, commits, settings);
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings.front().find(c.said), std::string::npos) << warnings.front();
        // Ten seconds is far below the script's 30 s sleep, so the hanging command was stopped
        // near its 1 s limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(State().announceSuccess, false);
        EXPECT_EQ(history->StateNow(A)->at("channel"), channel);
    }
}

TEST_F(PublishTest, NothingIsPublishedByAProcessThatDoesNotOwnTheHistory) {
    // Handing a folder to another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the history to another user";
    PublishSettings settings;
    settings.announce = Script("announce", "touch '" + root + "/ran'\n");
    const auto commits = Record({{A, StateWith(6)}}, read);
    // Gives the git folder to a different user and group, after which this process no longer owns
    // the history.
    ASSERT_EQ(::chown(GitFolderOf(folder).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(OwnsHistory(folder));
    EXPECT_TRUE(PublishCommits(folder, commits, settings).empty());
    // The announce script never ran, and the empty warnings show that skipping it is silent.
    EXPECT_FALSE(fs::exists(root + "/ran"));
}

TEST_F(PublishTest, CommitMessagesQuoteStationTextsSoThatNoGitServerActsOnThem) {
    // The essid mixes texts a git host could link or render: an issue reference, a mention, a URL,
    // an HTML tag, a table pipe and backticks.
    const std::string essid = "Closes #12 @alice https://x.example <b>|`x`";
    Record({{A, StateWith(6)}}, read);
    const auto commits = Record({{A, StateWith(6, essid)}}, setByBob);
    ASSERT_EQ(commits.size(), 1u);
    const std::string message = Shell("git -C '" + folder + "' log -1 --format=%B");
    // None of these substrings may appear unquoted anywhere in the message.
    for (const char* acted : {"#12", "@alice", "https://", "<b>", "|", "`"})
        EXPECT_EQ(message.find(acted), std::string::npos) << acted << " in\n" << message;
    // The value stays exact for a JSON reader of the line.
    const size_t start = message.find("essid \"site\" \u2192 ");
    ASSERT_NE(start, std::string::npos) << message;
    const std::string quoted = message.substr(start + std::string("essid \"site\" \u2192 ").size());
    // Parsing that rest as JSON gives back the exact essid, so quoting loses nothing.
    EXPECT_EQ(json::parse(quoted.substr(0, quoted.find('\n'))), essid);
    // Git's own reading of the trailers, and the history's.
    EXPECT_EQ(
        Shell("git -C '" + folder + "' log -1 --format='%(trailers:key=Kestrel-Change,valueonly)'"),
        "written\n\n");
    // The front entry is bob's write, not the earlier read by kestrel-metrics, so the newest
    // change comes first.
    const auto changes = history->Changes(A);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().kind, ChangeKind::Written);
    EXPECT_EQ(changes.front().user, "bob");
}

} // namespace
