/*
 * Hands a write's record to the history. When KESTREL_HISTORY names a folder, the record is
 * committed in this process; otherwise it is sent to the recorder's Unix socket, and the client
 * waits for a JSON reply. RecordWrite chooses the path, stamps the claim from the environment and
 * reports a failure on stderr as a warning only. RecorderReplyText and ParseRecorderReply are the
 * two ends of the reply: one JSON line, read back into a RecordOutcome.
 */
#include "history/RecordClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrel::history {

using nlohmann::json;

namespace {

// The recorder commits under the history's lock, which another writer may
// hold for a while; past this the record is given up, not the write.
constexpr int ReplyWaitMs = 15000;
constexpr size_t MaxReplyBytes = 4096;

// A text from elsewhere (a path, a recorder's reason) as one printable line:
// control bytes shown as escapes.
std::string PrintableLine(const std::string& text) {
    // A newline becomes "\x0A", so a reason cannot forge an extra line in the warning.
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            line += escape;
        } else {
            line += c;
        }
    }
    return line;
}

class Socket {
  public:
    // A failed socket() leaves fd_ negative, which HandToRecorder checks; copying is deleted, so
    // the descriptor is closed exactly once.
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The reply up to the recorder's end of it, within the wait.
bool ReceiveReply(int fd, std::string& reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyWaitMs);
    char buffer[1024];
    // A reply above MaxReplyBytes ends the loop and counts as no answer; only the recorder closing
    // its end (recv 0) counts as a complete reply.
    while (reply.size() <= MaxReplyBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

RecordOutcome Failed(const std::string& why) {
    return {RecordResult::Failed, 0, why};
}

RecordOutcome HandToRecorder(const WriteRecord& record, const std::string& path) {
    const std::string text = WriteRecordText(record);
    // The size is checked before connecting, so an oversized record never reaches the recorder.
    if (text.size() > MaxRecordBytes) return Failed("the record is too large for the recorder");
    Socket socket;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL in sun_path, which the memcpy below copies
    // too.
    if (socket.fd() < 0 || path.size() >= sizeof address.sun_path)
        return Failed("cannot reach the history's recorder at " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Failed("cannot reach the history's recorder at " + path + ": " +
                      std::strerror(errno));
    std::string reply;
    // Shutting down the write side tells the recorder the record is complete, so it can read to
    // the end and answer; receiving must come after it.
    if (!SendAll(socket.fd(), text) || ::shutdown(socket.fd(), SHUT_WR) != 0 ||
        !ReceiveReply(socket.fd(), reply))
        return Failed("the history's recorder at " + path + " did not answer");
    return ParseRecorderReply(reply);
}

RecordOutcome WriteStraight(const WriteRecord& record, const std::string& folder) {
    std::string why;
    // Root refuses a folder that another user could alter before it commits there.
    if (!FolderSafeForRoot(folder, why)) return Failed(why);
    const auto kept = History::Open(folder, why);
    if (!kept) return Failed(why);
    RecordOutcome outcome{RecordResult::Recorded, 0, {}};
    // The commit is made as the real user, and CommitWrite fills in how many commits were made.
    if (!CommitWrite(*kept, record, PersonOf(::getuid(), record.claim), outcome.commits, why))
        return Failed(why);
    return outcome;
}

bool IsSocket(const std::string& path) {
    struct stat status {};
    // stat follows links, so a link to the socket counts as the socket.
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace

std::string RecorderSocket() {
    const char* path = std::getenv("KESTREL_HISTORY_SOCKET");
    // An empty KESTREL_HISTORY_SOCKET is ignored, like an unset one.
    return path && *path ? path : RecorderSocketPath;
}

std::string DirectHistoryFolder() {
    const char* folder = std::getenv("KESTREL_HISTORY");
    return folder ? folder : "";
}

bool WritesRecorded() {
    return !DirectHistoryFolder().empty() || IsSocket(RecorderSocket());
}

bool FolderSafeForRoot(const std::string& folder, std::string& why) {
    // Only a root process is checked; any other user may write wherever its rights allow.
    if (::geteuid() != 0) return true;
    std::string parent = folder;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.rfind('/');
    // Trailing slashes go first: "/a/b/" gives parent "/a", "/a" gives "/", and "hist" gives ".".
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    for (const std::string& path : {parent, folder, folder + "/.git"}) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue; // made by this run, as root
        // Each existing path must be root's, not a link, and writable by neither group nor others.
        if (S_ISLNK(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = path + " can be changed by another user than root; run the command as the "
                         "history's owner, or keep root's history in a folder of root's own";
            return false;
        }
    }
    return true;
}

RecordOutcome RecordWrite(WriteRecord record) {
    // The claim always comes from the environment, whatever the caller put in record.
    record.claim = ClaimOfEnvironment();
    RecordOutcome outcome;
    // A direct folder takes precedence; the socket is tried only when no folder is set, and
    // neither leaves the outcome as default-built.
    if (const std::string folder = DirectHistoryFolder(); !folder.empty())
        outcome = WriteStraight(record, folder);
    else if (const std::string socket = RecorderSocket(); IsSocket(socket))
        outcome = HandToRecorder(record, socket);
    ReportRecordOutcome(outcome);
    return outcome;
}

void ReportRecordOutcome(const RecordOutcome& outcome) {
    if (outcome.result != RecordResult::Failed) return;
    std::fprintf(stderr, "%s: warning: the history was not written: %s\n",
                 program_invocation_short_name, PrintableLine(outcome.why).c_str());
}

std::string RecorderReplyText(const RecordOutcome& outcome) {
    json reply = {{"recorded", outcome.result != RecordResult::Failed},
                  {"commits", outcome.commits}};
    if (outcome.result == RecordResult::Failed) reply["why"] = outcome.why;
    // Dumped on one line, with a newline at the end; invalid UTF-8 in why is replaced instead of
    // throwing.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

RecordOutcome ParseRecorderReply(const std::string& text) {
    const json reply = json::parse(text, nullptr, false);
    if (!reply.is_object() || !reply.contains("recorded") || !reply["recorded"].is_boolean())
        return Failed("the history's recorder gave no reply it should");
    if (!reply["recorded"].get<bool>()) {
        const auto why = reply.find("why");
        // A recorder's reason is cut to 512 characters before it reaches the warning.
        return Failed("the history's recorder refused it: " +
                      (why != reply.end() && why->is_string()
                           ? why->get<std::string>().substr(0, 512)
                           : std::string("no reason given")));
    }
    const auto commits = reply.find("commits");
    return {RecordResult::Recorded,
            commits != reply.end() && commits->is_number_integer() ? commits->get<int>() : 0,
            {}};
}

} // namespace kestrel::history
