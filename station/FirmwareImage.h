// Firmware image files: the image bytes followed by the CRC-16/CCITT-FALSE of
// them, low byte first. The whole file, check bytes included, is what a
// station receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrel {

// The 256-entry table of polynomial 0x1021, most significant bit first.
extern const std::array<uint16_t, 256> Crc16Table;

inline constexpr uint16_t Crc16Initial = 0xFFFF;

// Continues a CRC-16/CCITT-FALSE (initial 0xFFFF, no final XOR) over bytes.
uint16_t UpdateCrc16(uint16_t crc, const uint8_t* bytes, size_t count);

// Opens a regular file for reading; nullptr for anything else (a FIFO or a
// device named by mistake must not hang the transfer or stream without end).
std::FILE* OpenFirmwareImageFile(const std::string& path);

// True when the file's last two bytes hold the CRC-16 of the bytes before
// them. A file shorter than two bytes has no check value and fails. The file
// is left positioned at its start.
bool CheckFirmwareImage(std::FILE* file);

// The size of an open file in bytes (-1 when it cannot be told); the position
// is kept.
int64_t FirmwareFileSize(std::FILE* file);

} // namespace kestrel
