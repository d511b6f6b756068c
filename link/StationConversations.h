// Many stations' conversations at once over the one open packet channel, in
// one process. A thread of its own owns the channel: it sends the frames the
// conversations hand it and sorts every frame that arrives to the
// conversations of its source address, so that each conversation's thread
// sends, receives, drains and counts losses as if the channel were its
// alone (SendPacket, ReceivePacket, DrainPackets and TakeLostPackets go
// through the thread's conversation while it holds one). The conversation
// code itself is the one a lone exchange runs; the frames it skips are the
// ones that came to it from another station's address, which this sorting
// already keeps away.
#pragma once

#include "station/StationRecords.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kestrel {

struct Conversation;

// The conversation this thread holds; nullptr when it uses the channel itself.
Conversation* ThreadConversation();
// The channel calls of a thread that holds a conversation, as PacketChannel.h
// describes them. A send is handed to the channel's thread and counts as sent.
bool SendInConversation(Conversation& conversation, const uint8_t* frame, int length);
bool ReceiveInConversation(Conversation& conversation, uint8_t* buffer, int& length, int timeoutMs);
// Frames lost on the shared channel since the conversation last asked (or began).
uint32_t TakeLostInConversation(Conversation& conversation);

class StationConversations {
  public:
    // Starts the channel's thread on the open channel, which it owns until
    // the end: no other thread may use the channel itself meanwhile.
    StationConversations();
    ~StationConversations();
    StationConversations(const StationConversations&) = delete;
    StationConversations& operator=(const StationConversations&) = delete;

    // Runs talk in the calling thread as a conversation that receives the
    // frames whose source is one of sources.
    void Converse(std::span<const MacAddress> sources, const std::function<void()>& talk);

  private:
    friend bool SendInConversation(Conversation&, const uint8_t*, int);
    friend bool ReceiveInConversation(Conversation&, uint8_t*, int&, int);
    friend uint32_t TakeLostInConversation(Conversation&);

    void Relay();
    void SendWaiting();
    void Deliver(std::span<const uint8_t> frame);

    std::mutex sourcesMutex_; // bySource_; taken before a conversation's own
    std::map<MacAddress, std::vector<Conversation*>> bySource_;
    std::mutex outboxMutex_;
    std::deque<std::vector<uint8_t>> outbox_;
    std::atomic<uint32_t> lost_{0};
    std::atomic<bool> ending_{false};
    std::thread relay_;
};

struct Conversation {
    StationConversations* owner = nullptr;
    // Its own: the conversations at once never wait for each other's frames.
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> frames; // arrived, not yet received
    std::condition_variable arrived;
    uint32_t lostSeen = 0;
};

} // namespace kestrel
