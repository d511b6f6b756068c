/*
 * Pushes the history's HEAD branch to a remote and lists the commits a remote has not yet seen.
 * PushHistory forks a child, which opens the repository and pushes through libgit2, taking
 * credentials from the settings' key or credentials file. The child writes one line into a pipe,
 * "ok" and the commit, or a reason. The parent reads that line until the deadline and kills the
 * child when it runs over. HeadCommitOf and CommitsAfter open the repository on their own and pair
 * libgit2's init with its shutdown.
 */
#include "history/PushHistory.h"

#include "platform/AtomicFile.h"

#include <git2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrel::history {

namespace {

std::string GitError(const std::string& what) {
    const git_error* error = git_error_last();
    return what + ": " + (error && error->message ? error->message : "libgit2 error");
}

// One line, printable: a reason read back from the child, or a server's.
std::string OneLine(std::string text) {
    // A newline inside a reason would split the child's one line, and the parent strips only
    // trailing newlines.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// A secret of the owner's: a plain file, not a link, the process user's, that
// no other user can read (ssh refuses such a key too).
bool SecretFileIsSound(const std::string& path, std::string& why) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        why = path + " is not a plain file";
        return false;
    }
    // No group or other permission bit may be set; 0600 and 0400 pass, while 0640 is refused.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        why = path + " must be the history owner's alone (chown to the owner, chmod 600)";
        return false;
    }
    return true;
}

struct PushContext {
    const PublishSettings* settings = nullptr;
    int attempts = 0;
    std::string refused; // a reference the remote refused, with its reason
    std::string why;     // why the credentials could not be given
};

int GiveCredentials(git_credential** out, const char*, const char* userFromUrl,
                    unsigned int allowed, void* payload) {
    auto& context = *static_cast<PushContext*>(payload);
    const PublishSettings& settings = *context.settings;
    // libgit2 asks again after each refusal: the first answer is the only one.
    if (++context.attempts > 2) {
        context.why = "the remote refused the credentials";
        return -1;
    }
    // The user written in the URL wins; otherwise "git" is used.
    const std::string user = userFromUrl && *userFromUrl ? userFromUrl : "git";
    // An ssh key is preferred over a password when the remote allows both.
    if ((allowed & GIT_CREDENTIAL_SSH_KEY) && !settings.key.empty()) {
        if (!SecretFileIsSound(settings.key, context.why)) return -1;
        const std::string pub = settings.key + ".pub";
        const bool hasPub = ::access(pub.c_str(), R_OK) == 0;
        // The public key is passed only when readable next to the private one; no passphrase is
        // given.
        return git_credential_ssh_key_new(out, user.c_str(), hasPub ? pub.c_str() : nullptr,
                                          settings.key.c_str(), nullptr);
    }
    if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) && !settings.credentials.empty()) {
        std::string text;
        if (!SecretFileIsSound(settings.credentials, context.why) ||
            !ReadPlainFile(settings.credentials, 4096, text, context.why))
            return -1;
        // Only the first line counts, split at its first colon, so "me:a:b" gives user "me" and
        // password "a:b"; a trailing CR from a CRLF file is dropped.
        const std::string line = text.substr(0, text.find('\n'));
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            context.why = settings.credentials + " does not hold USER:PASSWORD on its first line";
            return -1;
        }
        std::string password = line.substr(colon + 1);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        return git_credential_userpass_plaintext_new(out, line.substr(0, colon).c_str(),
                                                     password.c_str());
    }
    if (allowed & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user.c_str());
    context.why = "the remote asks for credentials and none is set "
                  "(KESTREL_HISTORY_PUSH_KEY for ssh, KESTREL_HISTORY_PUSH_CREDENTIALS for https)";
    return -1;
}

int NoteRefusal(const char* refname, const char* status, void* payload) {
    // A non-null status is the remote's refusal of that reference; returning 0 lets the push go
    // on, and a later refusal replaces an earlier one.
    if (status)
        static_cast<PushContext*>(payload)->refused =
            std::string(refname) + " was refused by the remote: " + status;
    return 0;
}

