/*
 * Runs the administrator's announce command for one commit. It first checks that the set path is
 * absolute and runnable, then reads the commit's summary, trailers and first-parent patch through
 * libgit2, and writes that patch into an anonymous memory file. The command is spawned in a
 * process group of its own. Its standard input is that file and its output is joined to our
 * standard error. Every signal is back at its default, and its environment is ours without the
 * KESTREL_ names it is given or any KESTREL_ password. WaitOrEnd bounds its run by
 * announceSeconds, and the wait status becomes the AnnounceResult.
 */
#include "history/AnnounceChange.h"

#include "history/HistoryMessage.h"

#include <git2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

// The process's environment, which CommandEnvironment copies into the command's own list, leaving
// out the names IsOurs claims.
extern char** environ;

namespace kestrel::history {

namespace {

// What ReadCommit gathers for one commit: the summary and trailers feed the command's environment,
// and the diff feeds its standard input.
struct CommitFacts {
    std::string summary;
    MessageTrailers trailers;
    std::string diff; // the patch against its first parent
};

// A value for the environment: one line without control characters.
std::string EnvironmentText(std::string text) {
    // Bytes below 0x20, and DEL, become spaces, so a summary holding a newline or tab still gives
    // one line per variable. Bytes above 0x7F, such as UTF-8, pass unchanged.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

bool ReadCommit(const std::string& folder, const std::string& commit, CommitFacts& facts,
                std::string& why) {
    // Each call initialises libgit2 and shuts it down again before it returns, so the counts stay
    // balanced whether or not the read succeeded.
    git_libgit2_init();
    git_repository* repo = nullptr;
    git_commit* found = nullptr;
    git_commit* parent = nullptr;
    git_tree* tree = nullptr;
    git_tree* parentTree = nullptr;
    git_diff* diff = nullptr;
    git_oid id;
    bool read = false;
    // The chain stops at the first call that fails. GIT_REPOSITORY_OPEN_NO_SEARCH keeps libgit2
    // from taking a parent folder's repository when folder holds none.
    if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) ==
            0 &&
        git_oid_fromstr(&id, commit.c_str()) == 0 && git_commit_lookup(&found, repo, &id) == 0 &&
        git_commit_tree(&tree, found) == 0) {
        // A root commit has no parent, so parentTree stays null and the diff below shows every
        // file as added.
        if (git_commit_parentcount(found) > 0 && git_commit_parent(&parent, found, 0) == 0)
            git_commit_tree(&parentTree, parent);
        facts.summary = git_commit_summary(found) ? git_commit_summary(found) : "";
        facts.trailers = TrailersOfMessage(git_commit_message(found));
        // read becomes true once the diff is made. A patch that then cannot be printed still
        // counts as read, with an empty diff.
        if (git_diff_tree_to_tree(&diff, repo, parentTree, tree, nullptr) == 0) {
            git_buf buffer = GIT_BUF_INIT;
            if (git_diff_to_buf(&buffer, diff, GIT_DIFF_FORMAT_PATCH) == 0 && buffer.ptr)
                facts.diff.assign(buffer.ptr, buffer.size);
            git_buf_dispose(&buffer);
            read = true;
        }
    }
    if (!read) {
        // The last libgit2 error explains whichever step of the chain failed.
        const git_error* error = git_error_last();
        why = "cannot read commit " + commit + ": " +
              (error && error->message ? error->message : "libgit2 error");
    }
    // Every object is freed, including those still null where the chain stopped early.
    git_diff_free(diff);
    git_tree_free(parentTree);
    git_tree_free(tree);
    git_commit_free(parent);
    git_commit_free(found);
    git_repository_free(repo);
    git_libgit2_shutdown();
    return read;
}

// These are the names the command gets from us alone: the seven that CommandEnvironment sets, so
// that an inherited value never stands beside ours, and any KESTREL_ name holding PASSWORD.
bool IsOurs(const std::string& entry) {
    static const char* const Ours[] = {
        "KESTREL_COMMIT=", "KESTREL_CHANGE=",  "KESTREL_STATION=", "KESTREL_COMMAND=",
        "KESTREL_USER=",   "KESTREL_SUMMARY=", "KESTREL_HISTORY="};
    // rfind(name, 0) == 0 is a prefix test. Because each prefix ends in '=', KESTREL_COMMIT=abc
    // matches but KESTREL_COMMITTER=x does not.
    for (const char* name : Ours)
        if (entry.rfind(name, 0) == 0) return true;
    // kestrelctl's passwords (KESTREL_PASSWORD, KESTREL_NEW_PASSWORD) stay ours.
    const std::string name = entry.substr(0, entry.find('='));
    // For an entry without '=', find gives npos and the whole entry is taken as the name.
    // KESTREL_NEW_PASSWORD=x matches; HOME=/root does not.
    return name.rfind("KESTREL_", 0) == 0 && name.find("PASSWORD") != std::string::npos;
}

// The inherited entries come first and the seven of this commit follow, so each of the seven
// appears exactly once.
std::vector<std::string> CommandEnvironment(const std::string& folder, const std::string& commit,
                                            const CommitFacts& facts) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!IsOurs(*entry)) entries.emplace_back(*entry);
    std::string stations;
    // The stations are joined by single spaces, so two stations A and B give "A B", and none gives
    // an empty KESTREL_STATION.
    for (const std::string& station : facts.trailers.stations)
        stations += (stations.empty() ? "" : " ") + station;
    entries.push_back("KESTREL_COMMIT=" + commit);
    entries.push_back(std::string("KESTREL_CHANGE=") + ChangeKindWord(facts.trailers.kind));
    entries.push_back("KESTREL_STATION=" + EnvironmentText(stations));
    entries.push_back("KESTREL_COMMAND=" + EnvironmentText(facts.trailers.command));
    entries.push_back("KESTREL_USER=" + EnvironmentText(facts.trailers.user));
    entries.push_back("KESTREL_SUMMARY=" + EnvironmentText(facts.summary));
    entries.push_back("KESTREL_HISTORY=" + folder);
    return entries;
}

