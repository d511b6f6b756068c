#include "link/LinkLayer.h"

#include "link/PacketChannel.h"
#include "link/Slip.h"
#include "platform/Wait.h"
#include "station/StationTable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace kestrel {

TSerialPortDriver* SerialDrv = nullptr;

namespace {

// Each thread's own: conversations with several stations run at once.
thread_local std::array<uint8_t, CommandFrameSize> commandFrame{};
thread_local std::array<uint8_t, CommandFrameSize> replyFrame{};

// Serial bytes read but not yet handed over as a frame. The bytes behind a
// frame's END stay here for the next ReceiveFrame; a flush of the port's
// input (seen through its discard count) throws them away too.
std::array<uint8_t, SerialReceiveBufferSize> serialBuffer{};
size_t serialFill = 0;
uint32_t serialDiscardCount = 0;

bool EthernetUsable() {
    return PacketChannel && PacketChannel->Open;
}

MacAddress CurrentStationAddress() {
    const int32_t row = StationTable.CurrentStation;
    if (row < 0 || row >= StationTableRows) return BroadcastAddress;
    return StationTable.identities[static_cast<size_t>(row)].StationAddress();
}

bool SendEthernetCommand(const char* text) {
    const size_t length = std::strlen(text);
    if (length >= CommandTextWidth || !EthernetUsable()) return false;
    FrameHeader header;
    header.destination = CurrentStationAddress();
    std::copy(PacketChannel->AdapterAddress.begin(), PacketChannel->AdapterAddress.end(),
              header.source.begin());
    header.type = CommandLineFrame;
    commandFrame.fill(0); // no tail of an earlier command (a password) travels along
    header.WriteTo(commandFrame);
    std::memcpy(commandFrame.data() + CommandTextOffset, text, length);
    return SendPacket(commandFrame.data(), CommandFrameSize);
}

// A reply line counts only when it comes from the station the command went
// to: its station address or the reply source of its identity (a station
// whose station address is not its MAC answers from the MAC). Another copy of
// the program, or another PC asking stations on the segment, makes stations
// send replies that are not ours.
bool FromAddressedStation(const FrameHeader& header) {
    const int32_t row = StationTable.CurrentStation;
    if (row < 0 || row >= StationTableRows) return true;
    const StationIdentity& identity = StationTable.identities[static_cast<size_t>(row)];
    return header.source == identity.StationAddress() || header.source == identity.ReplySource();
}

// Waits up to the reply timeout for the addressed station's reply frame; any
// other frame is skipped and the wait goes on within the same timeout.
bool ReceiveReplyFrame() {
    const uint32_t start = TickCountMs();
    for (;;) {
        const int left = StationTable.ReplyTimeout - static_cast<int>(TickCountMs() - start);
        if (left <= 0) return false;
        replyFrame.fill(0);
        int length = CommandFrameSize;
        if (!ReceivePacket(replyFrame.data(), length, left)) return false;
        const auto frame = std::span<const uint8_t>(replyFrame.data(), static_cast<size_t>(length));
        if (!IsFrameOf(frame, ProtocolMarker, CommandReplyFrame)) continue;
        const std::optional<FrameHeader> header = FrameHeader::ReadFrom(frame);
        if (header && FromAddressedStation(*header)) return true;
    }
}

int ReceiveEthernetReply(char* buffer, int capacity) {
    if (!EthernetUsable() || !ReceiveReplyFrame()) return 0;
    const auto text = std::span(replyFrame).subspan(CommandTextOffset, CommandTextWidth);
    const size_t textLength = std::find(text.begin(), text.end(), uint8_t{0}) - text.begin();
    const size_t copied = std::min(textLength, static_cast<size_t>(std::max(capacity, 0)));
    std::memcpy(buffer, text.data(), copied);
    if (copied < static_cast<size_t>(std::max(capacity, 0))) buffer[copied] = '\0';
    return static_cast<int>(copied);
}

// Keeps the bytes from position `from` on; the END there starts the next frame.
void KeepSerialBytesFrom(size_t from) {
    std::memmove(serialBuffer.data(), serialBuffer.data() + from, serialFill - from);
    serialFill -= from;
}

void DropSerialBytesIfFlushed() {
    if (SerialDrv->InputDiscardCount() != serialDiscardCount) {
        serialDiscardCount = SerialDrv->InputDiscardCount();
        serialFill = 0;
    }
}

// Reads what the port has: waits up to the port's silence timeout for one
// byte, then takes whatever else is already queued. False on silence.
bool ReadMoreSerialBytes() {
    const int got = SerialDrv->ReadData(serialBuffer.data() + serialFill, 1);
    if (got <= 0) return false;
    serialFill += static_cast<size_t>(got);
    const int queued = std::min<int>(SerialDrv->InQueueCount(),
                                     static_cast<int>(serialBuffer.size() - serialFill));
    if (queued > 0)
        serialFill += static_cast<size_t>(
            std::max(0, SerialDrv->ReadData(serialBuffer.data() + serialFill, queued)));
    return true;
}

int ReceiveSerialFrame(uint8_t* buffer, int capacity) {
    if (!SerialDrv || !SerialDrv->Connected()) return 0;
    DropSerialBytesIfFlushed();
    for (;;) {
        const long end = FindSlipFrameEnd(serialBuffer.data(), serialFill);
        if (end >= 0) {
            const int length =
                SlipDecode(buffer, capacity, serialBuffer.data(), static_cast<size_t>(end) + 1);
            KeepSerialBytesFrom(static_cast<size_t>(end));
            return length;
        }
        if (serialFill == serialBuffer.size() || !ReadMoreSerialBytes()) {
            // 2000 bytes without a frame, or the line fell silent before an END.
            serialFill = 0;
            return 0;
        }
        DropSerialBytesIfFlushed();
    }
}

} // namespace

