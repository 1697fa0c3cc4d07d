// CRC-32C (Castagnoli), the checksum of recording chunks. Software, table
// driven; pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tapewell::record {

// The CRC-32C of bytes, continuing from crc (0 to start). crc32c("123456789")
// is 0xE3069283.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace tapewell::record
