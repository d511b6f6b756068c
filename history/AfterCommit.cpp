#include "history/AfterCommit.h"

#include "history/AnnounceChange.h"
#include "history/PublishState.h"
#include "history/PushHistory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kestrel::history {

namespace {

// A publisher that finds more commits unannounced (a command set up on an
// old history, a long gap) announces the newest of them only.
constexpr size_t MaxAnnouncedAtOnce = 100;

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int Seconds(const char* name, int fallback) {
    const std::string text = Variable(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return end && *end == '\0' && value > 0 && value <= 3600 ? static_cast<int>(value) : fallback;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Publishers take turns, so that the commit the remote took is the one
// kept. A publisher that does not get its turn in time leaves the push to the
// next one (its commits stay unpushed, never lost).
class PublishLock {
  public:
    PublishLock(const std::string& gitFolder, int seconds) {
        fd_ = ::open((gitFolder + "/kestrel-publish.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~PublishLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

} // namespace

PublishSettings PublishSettingsFromEnvironment() {
    PublishSettings settings;
    settings.remote = Variable("KESTREL_HISTORY_REMOTE");
    settings.branch = Variable("KESTREL_HISTORY_PUSH_BRANCH");
    settings.key = Variable("KESTREL_HISTORY_PUSH_KEY");
    settings.credentials = Variable("KESTREL_HISTORY_PUSH_CREDENTIALS");
    settings.announce = Variable("KESTREL_HISTORY_ANNOUNCE");
    settings.pushSeconds = Seconds("KESTREL_HISTORY_PUSH_TIMEOUT", settings.pushSeconds);
    settings.announceSeconds =
        Seconds("KESTREL_HISTORY_ANNOUNCE_TIMEOUT", settings.announceSeconds);
    return settings;
}

bool OwnsHistory(const std::string& folder) {
    const std::string gitFolder = GitFolderOf(folder);
    struct stat status {};
    return !gitFolder.empty() && ::lstat(gitFolder.c_str(), &status) == 0 &&
           status.st_uid == ::geteuid();
}

std::vector<std::string> PublishCommits(const std::string& folder,
                                        const std::vector<std::string>& commits,
                                        const PublishSettings& settings) {
    std::vector<std::string> warnings;
    if (!settings.Any() || !OwnsHistory(folder)) return warnings;
    const std::string gitFolder = GitFolderOf(folder);
    const int turnSeconds =
        settings.pushSeconds + settings.announceSeconds * static_cast<int>(commits.size() + 1);
    const PublishLock lock(gitFolder, turnSeconds);
    if (!lock.Held()) {
        warnings.push_back("the history was not published: another program publishes it "
                           "(the next run pushes what is left)");
        return warnings;
    }
    PublishState state;
    std::string why;
    if (!ReadPublishState(gitFolder, state, why)) warnings.push_back(why);

    if (!settings.announce.empty()) {
        // Commits made by another of the owner's programs since the last
        // announce (the recorder, which commits for the front ends and has
        // no network) are announced by the next publisher, with its own.
        const std::string head = HeadCommitOf(folder);
        const std::vector<std::string> unannounced =
            state.announced.empty() || head == state.announced
                ? commits
                : CommitsAfter(folder, state.announced, MaxAnnouncedAtOnce);
        bool all = true;
        for (const std::string& commit : unannounced) {
            const AnnounceResult announced = AnnounceCommit(folder, commit, settings);
            if (!announced.announced) {
                all = false;
                warnings.push_back("commit " + commit.substr(0, 12) +
                                   " was not announced: " + announced.why);
            }
        }
        if (!unannounced.empty()) {
            state.announceSuccess = all;
            if (all) state.lastAnnounceSuccess = Now();
        }
        state.announced = head;
    }

    if (!settings.remote.empty()) {
        // A remote's other branch is another place: what it holds is not known.
        const std::string where =
            settings.branch.empty() ? settings.remote : settings.remote + " " + settings.branch;
        const std::string head = HeadCommitOf(folder);
        const bool unpushed = !head.empty() && (head != state.pushed || where != state.remote ||
                                                state.pushSuccess != true);
        if (unpushed || !commits.empty()) {
            const PushResult pushed = PushHistory(folder, settings);
            state.pushSuccess = pushed.pushed;
            if (pushed.pushed) {
                state.remote = where;
                state.pushed = pushed.commit;
                state.lastPushSuccess = Now();
            } else {
                warnings.push_back("the history was not pushed: " + pushed.why);
            }
        }
    }
    if (!WritePublishState(gitFolder, state, why))
        warnings.push_back("the publishing state was not kept: " + why);
    return warnings;
}

} // namespace kestrel::history
