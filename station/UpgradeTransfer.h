// The firmware transfer with the current station. The station drives it: the
// program opens the upgrade (probe, upgrade request), then answers each of the
// station's requests for the image size and for blocks of the image, read from
// the open file at the offset asked for, until the station reports the end.
// The program never resends on its own; it gives up when the station stays
// silent for more than five ticks.
//
// Calling order: CheckFirmwareImage, BeginUpgrade, UpgradeStep at once, then
// UpgradeTick once a second until UpgradeEnded(UpgradeState); then clear
// UpgradeRunning and close the file.
#pragma once

#include "platform/Progress.h"
#include "station/StationRecords.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace kestrel {

// Destination of the upgrade frames on the serial link until the station's
// probe reply names its own address.
inline constexpr MacAddress SerialUpgradeAddress{0x01, 0x02, 0x01, 0x06, 0x03, 0x03};

// Frame types behind the second marker 0xF556 (ProtocolMarker).
enum UpgradeOpenFrameType : uint16_t {
    UpgradeProbeType = 0,
    ProbeReplyType = 1,
    UpgradeRequestType = 2,
    UpgradeAnswerType = 3,
};

// Frame types behind the second marker 0xF555 (TransferMarker), by direction.
enum TransferFrameType : uint16_t {
    SizeRequestType = 0,
    SizeReplyType = 1,
    BlockRequestType = 2,
    BlockReplyType = 3,
    TransferEndType = 4,
    TransferEndAckType = 4,
};

inline constexpr int MaxUpgradeBlock = 2048;
inline constexpr int UpgradeReceiveBufferSize = 2000;
inline constexpr int SizeReplyLength = 22;
inline constexpr int BlockReplyHeaderLength = 24;
inline constexpr int TransferEndAckLength = 20;
// Ticks without a frame from the station after which the transfer has failed.
inline constexpr int32_t UpgradeIdleTickLimit = 5;
// The receive timeout of a step on the Ethernet link.
inline constexpr int32_t UpgradeReplyTimeoutMs = 1000;

// UpgradeState codes (2 and 6 are not used).
enum UpgradeStateCode : int32_t {
    UpgradeStart = 0,
    UpgradeAwaitProbeReply = 1,
    UpgradeAwaitUpgradeAnswer = 3,
    UpgradeAccepted = 4,
    UpgradeSizeSent = 5,
    UpgradeSending = 7,
    UpgradeFinished = 8,
    UpgradeTimedOut = 9,
    UpgradeRefused = 10,
    // The station asked for something the file cannot give (a block past its
    // end, a length outside 1..2048, a size above 32 bits), ended the transfer
    // before every byte of the file had been served, or the file failed.
    UpgradeFailed = 11,
};

// What ClassifyUpgradeFrame decides for a received frame.
enum UpgradeAction : int {
    SendSizeReplyAction = 0,
    SendBlockReplyAction = 1,
    SendProbeAction = 2,
    SendUpgradeRequestAction = 3,
    SendTransferEndAckAction = 4,
    UpgradeAcceptedAction = 5,
    UpgradeRefusedAction = 6,
    IgnoreFrameAction = 7,
};

extern int32_t UpgradeState;
// Ticks of the dialog's timer since a frame of the station was last received.
extern int32_t UpgradeIdleTicks;
// A transfer is under way; cleared by the front end when it ends the transfer.
extern bool UpgradeRunning;
// Right shift from byte counts to progress units.
extern int ProgressShift;

// The five outgoing frames, kept built; the transfer fills in addresses,
// sizes, offsets and data before each send.
extern std::array<uint8_t, FrameHeaderSize> UpgradeProbe;
extern std::array<uint8_t, FrameHeaderSize> UpgradeRequest;
extern std::array<uint8_t, SizeReplyLength> SizeReply;
extern std::array<uint8_t, BlockReplyHeaderLength + MaxUpgradeBlock> BlockReply;
extern std::array<uint8_t, TransferEndAckLength> TransferEndAck;
// Where the station's frames are received.
extern std::array<uint8_t, UpgradeReceiveBufferSize> UpgradeReceiveBuffer;

// Prepares the frames' addresses for the current station's link, switches a
// serial station to data mode ("ATO\r\n" as plain text) and resets the state
// to Start with UpgradeRunning set.
void BeginUpgrade();

// One step of the transfer: sends the probe in state Start, else receives a
// frame of the station and answers it; from the upgrade request on it keeps
// receiving and answering until the station pauses for a receive timeout.
// The station's transfer end finishes the transfer only once every byte of
// the file has been served; before that it fails it, unacknowledged.
// Returns 3 when nothing was received, else 0.
int UpgradeStep(std::FILE* file, ProgressSink& progress);

// One tick of the once-a-second timer: counts an idle tick, then, while a
// transfer runs, either gives up (more than five idle ticks: TimedOut) or
// runs a step. Returns UpgradeState.
int32_t UpgradeTick(std::FILE* file, ProgressSink& progress);

// True for the states that end a transfer: Finished, TimedOut, Refused, Failed.
bool UpgradeEnded(int32_t state);
inline bool UpgradeSucceeded(int32_t state) {
    return state == UpgradeFinished;
}

// The action for a received frame in the given state. Pure: shows nothing
// (action 6 is a refusal that the step reports). A frame shorter than the
// fields its action reads is ignored (7).
int ClassifyUpgradeFrame(int32_t state, std::span<const uint8_t> frame);

// The progress shift for an image size: 8 below 4096 bytes, 12 from there on,
// more for images of 128 MiB or more so that size >> shift fits 16 bits.
int UpgradeProgressShift(int64_t size);
// The progress maximum for an image size (size >> UpgradeProgressShift).
int16_t UpgradeProgressMaximum(int64_t size);

} // namespace kestrel
