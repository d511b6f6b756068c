/*
 * Reads and writes the two side files a history keeps in its git folder: the last-change index, a
 * heading naming the commit it describes and then one line per station, and the change log, a
 * heading and then one "<commit> <station>|-" line per station a commit changed. Each text is made
 * by one function and read back by a parser that accepts it only when every line is in form and
 * answers nullopt otherwise, so a damaged file reads as absent, never as partial data. The change
 * log can also be appended to, and its last commit can be read from its tail without loading the
 * whole file.
 */
#include "history/HistoryIndex.h"

#include "history/HistoryTime.h"
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

namespace kestrel::history {

namespace {

// The trailing space belongs to the heading: the parser takes everything after it as the 40-digit
// commit.
constexpr const char* Heading = "kestrel-last-changes 1 ";
// 1,000 stations take 90 KB; far more than any site's.
constexpr size_t MaxIndexBytes = 64u << 20;

bool IsCommitId(const std::string& text) {
    return text.size() == 40 && IsHexText(text);
}

} // namespace

// The map iterates in station order, so an index always gives the same text, and
// ParseLastChangeIndex reads that text back to an equal index.
std::string LastChangeIndexText(const LastChangeIndex& index) {
    std::string text = Heading + index.head + "\n";
    for (const auto& [station, change] : index.stations)
        text += station + " " + std::to_string(change.time) + " " + ChangeKindWord(change.kind) +
                " " + change.commit + "\n";
    return text;
}

std::optional<LastChangeIndex> ParseLastChangeIndex(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line.rfind(Heading, 0) != 0) return std::nullopt;
    LastChangeIndex index;
    index.head = line.substr(std::string(Heading).size());
    if (!IsCommitId(index.head)) return std::nullopt;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string station, seconds, kind, commit, extra;
        // Each line needs exactly four fields. Seconds are kept to 18 digits, so std::stoll below
        // cannot overflow int64, and a sign or a blank line fails here.
        if (!(fields >> station >> seconds >> kind >> commit) || (fields >> extra) ||
            !IsStationName(station) || seconds.empty() || seconds.size() > 18 ||
            seconds.find_first_not_of("0123456789") != std::string::npos || !IsCommitId(commit))
            return std::nullopt;
        const auto changeKind = ChangeKindOfWord(kind);
        if (!changeKind) return std::nullopt;
        // A station named twice keeps its later line.
        index.stations[station] = {std::stoll(seconds), *changeKind, commit};
    }
    return index;
}

std::optional<LastChangeIndex> LoadLastChangeIndex(const std::string& gitFolder) {
    std::string text, why;
    // A failed read, or one over 64 MiB, counts as no index, and its why is dropped.
    if (!ReadPlainFile(gitFolder + LastChangeIndexName, MaxIndexBytes, text, why))
        return std::nullopt;
    return ParseLastChangeIndex(text);
}

bool SaveLastChangeIndex(const std::string& gitFolder, const LastChangeIndex& index,
                         std::string& why) {
    return WriteFileAtomically(gitFolder + LastChangeIndexName, LastChangeIndexText(index), 0644,
                               why);
}

} // namespace kestrel::history

namespace kestrel::history {

namespace {

constexpr const char* LogHeading = "kestrel-changes 1\n";
constexpr size_t MaxLogBytes = 1u << 30;

// "<commit> <station>" or "<commit> -"; false for anything else.
bool ParseLogLine(std::string_view line, ChangeLogLine& parsed) {
    // A line is 40 commit characters, a space at index 40, and then at least one character of
    // station, or "-", which becomes an empty station.
    if (line.size() < 42 || line[40] != ' ') return false;
    parsed.commit.assign(line.substr(0, 40));
    const std::string_view station = line.substr(41);
    parsed.station = station == "-" ? std::string() : std::string(station);
    return IsCommitId(parsed.commit) && (station == "-" || IsStationName(parsed.station));
}

} // namespace

std::string ChangeLogText(const std::vector<ChangeLogLine>& lines, bool heading) {
    std::string text = heading ? LogHeading : "";
    for (const ChangeLogLine& line : lines)
        text += line.commit + " " + (line.station.empty() ? "-" : line.station) + "\n";
    return text;
}

std::optional<ChangeLog> LoadChangeLog(const std::string& gitFolder, const std::string& station) {
    std::string text, why;
    // The text must start with the heading and end with a newline. That last newline guarantees
    // that find below always finds an end, never npos.
    if (!ReadPlainFile(gitFolder + ChangeLogName, MaxLogBytes, text, why) ||
        text.rfind(LogHeading, 0) != 0 || text.back() != '\n')
        return std::nullopt;
    ChangeLog log;
    ChangeLogLine line;
    const std::string_view all(text);
    for (size_t at = std::string(LogHeading).size(); at < all.size();) {
        const size_t end = all.find('\n', at);
        if (!ParseLogLine(all.substr(at, end - at), line)) return std::nullopt;
        if (station.empty())
            log.lines.push_back(line);
        else if (line.station == station)
            log.commitsOf.push_back(line.commit);
        // head follows every line, whatever station it names, so it ends as the log's last commit,
        // or stays empty for a log holding only its heading.
        log.head = line.commit;
        at = end + 1;
    }
    return log;
}

std::optional<std::string> ChangeLogHead(const std::string& gitFolder) {
    const int fd = ::open((gitFolder + ChangeLogName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // Only the heading's bytes and at most the last 200 are read. A line such as 40 hex digits, a
    // space and 02-00-00-0C-00-01 takes 59 bytes with its newline, so the tail holds that line and
    // the newline before it.
    std::string head(strlen(LogHeading), '\0'), tail(200, '\0');
    ssize_t got = -1, tailGot = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        got = ::pread(fd, head.data(), head.size(), 0);
        const off_t from = std::max<off_t>(0, status.st_size - static_cast<off_t>(tail.size()));
        tailGot = ::pread(fd, tail.data(), tail.size(), from);
    }
    ::close(fd);
    if (got != static_cast<ssize_t>(head.size()) || head != LogHeading || tailGot <= 0)
        return std::nullopt;
    tail.resize(static_cast<size_t>(tailGot));
    if (tail.back() != '\n') return std::nullopt;
    // A file of only the heading describes no commit: the empty string, not nullopt.
    if (static_cast<size_t>(status.st_size) == head.size()) return std::string();
    tail.pop_back();
    const size_t start = tail.rfind('\n');
    if (start == std::string::npos) return std::nullopt;
    ChangeLogLine line;
    if (!ParseLogLine(std::string_view(tail).substr(start + 1), line)) return std::nullopt;
    return line.commit;
}

bool AppendChangeLog(const std::string& gitFolder, const std::vector<ChangeLogLine>& lines,
                     std::string& why) {
    const std::string path = gitFolder + ChangeLogName;
    // Without O_CREAT, appending needs a log that already exists. O_APPEND puts the text at the
    // end even if the file grew since it was opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    const std::string text = ChangeLogText(lines, false);
    const bool plain = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // The whole text goes in one write. A short write counts as failure, and its why carries no
    // errno.
    const bool written =
        plain && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) why = path + ": cannot append";
    ::close(fd);
    return written;
}

bool SaveChangeLog(const std::string& gitFolder, const std::vector<ChangeLogLine>& lines,
                   std::string& why) {
    return WriteFileAtomically(gitFolder + ChangeLogName, ChangeLogText(lines, true), 0644, why);
}

} // namespace kestrel::history
