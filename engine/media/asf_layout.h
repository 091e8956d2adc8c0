#pragma once
// What the readers of our own written ASF files (the salvage of a cut file, the bandwidth
// declaration) both need of its layout: the identifiers of the objects they look for, where the
// file properties keep their fields, and the little-endian numbers the file is written in.
#include <array>
#include <cstdint>
#include <cstring>

namespace tw::engine::asf {

using Guid = std::array<std::uint8_t, 16>;

// The objects' identifiers, in the byte order the file holds them.
constexpr Guid kHeaderObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kDataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// An object starts with its identifier and its size in bytes, the 24 bytes of those two.
constexpr int kObjectHeaderBytes = 24;

// Within the file properties object, from its start.
constexpr int kFileSizeAt = 40, kPacketCountAt = 56, kPlayDurationAt = 64, kSendDurationAt = 72,
              kPrerollAt = 80, kMinPacketAt = 92, kMaxPacketAt = 96, kMaxBitrateAt = 100;

inline std::uint64_t readLe(const std::uint8_t* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

inline void writeLe(std::uint8_t* at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i, value >>= 8)
        at[i] = std::uint8_t(value & 0xFF);
}

inline bool isGuid(const std::uint8_t* at, const Guid& guid)
{
    return std::memcmp(at, guid.data(), guid.size()) == 0;
}

} // namespace tw::engine::asf
