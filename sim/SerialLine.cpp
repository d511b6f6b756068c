/*
 * Emulates a serial line on a pseudo-terminal: the program under test opens the slave side,
 * usually through the symlink made by Publish, and the simulator reads and writes the master side.
 * Bytes read from the master are discarded at a foreign line speed, thinned by the station's
 * losses, and optionally paced to the line speed through the input_ queue and a timer. They are
 * then assembled either into command lines or into SLIP frames for the attached station. Outgoing
 * text and frames go through the output_ queue with per-byte due times, and any bytes the master
 * cannot take yet are retried on a timer. Open must succeed before Publish, and input is discarded
 * while no station is attached.
 */
#include "sim/SerialLine.h"

#include "sim/LineSpeed.h"
#include "sim/Station.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kestrel::sim {

namespace {
// In data mode this byte opens or closes a frame, and bytes between frames are only scanned for
// the escape.
constexpr std::uint8_t SlipEnd = 0xC0;
// Output the program does not read is dropped beyond this, as a line would.
constexpr std::size_t OutputLimit = 64 * 1024;
const Mac SerialPeer = BroadcastMac; // replies on the line need no address
} // namespace

SerialLine::SerialLine(EventLoop& loop, Log& log, long speed, bool pacing, bool wireTimes)
    : loop_(loop), log_(log), speed_(speed), pacing_(pacing), wireTimes_(wireTimes) {}

// Unpublish runs while the slave is still open, and it removes the link only if the link still
// names this slave.
SerialLine::~SerialLine() {
    Unpublish();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

// On failure *why is set and descriptors opened so far stay for the destructor to close.
bool SerialLine::Open(std::string* why) {
    // The master is non-blocking, so the read loop in OnReadable ends when it is drained and
    // WriteDueOutput stops when the program's buffer is full.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        *why = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char path[256];
    if (::ptsname_r(master_, path, sizeof path) != 0) {
        *why = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slavePath_ = path;
    // Holding the slave open keeps the master readable while the program has
    // it closed, and keeps its settings between the program's runs.
    slave_ = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave_ < 0) {
        *why = "cannot open " + slavePath_ + ": " + std::strerror(errno);
        return false;
    }
    // No echo and no line editing, or the line discipline would answer for us.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    // The watch is registered only after every step has succeeded.
    loop_.Watch(master_, [this] { OnReadable(); });
    return true;
}

// Linking under a temporary name and renaming over linkPath replaces the link in one step, so the
// program never finds it missing; a leftover ".new" is removed first so that symlink does not
// fail.
bool SerialLine::Publish(const std::string& linkPath, std::string* why) {
    const std::string temporary = linkPath + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(slavePath_.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        *why = "cannot publish " + linkPath + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    linkPath_ = linkPath;
    return true;
}

void SerialLine::Unpublish() {
    if (linkPath_.empty()) return;
    char target[256];
    // readlink does not terminate the string, so the comparison uses its length n; the size limit
    // is one less than the buffer.
    const ssize_t n = ::readlink(linkPath_.c_str(), target, sizeof target - 1);
    if (n > 0 && slavePath_ == std::string(target, static_cast<std::size_t>(n)))
        ::unlink(linkPath_.c_str());
    linkPath_.clear();
}

void SerialLine::Note(const std::string& event) {
    log_.Line(station_ ? station_->Name() : "-", name_, "--", event);
}

// For example, at 19200 a byte takes 10/19200 s, about 520.8 microseconds.
SteadyClock::duration SerialLine::ByteTime() const {
    // Ten bit times a byte: start bit, eight data bits, stop bit.
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(10.0 / static_cast<double>(speed_)));
}

// Sending is allowed only once the program has set the slave to the station's speed.
bool SerialLine::CanSend() {
    return SlaveLineSpeed(master_) == speed_;
}

// -------------------------------------------------------------------- input

void SerialLine::OnReadable() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        // With wire times on, the first read after all output went out marks the start of the
        // answer.
        if (awaitingAnswer_) {
            awaitingAnswer_ = false;
            Note("wire-in-start bytes=" + std::to_string(n));
        }
        // The speed is checked for each chunk, because the program may change it between writes.
        const long lineSpeed = SlaveLineSpeed(master_);
        if (lineSpeed != speed_) {
            // At a foreign speed the bytes arrive as noise: nothing is heard.
            Note("unheard bytes=" + std::to_string(n) + " line-speed=" + std::to_string(lineSpeed) +
                 " station-speed=" + std::to_string(speed_));
            continue;
        }
        const ssize_t kept = KeepUnlost(buffer, n, "rx");
        if (!pacing_) {
            for (ssize_t i = 0; i < kept; ++i)
                TakeByte(buffer[i]);
            continue;
        }
        // Each byte is due one byte time after the previous one, starting at the later of now and
        // the end of earlier input. At 19200, three bytes on an idle line fall due about 0.52,
        // 1.04 and 1.56 ms from now.
        TimePoint due = std::max(SteadyClock::now(), inputFreeAt_);
        for (ssize_t i = 0; i < kept; ++i) {
            due += ByteTime();
            input_.push_back({due, buffer[i]});
        }
        inputFreeAt_ = due;
        // Only one timer is kept pending; ProcessDueInput rearms it for the rest.
        if (inputTimer_ == 0)
            inputTimer_ = loop_.At(input_.front().due, [this] {
                inputTimer_ = 0;
                ProcessDueInput();
            });
    }
}