// The diff as a file the command reads at its own pace: a pipe would block
// us on a command that does not read it.
int DiffInput(const std::string& diff, std::string& why) {
    // MFD_CLOEXEC keeps the file out of other programs we start. The dup2 in AnnounceCommit gives
    // the command its own copy on standard input, and that copy is without the flag.
    const int fd = ::memfd_create("kestrel-announce-diff", MFD_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot hold the diff: ") + std::strerror(errno);
        return -1;
    }
    size_t done = 0;
    // This loop writes until the whole diff is held. A short write continues from done and EINTR
    // retries. A zero or failing write closes the file and gives up.
    while (done < diff.size()) {
        const ssize_t n = ::write(fd, diff.data() + done, diff.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("cannot hold the diff: ") + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    // The offset was set back to the start just above, so the command reads the diff from its
    // first byte.
    return fd;
}

// Waits for the command until the deadline; then ends its process group.
// Its wait status; nullopt when it was ended for its time.
std::optional<int> WaitOrEnd(pid_t pid, int seconds) {
    using Clock = std::chrono::steady_clock;
    // The command's time is counted on the steady clock, so a change of the wall clock neither
    // stretches nor cuts it.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        // WNOHANG with a 20 ms sleep is used instead of a blocking wait, so the deadline can be
        // checked between polls.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 && errno != EINTR) return status;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGTERM);
    // After SIGTERM there is a grace of two seconds; a command still running then gets SIGKILL.
    const auto grace = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < grace) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    // The blocking wait after SIGKILL collects the command, so no zombie is left. It retries on
    // EINTR only.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

} // namespace

AnnounceResult AnnounceCommit(const std::string& folder, const std::string& commit,
                              const PublishSettings& settings) {
    AnnounceResult result;
    const std::string& command = settings.announce;
    // Only an absolute path is run, so the command depends neither on PATH nor on the working
    // folder; posix_spawn does no search either.
    if (command.empty() || command.front() != '/') {
        result.why = "KESTREL_HISTORY_ANNOUNCE is no absolute path: " + EnvironmentText(command);
        return result;
    }
    // access gives a readable reason before any commit is read. X_OK is tested for the real user,
    // not the effective one.
    if (::access(command.c_str(), X_OK) != 0) {
        result.why = "cannot run " + command + ": " + std::strerror(errno);
        return result;
    }
    CommitFacts facts;
    if (!ReadCommit(folder, commit, facts, result.why)) return result;
    // After this point, input is closed once the spawn has been tried, whatever its result.
    const int input = DiffInput(facts.diff, result.why);
    if (input < 0) return result;

    // entries owns the strings; environment only points into them, so it must not outlive entries.
    const std::vector<std::string> entries = CommandEnvironment(folder, commit, facts);
    std::vector<char*> environment;
    for (const std::string& entry : entries)
        environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    // The command gets its own path as argv[0] and no arguments.
    char* argv[] = {const_cast<char*>(command.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    // The memory file becomes the command's standard input, and our standard error becomes its
    // standard output, so nothing it prints mixes with a command's output.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_init(&attributes);
    // The command starts with no signal blocked and every signal at its default action, whatever
    // this process blocks or ignores. These attributes take effect only with the flags set below.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Process group 0 makes the child the leader of a new group whose id is its pid, which is what
    // WaitOrEnd signals as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, command.c_str(), &actions, &attributes, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input);
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
    if (spawned != 0) {
        result.why = "cannot run " + command + ": " + std::strerror(spawned);
        return result;
    }
    // nullopt means the time ran out and the command was ended; otherwise the status tells an exit
    // code or a signal.
    const auto status = WaitOrEnd(pid, settings.announceSeconds);
    if (!status)
        result.why = command + " did not end within " + std::to_string(settings.announceSeconds) +
                     " s and was ended";
    else if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        result.announced = true;
    else if (WIFEXITED(*status))
        result.why = command + " exited with " + std::to_string(WEXITSTATUS(*status));
    else
        result.why = command + " was ended by signal " + std::to_string(WTERMSIG(*status));
    return result;
}

} // namespace kestrel::history
