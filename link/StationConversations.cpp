/*
 * Lets several threads share one packet channel: the Relay thread owns it, sends the frames queued
 * in outbox_, adds the driver's lost count to lost_ every 50 ms, and hands each received frame to
 * the conversations registered for its source address. Converse registers a stack Conversation in
 * bySource_, marks it as the thread's own through a thread-local pointer for the length of talk,
 * then unregisters it. The conversation calls queue sends, wait on their own frame queue and
 * condition variable, and read losses as the difference from a shared total.
 */
#include "link/StationConversations.h"

#include "link/PacketChannel.h"
#include "platform/Wait.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace kestrel {

namespace {

// How long the channel's thread waits for a frame before it looks for
// frames to send again: the longest a send waits.
constexpr int RelayWaitMs = 2;
// How often the channel's thread asks the driver for the frames it lost.
constexpr int LostCountEveryMs = 50;
// A receive that waits looks at the quit request this often.
constexpr int QuitCheckMs = 100;
// The source address begins at this byte of a frame; Deliver drops frames too short to hold it.
constexpr size_t SourceOffset = 6;

// Set only while Converse runs talk, so each thread sees just its own conversation.
thread_local Conversation* threadConversation = nullptr;

MacAddress SourceOf(std::span<const uint8_t> frame) {
    MacAddress source{};
    std::copy_n(frame.begin() + SourceOffset, source.size(), source.begin());
    return source;
}

} // namespace

Conversation* ThreadConversation() {
    return threadConversation;
}

// relay_ is the last member declared, so the thread starts only after the mutexes, map and outbox
// exist.
StationConversations::StationConversations() : relay_([this] { Relay(); }) {}

// The join comes first so the relay thread has stopped sending; frames still queued are then sent
// from this thread.
StationConversations::~StationConversations() {
    ending_ = true;
    relay_.join();
    SendWaiting();
}

void StationConversations::Converse(std::span<const MacAddress> sources,
                                    const std::function<void()>& talk) {
    Conversation conversation;
    conversation.owner = this;
    // Starting from the current total means TakeLostInConversation counts only losses after the
    // conversation began.
    conversation.lostSeen = lost_;
    {
        const std::lock_guard lock(sourcesMutex_);
        for (const MacAddress& source : sources) {
            std::vector<Conversation*>& listeners = bySource_[source];
            // A source given twice is registered once, so each matching frame is queued once.
            if (std::find(listeners.begin(), listeners.end(), &conversation) == listeners.end())
                listeners.push_back(&conversation);
        }
    }
    threadConversation = &conversation;
    talk();
    threadConversation = nullptr;
    // Registration is removed before the stack Conversation goes away, and map entries left empty
    // are dropped.
    const std::lock_guard lock(sourcesMutex_);
    for (const MacAddress& source : sources) {
        const auto listeners = bySource_.find(source);
        if (listeners == bySource_.end()) continue;
        std::erase(listeners->second, &conversation);
        if (listeners->second.empty()) bySource_.erase(listeners);
    }
}

void StationConversations::SendWaiting() {
    std::deque<std::vector<uint8_t>> frames;
    {
        const std::lock_guard lock(outboxMutex_);
        // Swapping under the lock lets SendPacket run unlocked while conversations keep queueing.
        frames.swap(outbox_);
    }
    for (const std::vector<uint8_t>& frame : frames)
        SendPacket(frame.data(), static_cast<int>(frame.size()));
}

void StationConversations::Deliver(std::span<const uint8_t> frame) {
    if (frame.size() < SourceOffset + MacAddress{}.size()) return;
    // Holding sourcesMutex_ keeps conversations from unregistering while frames are appended; each
    // conversation's mutex is taken inside it.
    const std::lock_guard lock(sourcesMutex_);
    const auto listeners = bySource_.find(SourceOf(frame));
    if (listeners == bySource_.end()) return;
    for (Conversation* conversation : listeners->second) {
        {
            const std::lock_guard own(conversation->mutex);
            conversation->frames.emplace_back(frame.begin(), frame.end());
        }
        conversation->arrived.notify_one();
    }
}

void StationConversations::Relay() {
    std::array<uint8_t, ReceiveSlotSize> frame{};
    uint32_t lostCountedAt = TickCountMs();
    while (!ending_) {
        SendWaiting();
        // Unsigned subtraction keeps the interval right when the tick count wraps.
        if (static_cast<int>(TickCountMs() - lostCountedAt) >= LostCountEveryMs) {
            lost_ += TakeLostPackets();
            lostCountedAt = TickCountMs();
        }
        // In: room in frame; out: the received length.
        int length = static_cast<int>(frame.size());
        if (ReceivePacket(frame.data(), length, RelayWaitMs))
            Deliver(std::span<const uint8_t>(frame.data(), static_cast<size_t>(length)));
        else if (QuitRequested())
            // The channel's waits end at once after a quit: no spinning
            // while the conversations end theirs.
            std::this_thread::sleep_for(std::chrono::milliseconds(RelayWaitMs));
    }
}

bool SendInConversation(Conversation& conversation, const uint8_t* frame, int length) {
    if (!frame || length <= 0) return false;
    const std::lock_guard lock(conversation.owner->outboxMutex_);
    conversation.owner->outbox_.emplace_back(frame, frame + length);
    return true;
}

bool ReceiveInConversation(Conversation& conversation, uint8_t* buffer, int& length,
                           int timeoutMs) {
    using namespace std::chrono;
    // A null buffer or negative length gives no room: the frame is still taken and length becomes
    // 0. A 100-byte frame with length 64 copies 64 bytes and drops the rest.
    const int room = buffer ? std::max(length, 0) : 0;
    const auto deadline = steady_clock::now() + milliseconds(std::max(timeoutMs, 0));
    std::unique_lock lock(conversation.mutex);
    while (conversation.frames.empty()) {
        const auto now = steady_clock::now();
        if (now >= deadline || QuitRequested()) return false;
        // Waking at least every QuitCheckMs lets a quit end the wait early.
        conversation.arrived.wait_until(lock, std::min(deadline, now + milliseconds(QuitCheckMs)));
    }
    const std::vector<uint8_t> frame = std::move(conversation.frames.front());
    conversation.frames.pop_front();
    lock.unlock();
    const int taken = std::min(static_cast<int>(frame.size()), room);
    if (taken > 0) std::memcpy(buffer, frame.data(), static_cast<size_t>(taken));
    length = taken;
    return true;
}

uint32_t TakeLostInConversation(Conversation& conversation) {
    const uint32_t total = conversation.owner->lost_;
    const uint32_t lost = total - conversation.lostSeen;
    conversation.lostSeen = total;
    return lost;
}

} // namespace kestrel
