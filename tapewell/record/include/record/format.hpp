// The byte layout of a recording file, shared by Writer and Reader: the file
// header, the chunk header, and the encoding of records inside a chunk's
// uncompressed bytes. Pure functions; docs/recording-format.md is the prose
// version of this file and must change with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "record/record.hpp"

namespace tapewell::record::format {

// 8 bytes: a high-bit byte (7-bit transfers), "DGR", CR LF (newline
// conversion), ^Z (DOS type), LF (the reverse conversion).
inline constexpr std::string_view kFileMagic{
    "\x89"
    "DGR\r\n\x1a\n",
    8};
// Magic, then the format version as uint16 little-endian.
inline constexpr std::size_t kFileHeaderSize = 10;

inline constexpr std::string_view kChunkMagic{"DGCK", 4};
// Magic, compressed size, uncompressed size, record count, CRC-32C of the
// compressed bytes, CRC-32C of the 20 bytes before it; uint32 little-endian.
inline constexpr std::size_t kChunkHeaderSize = 24;

// Largest uncompressed chunk a reader accepts, so a hostile header cannot make
// it allocate without bound. The writer's chunks stay far below it: it closes
// a chunk at kChunkTarget, and one record is at most kMaxPayload plus a few bytes.
inline constexpr std::uint32_t kMaxChunkRaw = 64U << 20;
// Most records a chunk may hold: decoded records take far more memory than
// their bytes (an empty frame is 3 bytes on disk, ~70 in memory), so the byte
// limit alone would let a hostile chunk cost gigabytes. The writer's chunks
// stay below it: 1 MiB of 3-byte records is 350,000.
inline constexpr std::uint32_t kMaxChunkRecords = 1U << 20;
// The writer closes a chunk once its uncompressed bytes reach this size...
inline constexpr std::size_t kChunkTarget = 1U << 20;
// ...or when a record arrives more than this long after the chunk's first.
inline constexpr std::int64_t kChunkMaxAgeNs = 1'000'000'000;

// Record type bytes inside a chunk.
inline constexpr std::uint8_t kTypeSegment = 1;
inline constexpr std::uint8_t kTypeFrame = 2;
inline constexpr std::uint8_t kTypeTick = 3;  // from version 2
// Smallest encoding of a record (a frame: type, delta, empty payload's
// length); bounds the record count a chunk of a given size can claim.
inline constexpr std::uint32_t kMinRecordSize = 3;

std::string file_header(std::uint16_t version);

struct ChunkHeader {
    std::uint32_t compressed_size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t record_count = 0;
    std::uint32_t data_crc = 0;  // CRC-32C of the compressed bytes
};

// Appends the kChunkHeaderSize bytes of h, header checksum included.
void append_chunk_header(std::string& out, const ChunkHeader& h);

// Parses and checks kChunkHeaderSize bytes: magic, header checksum, and sizes
// and count within the limits and consistent with each other. The Error text
// says what is wrong, without the offset (the caller knows it).
Result<ChunkHeader> parse_chunk_header(std::string_view bytes);

// The uncompressed bytes of a chunk: varint(length of the record section),
// the record section, then the payload section. Records sit in the first, the
// frames' payload bytes back to back in the second, so zstd sees long runs of
// similar text instead of text cut by binary times and lengths (about 8 %
// smaller files of depth messages).
//
// Frame times are deltas from the previous frame of the same chunk (the first
// from 0), so each chunk decodes on its own.
class ChunkBuilder {
  public:
    void add(const Record& r);
    std::uint32_t count() const { return count_; }
    // Uncompressed bytes so far, without the section length prefix.
    std::size_t size() const { return records_.size() + payloads_.size(); }
    // The chunk's uncompressed bytes; the builder is then empty again.
    std::string finish();

  private:
    std::string records_;
    std::string payloads_;
    std::int64_t prev_ns_ = 0;
    std::uint32_t count_ = 0;
};

// Decodes the uncompressed bytes of a chunk, which must hold exactly count
// records and nothing else. The Error text names the record and what is
// malformed, without the offset.
// A tick record (type 3) is malformed in a file of a version before 2.
Result<std::vector<Record>> decode_chunk(std::string_view raw, std::uint32_t count,
                                         std::uint16_t version = kFormatVersion);

// The same decoding and checks, with the same Errors, into `out` (emptied
// first, its capacity kept), each frame's payload a view into `raw`: no
// allocation per frame. On an Error `out` holds nothing usable.
Status decode_chunk_into(std::string_view raw, std::uint32_t count, std::uint16_t version,
                         std::vector<RecordView>& out);

}  // namespace tapewell::record::format
