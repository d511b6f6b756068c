// kestrel-history-recorder: commits the writes of the site's front ends into
// the configuration history as the history's owner. systemd starts one for
// each connection to its socket (kestrel-history.socket, Accept=yes), the
// connection as standard input; `--listen PATH` serves a socket of its own
// (a test's). The writer is the uid the kernel gives for the connection;
// what it claims about the person is believed from root alone. A record is
// bounded in size, nesting and time; its bytes are data.
#include "history/History.h"
#include "history/RecordClient.h"
#include "history/WriteRecord.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace kestrel::history;

constexpr const char* DefaultHistory = "/var/lib/kestrel-metrics/history";
// A writer sends its record at once: one that dawdles is cut off.
constexpr int ReceiveWaitMs = 5000;

std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// The record up to the writer's end of it; false when it is larger than a
// record may be or does not come within the wait.
bool ReceiveRecord(int fd, std::string& text, std::string& why) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ReceiveWaitMs);
    char buffer[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd ready{fd, POLLIN, 0};
        const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            why = "the record did not come within " + std::to_string(ReceiveWaitMs / 1000) + " s";
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("cannot read the record: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > MaxRecordBytes) {
            why = "the record is over " + std::to_string(MaxRecordBytes) + " bytes";
            return false;
        }
    }
}

RecordOutcome Commit(int fd, const std::string& folder) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return {RecordResult::Failed, 0, "the writer is unknown (no peer credentials)"};
    std::string text, why;
    WriteRecord record;
    if (!ReceiveRecord(fd, text, why) || !ParseWriteRecord(text, record, why))
        return {RecordResult::Failed, 0, why};
    const std::string person = PersonOf(peer.uid, record.claim);
    const auto kept = History::Open(folder, why);
    RecordOutcome outcome{RecordResult::Recorded, 0, {}};
    if (!kept || !CommitWrite(*kept, record, person, outcome.commits, why))
        return {RecordResult::Failed, 0, why};
    std::fprintf(stderr, "%s %s %s (%s): %d commit(s)\n", record.station.c_str(),
                 Printable(record.frontEnd).c_str(), Printable(record.command).c_str(),
                 Printable(person).c_str(), outcome.commits);
    return outcome;
}

void Serve(int fd, const std::string& folder) {
    const RecordOutcome outcome = Commit(fd, folder);
    if (outcome.result == RecordResult::Failed)
        std::fprintf(stderr, "refused: %s\n", Printable(outcome.why).c_str());
    const std::string reply = RecorderReplyText(outcome);
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A socket of its own at path, for anyone to connect (a test's recorder:
// its folder is a test's too); served one connection after another.
int Listen(const std::string& path, const std::string& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "kestrel-history-recorder: the socket path is too long\n");
        return 2;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "kestrel-history-recorder: cannot listen at %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        Serve(connection, folder);
        ::close(connection);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string folder = DefaultHistory, listen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--history" && i + 1 < argc)
            folder = argv[++i];
        else if (arg == "--listen" && i + 1 < argc)
            listen = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: kestrel-history-recorder [--history DIR] [--listen PATH]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    if (!listen.empty()) return Listen(listen, folder);
    Serve(STDIN_FILENO, folder);
    return 0;
}
