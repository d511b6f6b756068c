/*
 * Checks and opens firmware image files. A table-driven CRC-16 runs over every byte but the last
 * two, which are compared as a low-byte-first check value. The table is built once at static
 * initialisation, and UpdateCrc16 can continue a CRC piece by piece, so CheckFirmwareImage streams
 * the file in 8192-byte reads.
 */
#include "station/FirmwareImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/types.h>

namespace kestrel {

namespace {

// Each entry is one byte placed in the high half and run through eight shift-and-XOR steps.
constexpr std::array<uint16_t, 256> BuildCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (unsigned index = 0; index < 256; ++index) {
        unsigned crc = index << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        table[index] = static_cast<uint16_t>(crc);
    }
    return table;
}

} // namespace

const std::array<uint16_t, 256> Crc16Table = BuildCrc16Table();

// Each byte is XORed into the CRC's high byte to pick the table entry. With crc 0xFFFF and byte
// 0xFF the index is 0, whose entry is 0, so crc becomes 0xFF00.
uint16_t UpdateCrc16(uint16_t crc, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>(Crc16Table[((crc >> 8) ^ bytes[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

int64_t FirmwareFileSize(std::FILE* file) {
    if (!file) return -1;
    const off_t position = ::ftello(file);
    // Returns -1 when the position cannot be read or the seek to the end fails.
    if (position < 0 || ::fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t size = ::ftello(file);
    ::fseeko(file, position, SEEK_SET);
    return size;
}

bool CheckFirmwareImage(std::FILE* file) {
    if (!file) return false;
    const int64_t size = FirmwareFileSize(file);
    ::fseeko(file, 0, SEEK_SET);
    if (size < 2) return false;

    // Read in pieces: the image may be large and is never held whole.
    uint16_t crc = Crc16Initial;
    uint8_t piece[8192];
    // Every byte except the final two goes into the CRC; those two are then read as the check
    // value.
    int64_t left = size - 2;
    bool complete = true;
    while (left > 0) {
        const size_t want =
            left < static_cast<int64_t>(sizeof piece) ? static_cast<size_t>(left) : sizeof piece;
        const size_t got = std::fread(piece, 1, want, file);
        crc = UpdateCrc16(crc, piece, got);
        left -= static_cast<int64_t>(got);
        // A short read stops the loop and fails the check rather than comparing a partial CRC.
        if (got < want) {
            complete = false; // shrank or failed while being read
            break;
        }
    }
    uint8_t check[2];
    if (complete) complete = std::fread(check, 1, 2, file) == 2;
    // Clears the end-of-file or error flag a short read left, so the caller can read again from
    // the start.
    std::clearerr(file);
    ::fseeko(file, 0, SEEK_SET);
    // Check bytes 0x34 then 0x12 give 0x1234.
    return complete && crc == static_cast<uint16_t>(check[0] | (check[1] << 8));
}

std::FILE* OpenFirmwareImageFile(const std::string& path) {
    if (path.empty()) return nullptr;
    // O_NONBLOCK keeps the open itself from waiting, as it could on a FIFO with no writer. It is
    // cleared once the file is known to be regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    // On success the FILE owns the descriptor; only a failed fdopen closes it here.
    if (!file) ::close(fd);
    return file;
}

} // namespace kestrel