void SerialLine::ProcessDueInput() {
    const TimePoint now = SteadyClock::now();
    while (!input_.empty() && input_.front().due <= now) {
        const std::uint8_t byte = input_.front().byte;
        input_.pop_front();
        TakeByte(byte);
    }
    // Due times only increase along the queue, so the front is the next byte due.
    if (!input_.empty() && inputTimer_ == 0)
        inputTimer_ = loop_.At(input_.front().due, [this] {
            inputTimer_ = 0;
            ProcessDueInput();
        });
}

void SerialLine::TakeByte(std::uint8_t byte) {
    if (!station_) return;
    if (dataMode_)
        TakeDataByte(byte);
    else
        TakeCommandByte(byte);
}

// The swap leaves line_ empty before the station's handler runs, which may switch mode or send.
void SerialLine::DispatchLine() {
    loop_.Cancel(lineEndTimer_);
    lineEndTimer_ = 0;
    std::string line;
    line.swap(line_);
    station_->OnCommandLine(*this, line, SerialPeer);
}

// Lines end at CR, LF or CR LF. With "AT\r\n", the CR is kept and a wait starts, and the LF then
// dispatches "AT\r\n". With "AT\rX", the X dispatches "AT\r" and begins a new line.
void SerialLine::TakeCommandByte(std::uint8_t byte) {
    const char c = static_cast<char>(byte);
    if (!line_.empty() && line_.back() == '\r') {
        if (c == '\n') {
            line_.push_back(c);
            DispatchLine();
            return;
        }
        DispatchLine(); // a carriage return alone ended the line
        // The line just dispatched may have put the station into data mode, so this byte belongs
        // to the data.
        if (dataMode_) {
            TakeDataByte(byte);
            return;
        }
    }
    if (c == '\r' || c == '\n') {
        if (line_.empty()) return; // empty line, or the feed of a CR LF already taken
        line_.push_back(c);
        if (c == '\n') {
            DispatchLine();
            return;
        }
        // Wait briefly for the line feed that usually follows, so that the
        // line is taken (and logged) whole.
        const auto wait =
            std::max<SteadyClock::duration>(std::chrono::milliseconds(20), 3 * ByteTime());
        lineEndTimer_ = loop_.At(SteadyClock::now() + wait, [this] {
            lineEndTimer_ = 0;
            // The line is dispatched only if it still ends in a lone CR when the wait expires.
            if (!line_.empty() && line_.back() == '\r') DispatchLine();
        });
        return;
    }
    line_.push_back(c);
    // The escape is recognised only as the whole of a line so far.
    if (line_ == "+++") {
        // The escape needs no line end.
        line_.clear();
        station_->OnCommandLine(*this, "+++", SerialPeer);
    } else if (line_.size() > 512) {
        Note("dropped overlong line");
        line_.clear();
    }
}

void SerialLine::TakeDataByte(std::uint8_t byte) {
    // Outside a frame, bytes collect in outsideFrame_ and are logged when discarded; an END byte
    // first flushes that text to the log.
    if (byte == SlipEnd || decoder_.InFrame()) {
        if (byte == SlipEnd && !decoder_.InFrame() && !outsideFrame_.empty()) {
            Note("ignored in data mode " + Quote(outsideFrame_));
            outsideFrame_.clear();
        }
        Bytes frame;
        // Feed returns true when a complete frame has been decoded.
        if (decoder_.Feed(byte, &frame)) station_->OnFrame(*this, frame);
        return;
    }
    outsideFrame_.push_back(static_cast<char>(byte));
    // With "ab+++", at is 2, so "ab" is logged as ignored and the escape is delivered.
    const std::size_t at = outsideFrame_.find("+++");
    if (at != std::string::npos) {
        if (at > 0) Note("ignored in data mode " + Quote(outsideFrame_.substr(0, at)));
        outsideFrame_.clear();
        station_->OnCommandLine(*this, "+++", SerialPeer);
    } else if (outsideFrame_.size() > 256) {
        Note("ignored in data mode " + Quote(outsideFrame_));
        outsideFrame_.clear();
    }
}