// The push itself, in the child: "ok COMMIT" or the reason, on one line.
std::string PushNow(const std::string& folder, const PublishSettings& settings) {
    git_libgit2_init();
    git_repository* repo = nullptr;
    // NO_SEARCH opens folder itself and never a repository found in a parent folder.
    if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return GitError("cannot open the history");
    git_reference* head = nullptr;
    if (git_repository_head(&head, repo) != 0) return GitError("the history has no branch to push");
    const std::string branch = git_reference_name(head);
    char id[GIT_OID_HEXSZ + 1];
    // HEAD's commit is taken before the push, and it is the commit that is reported as taken.
    git_oid_tostr(id, sizeof id, git_reference_target(head));
    // With no branch set, the remote's branch has HEAD's own name; the refspec has no leading "+",
    // so the push is never forced.
    const std::string target = settings.branch.empty() ? branch : "refs/heads/" + settings.branch;
    std::string refspec = branch + ":" + target;
    git_remote* remote = nullptr;
    if (git_remote_create_anonymous(&remote, repo, settings.remote.c_str()) != 0)
        return GitError("cannot use the remote " + settings.remote);
    PushContext context;
    context.settings = &settings;
    git_push_options options = GIT_PUSH_OPTIONS_INIT;
    options.callbacks.credentials = GiveCredentials;
    options.callbacks.push_update_reference = NoteRefusal;
    options.callbacks.payload = &context;
    char* specs[] = {refspec.data()};
    const git_strarray refspecs = {specs, 1};
    const int pushed = git_remote_push(remote, &refspecs, &options);
    std::string result;
    // A credential reason is more exact than libgit2's error, so it is preferred; a refused
    // reference fails the push even when git_remote_push returned 0.
    if (pushed != 0)
        result = !context.why.empty() ? context.why : GitError("cannot push to " + settings.remote);
    else if (!context.refused.empty())
        result = context.refused;
    else
        result = std::string("ok ") + id;
    git_remote_free(remote);
    git_reference_free(head);
    git_repository_free(repo);
    return result;
}

// Reads the child's line until the deadline; false when it did not come.
bool ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& text) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The time left is recomputed on every pass, so several partial reads still end by the one
        // deadline.
        if (left <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Read returning 0 or failing means the child closed its end, which counts as ended; the
        // caller then judges the text.
        if (n <= 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

std::string HeadCommitOf(const std::string& folder) {
    git_libgit2_init();
    git_repository* repo = nullptr;
    std::string commit;
    if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) ==
        0) {
        git_oid id;
        char text[GIT_OID_HEXSZ + 1];
        if (git_reference_name_to_id(&id, repo, "HEAD") == 0)
            commit = git_oid_tostr(text, sizeof text, &id);
        git_repository_free(repo);
    }
    git_libgit2_shutdown();
    return commit;
}

std::vector<std::string> CommitsAfter(const std::string& folder, const std::string& since,
                                      size_t limit) {
    std::vector<std::string> newestFirst;
    git_libgit2_init();
    git_repository* repo = nullptr;
    git_revwalk* walk = nullptr;
    if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) ==
            0 &&
        git_revwalk_new(&walk, repo) == 0 && git_revwalk_push_head(walk) == 0) {
        git_oid id;
        // A commit that is gone (a history rewritten) hides nothing.
        if (git_oid_fromstr(&id, since.c_str()) == 0) git_revwalk_hide(walk, &id);
        // Topological order yields newest first. With A-B-C-D, since B and limit 1, the walk stops
        // after D and gives [D]; with limit 5 it gives [C, D].
        git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL);
        char text[GIT_OID_HEXSZ + 1];
        while (newestFirst.size() < limit && git_revwalk_next(&id, walk) == 0)
            newestFirst.push_back(git_oid_tostr(text, sizeof text, &id));
    }
    git_revwalk_free(walk);
    git_repository_free(repo);
    git_libgit2_shutdown();
    // Reversed so the result is oldest first.
    return {newestFirst.rbegin(), newestFirst.rend()};
}

PushResult PushHistory(const std::string& folder, const PublishSettings& settings) {
    PushResult result;
    int fds[2];
    // O_CLOEXEC keeps the pipe from leaking into programs that libgit2 may start.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.why = std::string("cannot start the push: ") + std::strerror(errno);
        return result;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        result.why = std::string("cannot start the push: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (child == 0) {
        ::close(fds[0]);
        const std::string line = OneLine(PushNow(folder, settings)) + "\n";
        // A short write only loses the reason; _exit then ends the child without running the
        // parent's atexit handlers or stdio flushes.
        [[maybe_unused]] const ssize_t written = ::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its write end first; otherwise the read would never see an end when the
    // child exits.
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings.pushSeconds);
    const bool ended = ReadUntil(fds[0], deadline, text);
    ::close(fds[0]);
    // waitpid runs in both cases: after a kill it reaps the killed child, otherwise the one that
    // exited, so no zombie is left.
    if (!ended) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        result.why = "the push to " + settings.remote + " did not end within " +
                     std::to_string(settings.pushSeconds) + " s";
        return result;
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // "ok " at the very start marks success; anything else, even empty, is a failure reason.
    if (text.rfind("ok ", 0) == 0) {
        result.pushed = true;
        result.commit = text.substr(3);
    } else {
        result.why = text.empty() ? "the push ended without a word" : text;
    }
    return result;
}

} // namespace kestrel::history
