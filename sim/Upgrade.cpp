/*
 * Runs the station's side of a firmware transfer: it asks the peer for the image size, then for
 * each block in order, then sends a transfer end until it is acknowledged. Every request goes
 * through SendRequest, which keeps it in pending_ and sends it again every retryMs until an
 * awaited reply stops the timers or maxRetries resends go unanswered. Replies come in through
 * OnTransferFrame and are taken only in the phase that awaits them. The settings can inject
 * faults: a stall, an early end, a second size query, or a last request that asks past the end.
 */
#include "sim/Upgrade.h"

#include "sim/Crc16.h"
#include "sim/Frames.h"

#include <cstdio>
#include <fstream>

namespace kestrel::sim {

namespace {
// A station has limited flash; larger sizes are refused rather than allocated.
constexpr std::uint32_t LargestImage = 32u * 1024u * 1024u;
} // namespace

Upgrade::Upgrade(EventLoop& loop, UpgradeSettings settings, Mac self, Mac peer, Send send,
                 Note note)
    : loop_(loop), settings_(std::move(settings)), self_(self), peer_(peer), send_(std::move(send)),
      note_(std::move(note)) {}

Upgrade::~Upgrade() {
    StopTimers();
}

// A zero id means no timer is pending; OnBlockReply relies on this for paceTimer_.
void Upgrade::StopTimers() {
    loop_.Cancel(retryTimer_);
    loop_.Cancel(paceTimer_);
    retryTimer_ = paceTimer_ = 0;
}

void Upgrade::Begin() {
    // With end-after=0 no size is asked for, and the end is sent with nothing received.
    if (settings_.endAfterBlocks == 0) {
        EndEarly();
        return;
    }
    phase_ = Phase::AwaitSize;
    SendRequest(NewFrame(HeaderSize, peer_, self_, TransferMarker, TypeSizeRequest),
                "size-request");
}

// retries_ restarts at zero for each new request, so maxRetries counts per request; the earlier
// request's retry timer is cancelled.
void Upgrade::SendRequest(Bytes frame, std::string event) {
    pending_ = std::move(frame);
    pendingEvent_ = std::move(event);
    retries_ = 0;
    send_(pending_, pendingEvent_);
    loop_.Cancel(retryTimer_);
    retryTimer_ = loop_.After(std::chrono::milliseconds(settings_.retryMs), [this] {
        // The fired timer's id is cleared first, so StopTimers does not cancel a timer that has
        // already run.
        retryTimer_ = 0;
        OnRetryTimer();
    });
}

void Upgrade::OnRetryTimer() {
    // A timer that fires after a stall, a finish or an abandon does nothing.
    if (phase_ != Phase::AwaitSize && phase_ != Phase::AwaitSizeAgain &&
        phase_ != Phase::AwaitBlock && phase_ != Phase::AwaitEndAck)
        return;
    // With maxRetries 10 a request is sent 11 times in all, and the transfer is abandoned at the
    // 11th timer, 11 retryMs after the first send.
    if (retries_ >= settings_.maxRetries) {
        phase_ = Phase::Abandoned;
        note_("upgrade-abandoned unanswered=" + pendingEvent_);
        return;
    }
    ++retries_;
    send_(pending_, pendingEvent_ + " retry=" + std::to_string(retries_));
    retryTimer_ = loop_.After(std::chrono::milliseconds(settings_.retryMs), [this] {
        retryTimer_ = 0;
        OnRetryTimer();
    });
}

void Upgrade::OnTransferFrame(const Bytes& frame) {
    // The type is read at offset 16 without a marker check; Station passes only frames with the
    // transfer marker.
    const std::uint16_t type = ReadU16(frame, 16);
    if (type == TypeSizeReply)
        OnSizeReply(frame);
    else if (type == TypeBlockReply)
        OnBlockReply(frame);
    else if (type == TypeTransferEnd)
        OnEndAck(frame);
    else
        note_("ignored transfer-frame type=" + std::to_string(type));
}

void Upgrade::OnSizeReply(const Bytes& frame) {
    // The repeated size must equal the first one; when it does, the transfer resumes at received_
    // and keeps the blocks already received.
    if (phase_ == Phase::AwaitSizeAgain && frame.size() >= HeaderSize + 4) {
        StopTimers();
        const std::uint32_t size = ReadU32(frame, 18);
        if (size != image_.size()) {
            phase_ = Phase::Abandoned;
            note_("upgrade-abandoned size=" + std::to_string(size) + " (changed)");
            return;
        }
        note_("size-confirmed size=" + std::to_string(size));
        phase_ = Phase::AwaitBlock;
        RequestNext();
        return;
    }
    if (phase_ != Phase::AwaitSize) {
        note_("ignored size-reply (not asked for)");
        return;
    }
    if (frame.size() < HeaderSize + 4) {
        note_("ignored size-reply (too short)");
        return;
    }
    const std::uint32_t size = ReadU32(frame, 18);
    StopTimers();
    // Checked before assign, so an oversized reply never allocates.
    if (size > LargestImage) {
        phase_ = Phase::Abandoned;
        note_("upgrade-abandoned size=" + std::to_string(size) + " (too large)");
        return;
    }
    // A size of zero leads straight to CompleteImage, because the first ask finds received_
    // already at the end.
    image_.assign(size, 0);
    received_ = 0;
    blocks_ = 0;
    phase_ = Phase::AwaitBlock;
    RequestNext();
}

void Upgrade::RequestNext() {
    const auto ask = [this] {
        // Clearing paceTimer_ first is what lets OnBlockReply accept the reply to this request.
        paceTimer_ = 0;
        if (received_ >= image_.size()) {
            CompleteImage();
            return;
        }
        // With blockSize 1024 and a 2500-byte image, the requests are 1024 at 0, 1024 at 1024 and
        // 452 at 2048; with askPastEnd 8 the last asks for 460.
        expectedLength_ = std::min<std::size_t>(static_cast<std::size_t>(settings_.blockSize),
                                                image_.size() - received_);
        if (settings_.askPastEnd > 0 && received_ + expectedLength_ >= image_.size())
            expectedLength_ += static_cast<std::size_t>(settings_.askPastEnd);
        Bytes request = NewFrame(24, peer_, self_, TransferMarker, TypeBlockRequest);
        WriteU32(request, 18, static_cast<std::uint32_t>(received_));
        WriteU16(request, 22, static_cast<std::uint16_t>(expectedLength_));
        SendRequest(std::move(request), "block-request offset=" + std::to_string(received_) +
                                            " length=" + std::to_string(expectedLength_));
    };
    // The pause comes before every request, the first block request included.
    if (settings_.paceMs > 0)
        paceTimer_ = loop_.After(std::chrono::milliseconds(settings_.paceMs), ask);
    else
        ask();
}

void Upgrade::OnBlockReply(const Bytes& frame) {
    // A reply during the pace pause is ignored, because nothing has been asked yet.
    if (phase_ != Phase::AwaitBlock || paceTimer_ != 0) {
        note_("ignored block-reply (not asked for)");
        return;
    }
    const std::uint32_t offset = ReadU32(frame, 18);
    const auto length = static_cast<std::int16_t>(ReadU16(frame, 22));
    // The offset and the length must match the request exactly; with askPastEnd the reply must
    // claim the enlarged length.
    if (frame.size() < 24 || offset != received_ || length < 0 ||
        static_cast<std::size_t>(length) != expectedLength_) {
        note_("ignored block-reply offset=" + std::to_string(offset) +
              " length=" + std::to_string(length) + " (asked offset=" + std::to_string(received_) +
              " length=" + std::to_string(expectedLength_) + ")");
        return;
    }
    if (frame.size() < 24 + expectedLength_) {
        note_("ignored block-reply (shorter than its length)");
        return;
    }
    StopTimers();
    std::copy(frame.begin() + 24, frame.begin() + 24 + static_cast<std::ptrdiff_t>(expectedLength_),
              image_.begin() + static_cast<std::ptrdiff_t>(received_));
    received_ += expectedLength_;
    ++blocks_;
    // Timers are already stopped, so nothing more is sent. stallAfterBlocks 0 stalls after the
    // first block, since blocks_ is at least 1 here.
    if (settings_.stallAfterBlocks >= 0 && blocks_ >= settings_.stallAfterBlocks) {
        phase_ = Phase::Stalled;
        note_("upgrade-stalled blocks=" + std::to_string(blocks_) + " (fault)");
        return;
    }
    // An early end applies only while the image is incomplete; otherwise the transfer completes as
    // usual.
    if (blocks_ == settings_.endAfterBlocks && received_ < image_.size()) {
        EndEarly();
        return;
    }
    if (blocks_ == settings_.sizeAgainAfter && received_ < image_.size()) {
        phase_ = Phase::AwaitSizeAgain;
        SendRequest(NewFrame(HeaderSize, peer_, self_, TransferMarker, TypeSizeRequest),
                    "size-request again");
        return;
    }
    RequestNext();
}

void Upgrade::CompleteImage() {
    // The check result is only logged; the transfer-end is sent whether it matches or not.
    const bool crcOk = ImageCheckValueMatches(image_.data(), image_.size());
    std::string event =
        "upgrade-received size=" + std::to_string(image_.size()) + " crc=" + (crcOk ? "ok" : "bad");
    if (!settings_.imageOut.empty()) {
        // Written beside and renamed, so a reader never sees half an image.
        const std::string partial = settings_.imageOut + ".part";
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image_.data()),
                  static_cast<std::streamsize>(image_.size()));
        out.close();
        // The stream state is tested after close, and the rename is tried only when writing
        // succeeded.
        const bool written = out && std::rename(partial.c_str(), settings_.imageOut.c_str()) == 0;
        event += written ? " image=" + settings_.imageOut : " image-write-failed";
    }
    note_(event);
    phase_ = Phase::AwaitEndAck;
    SendRequest(NewFrame(HeaderSize, peer_, self_, TransferMarker, TypeTransferEnd),
                "transfer-end");
}

// The end frame while the image is not whole (end-after=N), sent until it is
// acknowledged as every end is.
void Upgrade::EndEarly() {
    note_("upgrade-ended-early blocks=" + std::to_string(blocks_) +
          " received=" + std::to_string(received_) + " (fault)");
    phase_ = Phase::AwaitEndAck;
    SendRequest(NewFrame(HeaderSize, peer_, self_, TransferMarker, TypeTransferEnd),
                "transfer-end");
}

void Upgrade::OnEndAck(const Bytes& frame) {
    if (phase_ != Phase::AwaitEndAck) {
        note_("ignored transfer-end-ack (not asked for)");
        return;
    }
    // Only the value 1 at offset 18 is taken as the acknowledgement; any other value leaves the
    // end request being resent.
    if (frame.size() < HeaderSize + 2 || ReadU16(frame, 18) != 1) {
        note_("ignored transfer-end-ack value=" + std::to_string(ReadU16(frame, 18)));
        return;
    }
    StopTimers();
    phase_ = Phase::Done;
    note_("upgrade-finished");
}

} // namespace kestrel::sim