void SerialLine::EnterDataMode() {
    dataMode_ = true;
    // Resetting the decoder keeps a partial frame from an earlier session from continuing.
    decoder_.Reset();
    outsideFrame_.clear();
}

void SerialLine::EnterCommandMode() {
    dataMode_ = false;
    decoder_.Reset();
    outsideFrame_.clear();
    // The partial line is cleared and the line-end timer cancelled, so a stale CR cannot dispatch
    // later.
    line_.clear();
    loop_.Cancel(lineEndTimer_);
    lineEndTimer_ = 0;
}

void SerialLine::StationRestarted() {
    EnterCommandMode();
    // A restart also drops paced input not yet delivered.
    input_.clear();
    loop_.Cancel(inputTimer_);
    inputTimer_ = 0;
}

// ------------------------------------------------------------------- output

std::size_t SerialLine::SendFrame(const Bytes& frame, SendFlags flags) {
    Queue(SlipEncode(frame, flags.closingEnd));
    // The result is the unencoded frame size, not the number of bytes put on the line.
    return frame.size();
}

void SerialLine::SendText(const std::string& text) {
    Queue(Bytes(text.begin(), text.end()));
}

// Each byte gets its own Loses draw, and kept bytes are compacted to the front; the result is the
// count kept.
ssize_t SerialLine::KeepUnlost(std::uint8_t* bytes, ssize_t count, const char* direction) {
    if (!station_) return count;
    ssize_t kept = 0;
    for (ssize_t i = 0; i < count; ++i)
        if (!station_->Loses()) bytes[kept++] = bytes[i];
    if (kept < count)
        Note(std::string("lost ") + direction + " bytes=" + std::to_string(count - kept));
    return kept;
}

void SerialLine::Queue(const Bytes& text) {
    // A copy is needed because KeepUnlost edits in place.
    Bytes bytes = text;
    bytes.resize(static_cast<std::size_t>(
        KeepUnlost(bytes.data(), static_cast<ssize_t>(bytes.size()), "tx")));
    const TimePoint now = SteadyClock::now();
    if (!pacing_) {
        for (const std::uint8_t b : bytes)
            output_.push_back({now, b});
    } else {
        // Output is paced like input, with outputFreeAt_ holding the end of the last queued byte.
        TimePoint due = std::max(now, outputFreeAt_);
        for (const std::uint8_t b : bytes) {
            due += ByteTime();
            output_.push_back({due, b});
        }
        outputFreeAt_ = due;
    }
    WriteDueOutput();
}

// Due bytes are written as far as the master accepts them.
void SerialLine::WriteDueOutput() {
    const TimePoint now = SteadyClock::now();
    Bytes chunk;
    while (!output_.empty() && output_.front().due <= now) {
        chunk.push_back(output_.front().byte);
        output_.pop_front();
    }
    std::size_t written = 0;
    while (written < chunk.size()) {
        const ssize_t n = ::write(master_, chunk.data() + written, chunk.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // The end is logged only when everything queued so far has been written.
    if (wireTimes_ && written > 0 && written == chunk.size() && output_.empty()) {
        awaitingAnswer_ = true;
        Note("wire-out-end");
    }
    // What the program has not made room for waits, up to a limit.
    for (std::size_t i = chunk.size(); i > written; --i)
        output_.push_front({now, chunk[i - 1]});
    // The limit counts the whole queue, including paced bytes not yet due.
    if (output_.size() > OutputLimit) {
        Note("dropped unread output bytes=" + std::to_string(output_.size()));
        output_.clear();
    }
    ScheduleOutput();
}

void SerialLine::ScheduleOutput() {
    // Only one output timer is kept pending.
    if (output_.empty() || outputTimer_ != 0) return;
    // Bytes already due are ones the program had no room for: try again soon.
    const TimePoint now = SteadyClock::now();
    const TimePoint due = output_.front().due;
    // A front byte that is already due was refused by the master, so it is retried in 5 ms.
    const TimePoint when = due > now ? due : now + std::chrono::milliseconds(5);
    outputTimer_ = loop_.At(when, [this] {
        outputTimer_ = 0;
        WriteDueOutput();
    });
}

} // namespace kestrel::sim