bool SendCommandLine(const char* text) {
    if (CurrentStationIsSerial()) return SerialDrv && SerialDrv->SendString(text);
    return SendEthernetCommand(text);
}

int ReceiveReplyLine(char* buffer, int capacity) {
    if (CurrentStationIsSerial())
        return SerialDrv ? SerialDrv->ReadData(buffer, std::max(capacity, 0)) : 0;
    return ReceiveEthernetReply(buffer, capacity);
}

bool DiscardSerialReplyTail(int maxBytes) {
    if (!CurrentStationIsSerial() || !SerialDrv || !SerialDrv->Connected()) return true;
    const int64_t lineMs =
        int64_t{std::max(maxBytes, 0)} * 10 * 1000 / BaudRateBits(SerialDrv->ComPortSpeed());
    const int limitMs = static_cast<int>(std::min<int64_t>(lineMs, 600000)) + ReplyTailGraceMs;
    const uint32_t start = TickCountMs();
    std::array<uint8_t, 256> dropped{};
    int total = 0;
    while (total < maxBytes) {
        const int left = limitMs - static_cast<int>(TickCountMs() - start);
        if (left <= 0) break;
        const int want = std::min(static_cast<int>(dropped.size()), maxBytes - total);
        const int got = SerialDrv->ReadData(dropped.data(), want, left);
        if (got <= 0) {
            // Silence, unless the time ran out during the read.
            if (static_cast<int>(TickCountMs() - start) < limitMs) return true;
            break;
        }
        total += got;
    }
    SerialDrv->FlushBuffers(true, false);
    return false;
}

bool SendFrame(const uint8_t* frame, int length) {
    if (CurrentStationIsSerial()) {
        SlipEncodeSend(frame, length);
        return true;
    }
    if (!EthernetUsable() || length < 0) return true;
    if (length >= MinimumEthernetFrame) {
        SendPacket(frame, length);
        return true;
    }
    std::array<uint8_t, MinimumEthernetFrame> padded{};
    std::memcpy(padded.data(), frame, static_cast<size_t>(length));
    SendPacket(padded.data(), MinimumEthernetFrame);
    return true;
}

int ReceiveFrame(uint8_t* buffer, int capacity) {
    if (CurrentStationIsSerial()) return ReceiveSerialFrame(buffer, capacity);
    if (!EthernetUsable()) return 0;
    int length = std::max(capacity, 0);
    if (!ReceivePacket(buffer, length, StationTable.ReplyTimeout)) return 0;
    return length;
}

int SlipEncodeSend(const uint8_t* bytes, int length) {
    if (!SerialDrv) return 1;
    SerialDrv->SendByte(SlipEnd);
    for (int i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        if (byte == SlipEnd) {
            SerialDrv->SendByte(SlipEsc);
            SerialDrv->SendByte(SlipEscEnd);
        } else if (byte == SlipEsc) {
            SerialDrv->SendByte(SlipEsc);
            SerialDrv->SendByte(SlipEscEsc);
        } else {
            SerialDrv->SendByte(byte);
        }
    }
    SerialDrv->SendByte(SlipEnd);
    return 1;
}

int DetectComPort(TSerialPortDriver& port) {
    if (port.Connected()) port.Disconnect();
    for (int index = 3; index >= 0; --index) {
        port.SetComPort(ComPortTable[index]);
        if (port.Connect()) return index;
    }
    return -1;
}

int DetectBaudRate(TSerialPortDriver& port) {
    port.PausePolling();
    port.SendString("+++\r\n");
    SleepMs(100);
    for (int index = 0; index < 5; ++index) {
        port.SetComPortSpeed(BaudRateTable[index]);
        port.SendString(BaudProbeTexts[index]);
        char answer[10];
        if (port.ReadData(answer, sizeof answer) > 0) return index;
    }
    return -1;
}

void CloseLinks() {
    if (SerialDrv) SerialDrv->Disconnect();
    ClosePacketChannel();
}

void ResetSerialReceiveBuffer() {
    serialFill = 0;
}

} // namespace kestrel
