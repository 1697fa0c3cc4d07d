// Recording files: writer and reader round trips, how chunks are closed, and
// every kind of damaged file a reader meets (cut short, corrupt, foreign, newer).
#include <gtest/gtest.h>
#include <zstd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "record/crc32c.hpp"
#include "record/format.hpp"
#include "record/reader.hpp"
#include "record/writer.hpp"

namespace {

using namespace tapewell::record;
using namespace std::string_literals;

constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;  // 2023-11-14, ns
constexpr std::int64_t kMs = 1'000'000;

SegmentHeader segment(std::int64_t t, std::string symbol = "AAPL") {
    return SegmentHeader{176, std::move(symbol), 10, 1001, 1002, 1003, t};
}

Frame depth(std::int64_t t, int position) {
    return Frame{t,
                 "13\0"s
                 "2\0"s
                 "1001\0"s +
                     std::to_string(position) + "\0ISLAND\0"s +
                     "1\0"s
                     "1\0"s
                     "187.25\0"s
                     "300\0"s
                     "1\0"s};
}

struct Drained {
    std::vector<Record> records;
    std::optional<std::string> error;
};

// Feeds bytes in pieces of `piece` bytes, draining after each, then finishes.
Drained read_all(Reader& reader, std::string_view bytes, std::size_t piece = SIZE_MAX) {
    Drained out;
    auto drain = [&] {
        for (;;) {
            auto r = reader.next();
            if (!r) {
                out.error = r.error().text;
                return false;
            }
            if (!*r) return true;
            out.records.push_back(std::move(**r));
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.substr(at, piece));
        if (!drain()) return out;
    }
    reader.finish();
    drain();
    return out;
}

Drained read_all(std::string_view bytes, std::size_t piece = SIZE_MAX) {
    Reader reader;
    return read_all(reader, bytes, piece);
}

// A file of two chunks (3 and 2 records); chunk_ends[i] is the file offset
// just past chunk i, and records_before[i] the records up to it.
struct TwoChunks {
    std::string bytes;
    std::vector<std::size_t> chunk_ends;
    std::vector<Record> records;
    std::vector<std::size_t> records_before;
};

TwoChunks two_chunks() {
    TwoChunks f;
    Writer w;
    auto add = [&](Record r) {
        EXPECT_TRUE(w.add(r).ok());
        f.records.push_back(std::move(r));
    };
    add(segment(kT0));
    add(depth(kT0 + 1, 0));
    add(depth(kT0 + 2 * kMs, 1));
    add(PublishTick{kT0 + 3 * kMs, 2, {0, 1, 2}});
    w.flush();
    f.bytes = w.take_bytes();
    f.chunk_ends.push_back(f.bytes.size());
    f.records_before.push_back(4);
    SegmentHeader msft = segment(kT0 + 10 * kMs, "MSFT");
    msft.stop_ticks = true;
    msft.symbol_change = true;
    add(msft);
    add(Frame{kT0 + 11 * kMs, ""});
    add(PublishTick{kT0 + 12 * kMs, 0, {0}, PublishTick::Kind::DepthSwap});
    add(PublishTick{kT0 + 13 * kMs, 0, {}, PublishTick::Kind::Stop});
    w.flush();
    f.bytes += w.take_bytes();
    f.chunk_ends.push_back(f.bytes.size());
    f.records_before.push_back(8);
    return f;
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

void set_u32(std::string& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFU);
}

// Rewrites the chunk header at `at` with its header checksum made valid again,
// so that a test reaches the checks behind it.
void reseal_header(std::string& b, std::size_t at) {
    set_u32(b, at + 20, crc32c(std::string_view(b).substr(at, 20)));
}

// A whole chunk around raw record bytes that no Writer would produce.
std::string forged_chunk(const std::string& raw, std::uint32_t count) {
    std::string packed(ZSTD_compressBound(raw.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
    std::string out;
    format::append_chunk_header(
        out, {static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(raw.size()),
              count, crc32c(packed)});
    return out + packed;
}

TEST(Recording, Crc32cCheckValue) {
    EXPECT_EQ(crc32c("123456789"), 0xE3069283U);
    EXPECT_EQ(crc32c("6789", crc32c("12345")), 0xE3069283U);
    EXPECT_EQ(crc32c(""), 0U);
}

TEST(Recording, RoundTripAtEveryPieceSize) {
    std::vector<Record> records = {
        segment(kT0),
        depth(kT0 + 5, 3),
        Frame{kT0 + 4, "\0\xff\x80 bytes as received\0"s},  // time going back
        Frame{kT0 + 4, ""},
        SegmentHeader{100, "", -1, INT32_MIN, INT32_MAX, 0, INT64_MIN},
        Frame{INT64_MAX, std::string(70'000, 'x')},  // payload length needs a 3-byte varint
        Frame{INT64_MIN, "wraps"},
    };
    Writer w;
    for (const auto& r : records) ASSERT_TRUE(w.add(r).ok());
    w.flush();
    const auto bytes = w.take_bytes();
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
        Reader reader;
        auto got = read_all(reader, bytes, piece);
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.records, records) << "piece " << piece;
        EXPECT_FALSE(reader.mid_chunk());
        EXPECT_EQ(reader.offset(), bytes.size());
    }
}

// next_view yields what next yields, each frame's payload a view that holds
// until the next call: over chunks that grow the reader's chunk buffer past
// its keeping size and shrink it again.
TEST(Recording, ViewsYieldTheRecordsOfNext) {
    std::vector<Record> records;
    Writer w;
    const auto chunk = [&](std::vector<Record> rs) {
        for (auto& r : rs) {
            ASSERT_TRUE(w.add(r).ok());
            records.push_back(std::move(r));
        }
        w.flush();
    };
    chunk({segment(kT0), depth(kT0 + 1, 0)});
    chunk({Frame{kT0 + 2, std::string(3 * format::kChunkTarget, 'b')}, depth(kT0 + 3, 1)});
    chunk({depth(kT0 + 4, 2), PublishTick{kT0 + 5, 3, {1}}});
    chunk({Frame{kT0 + 6, std::string(format::kChunkTarget / 2, 's')}});
    const std::string bytes = w.take_bytes();
    for (std::size_t piece : {std::size_t{4096}, SIZE_MAX}) {
        Reader reader;
        std::vector<Record> got;
        const auto drain = [&] {
            for (auto next = reader.next_view(); next.ok() && *next; next = reader.next_view())
                got.push_back(to_record(std::move(**next)));
        };
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            reader.feed(std::string_view(bytes).substr(at, piece));
            drain();
        }
        reader.finish();
        drain();
        EXPECT_EQ(got, records) << "piece " << piece;
        EXPECT_FALSE(reader.mid_chunk());
    }
}

TEST(Recording, LargestPayloadRoundTripsAndLargerIsRefused) {
    Writer w;
    ASSERT_TRUE(w.add(segment(kT0)).ok());
    Frame big{kT0, std::string(kMaxPayload, 'z')};
    ASSERT_TRUE(w.add(big).ok());
    big.payload.push_back('z');
    auto refused = w.add(big);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("over the limit"), std::string::npos);
    w.flush();
    auto got = read_all(w.take_bytes());
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_EQ(got.records.size(), 2U);
    EXPECT_EQ(std::get<Frame>(got.records[1]).payload.size(), kMaxPayload);
}

TEST(Recording, WriterRefusesWhatReadersWouldRefuse) {
    Writer w;
    auto frame_first = w.add(depth(kT0, 0));
    ASSERT_FALSE(frame_first.ok());
    EXPECT_EQ(frame_first.error().text, "recording: frame before the first segment header");
    auto tick_first = w.add(PublishTick{kT0, 0, {}});
    ASSERT_FALSE(tick_first.ok());
    EXPECT_EQ(tick_first.error().text, "recording: publish tick before the first segment header");
    auto long_symbol = w.add(segment(kT0, std::string(kMaxSymbol + 1, 'A')));
    ASSERT_FALSE(long_symbol.ok());
    EXPECT_NE(long_symbol.error().text.find("symbol longer than 255"), std::string::npos);
    // Nothing was added: the file is the header alone.
    w.flush();
    EXPECT_EQ(w.take_bytes(), format::file_header(kFormatVersion));
}

TEST(Recording, ChunksCloseByAgeSizeAndFlush) {
    Writer w;
    const auto header = w.take_bytes();
    EXPECT_EQ(header.size(), format::kFileHeaderSize);
    EXPECT_EQ(w.take_bytes(), "");

    ASSERT_TRUE(w.add(segment(kT0)).ok());
    ASSERT_TRUE(w.add(depth(kT0 + 1000 * kMs, 0)).ok());  // exactly 1 s: same chunk
    EXPECT_EQ(w.take_bytes(), "");
    ASSERT_TRUE(w.add(depth(kT0 + 1001 * kMs, 1)).ok());  // over 1 s: the first chunk closes
    const auto first = w.take_bytes();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(u32_at(first, 12), 2U) << "record count of the closed chunk";

    // A clock stepped back by more than a second closes the chunk too.
    ASSERT_TRUE(w.add(depth(kT0 - 1000 * kMs, 2)).ok());
    const auto second = w.take_bytes();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(u32_at(second, 12), 1U);

    // Size: records of 300 000 bytes close a chunk at the fourth (>= 1 MiB).
    const Frame big{kT0 - 1000 * kMs, std::string(300'000, 'p')};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.add(big).ok());
    EXPECT_EQ(w.take_bytes(), "");
    ASSERT_TRUE(w.add(big).ok());
    const auto third = w.take_bytes();
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(u32_at(third, 12), 5U);

    w.flush();  // nothing open: no empty chunk
    EXPECT_EQ(w.take_bytes(), "");
    ASSERT_TRUE(w.add(depth(kT0, 3)).ok());
    w.flush();
    EXPECT_FALSE(w.take_bytes().empty());

    auto got = read_all(header + first + second + third);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.records.size(), 8U);
}

TEST(Recording, CutShortAtEveryOffsetYieldsWholeChunksOnly) {
    const auto f = two_chunks();
    for (std::size_t cut = 1; cut <= f.bytes.size(); ++cut) {
        Reader reader;
        auto got = read_all(reader, std::string_view(f.bytes).substr(0, cut));
        ASSERT_FALSE(got.error) << "cut at " << cut << ": " << *got.error;
        std::size_t whole = 0;
        std::size_t chunk_end = format::kFileHeaderSize;
        for (std::size_t i = 0; i < f.chunk_ends.size(); ++i)
            if (f.chunk_ends[i] <= cut) {
                whole = f.records_before[i];
                chunk_end = f.chunk_ends[i];
            }
        const std::vector<Record> expected(f.records.begin(),
                                           f.records.begin() + static_cast<std::ptrdiff_t>(whole));
        EXPECT_EQ(got.records, expected) << "cut at " << cut;
        const bool at_boundary = cut == chunk_end;
        EXPECT_EQ(reader.mid_chunk(), !at_boundary) << "cut at " << cut;
        if (cut >= format::kFileHeaderSize) {
            EXPECT_EQ(reader.offset(), chunk_end) << "cut at " << cut;
        }
    }
}

TEST(Recording, CorruptChunkIsAnErrorNamingItsOffset) {
    const auto f = two_chunks();
    const std::size_t second = f.chunk_ends[0];  // file offset of the second chunk
    const std::string at = "corrupt chunk at offset " + std::to_string(second) + ": ";
    const std::uint32_t packed_size = u32_at(f.bytes, second + 4);
    const std::uint32_t raw_size = u32_at(f.bytes, second + 8);

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"byte flipped in the compressed bytes",
         [&](std::string& b) { b[second + format::kChunkHeaderSize + packed_size / 2] ^= 0x10; },
         at + "checksum mismatch"},
        {"bad chunk magic", [&](std::string& b) { b[second] = 'X'; }, at + "bad chunk magic"},
        {"wrong compressed length",
         [&](std::string& b) { set_u32(b, second + 4, packed_size - 1); },
         at + "header checksum mismatch"},
        {"record count too high, header resealed",
         [&](std::string& b) {
             set_u32(b, second + 12, 5);
             reseal_header(b, second);
         },
         at + "4 records, the header says 5"},
        {"record count too low, header resealed",
         [&](std::string& b) {
             set_u32(b, second + 12, 1);
             reseal_header(b, second);
         },
         at + "more records than the header's 1"},
        {"uncompressed length too short, header resealed",
         [&](std::string& b) {
             set_u32(b, second + 8, raw_size - 1);
             reseal_header(b, second);
         },
         at + "zstd: Destination buffer is too small"},
        {"uncompressed length too long, header resealed",
         [&](std::string& b) {
             set_u32(b, second + 8, raw_size + 1);
             reseal_header(b, second);
         },
         at + "uncompressed length " + std::to_string(raw_size) + ", header says " +
             std::to_string(raw_size + 1)},
        {"uncompressed length over the limit, header resealed",
         [&](std::string& b) {
             set_u32(b, second + 8, format::kMaxChunkRaw + 1);
             reseal_header(b, second);
         },
         at + "uncompressed length 67108865 over the limit 67108864"},
        {"record count over the limit, header resealed",
         [&](std::string& b) {
             set_u32(b, second + 12, format::kMaxChunkRecords + 1);
             reseal_header(b, second);
         },
         at + "record count 1048577 over the limit 1048576"},
        {"record count impossible for the length, header resealed",
         [&](std::string& b) {
             set_u32(b, second + 12, raw_size);
             reseal_header(b, second);
         },
         at + "record count " + std::to_string(raw_size) + " impossible in " +
             std::to_string(raw_size) + " bytes"},
    };
    for (const auto& c : cases) {
        auto bytes = f.bytes;
        c.damage(bytes);
        auto got = read_all(bytes);
        ASSERT_TRUE(got.error) << c.name;
        EXPECT_EQ(*got.error, c.error) << c.name;
        const std::vector<Record> first(f.records.begin(), f.records.begin() + 4);
        EXPECT_EQ(got.records, first) << c.name;
    }
}

TEST(Recording, MalformedRecordsInsideAValidChunk) {
    const auto head = format::file_header(kFormatVersion);
    const std::string at = "corrupt chunk at offset 10: ";
    // A chunk's bytes: the record section's length, the records, the payloads.
    auto layout = [](const std::string& records, const std::string& payloads) {
        return static_cast<char>(records.size()) + records + payloads;  // sections under 128 bytes
    };
    format::ChunkBuilder builder;
    builder.add(segment(kT0));
    const std::string seg = builder.finish().substr(1);
    struct Case {
        const char* name;
        std::string raw;
        std::uint32_t count;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"frame before any segment header", layout("\x02\x00\x00"s, ""), 1,
         at + "frame before the first segment header"},
        {"unknown record type", layout(seg + "\x07"s, ""), 2,
         at + "record 2: unknown record type 7"},
        {"payload past the end", layout(seg + "\x02\x00\x05"s, "xy"), 2,
         at + "record 2: frame payload past the end of the chunk"},
        {"payload bytes left over", layout(seg + "\x02\x00\x01"s, "xyz"), 2,
         at + "2 payload bytes after the last record"},
        {"varint over 64 bits", layout(seg + "\x02" + std::string(10, '\xff') + "\x00"s, ""), 2,
         at + "record 2: frame arrival time: varint over 64 bits"},
        {"server version out of int range",
         layout("\x01\xff\xff\xff\xff\x7f"s + std::string(8, '\0'), ""), 1,
         at + "record 1: segment header server version: out of range"},
        {"record section past the end", "\x7f"s + seg, 1,
         at + "record section of 127 bytes past the chunk's end"},
        // depth_records 2, trades taken after 2 then after 1 depth records
        {"tick trades out of order", layout(seg + "\x03\x00\x02\x02\x00\x01"s, ""), 2,
         at + "record 2: publish tick trade depths out of order"},
        {"tick trade before no depth record", layout(seg + "\x03\x00\x01\x01\x02"s, ""), 2,
         at + "record 2: publish tick trade depths out of order"},
        {"unknown segment flags", layout(seg.substr(0, seg.size() - 1) + "\x08"s, ""), 1,
         at + "record 1: segment header flags 8 unknown"},
        {"tick cut short", layout(seg + "\x03\x00\x01\x03\x00"s, ""), 2,
         at + "record 2: publish tick trade depth: cut short"},
        {"unknown tick kind", layout(seg + "\x03\x00\x00\x00\x03"s, ""), 2,
         at + "record 2: publish tick kind 3 unknown"},
        {"tick without its kind", layout(seg + "\x03\x00\x00\x00"s, ""), 2,
         at + "record 2: publish tick kind: cut short"},
    };
    // A version 1 file has no tick records.
    const std::string v1_seg = seg.substr(0, seg.size() - 1);  // no flags field
    const auto v1 = read_all(format::file_header(1) +
                             forged_chunk(layout(v1_seg + "\x03\x00\x00\x00"s, ""), 2));
    ASSERT_TRUE(v1.error);
    EXPECT_EQ(*v1.error, at + "record 2: unknown record type 3");
    // A symbol change is a version 4 flag.
    const auto v3 = read_all(format::file_header(3) +
                             forged_chunk(layout(seg.substr(0, seg.size() - 1) + "\x04"s, ""), 1));
    ASSERT_TRUE(v3.error);
    EXPECT_EQ(*v3.error, at + "record 1: segment header flags 4 unknown");
    // A version 2 file's ticks have no flags.
    const auto v2 =
        read_all(format::file_header(2) + forged_chunk(layout(seg + "\x03\x00\x00\x00"s, ""), 2));
    EXPECT_EQ(v2.error, std::nullopt);
    ASSERT_EQ(v2.records.size(), 2U);
    EXPECT_EQ(std::get<PublishTick>(v2.records[1]), (PublishTick{0, 0, {}}));
    ASSERT_TRUE(read_all(head + forged_chunk(layout(seg + "\x03\x00\x00\x00\x01"s, ""), 2)).error ==
                std::nullopt);
    for (const auto& c : cases) {
        auto got = read_all(head + forged_chunk(c.raw, c.count));
        ASSERT_TRUE(got.error) << c.name;
        EXPECT_EQ(*got.error, c.error) << c.name;
        EXPECT_TRUE(got.records.empty()) << c.name << ": no record of a bad chunk is yielded";
    }
}

TEST(Recording, FilesThatAreNotRecordingsOrTooNew) {
    const auto good = two_chunks().bytes;
    auto crlf_to_lf = good;
    crlf_to_lf.erase(4, 1);  // "\r\n" -> "\n"
    auto lf_to_crlf = good;
    lf_to_crlf.insert(7, "\r");  // the last "\n" -> "\r\n"
    auto version = [&](std::uint8_t lo, std::uint8_t hi) {
        auto b = good;
        b[8] = static_cast<char>(lo);
        b[9] = static_cast<char>(hi);
        return b;
    };
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"empty file", "", "empty file (not a recording)"},
        {"text file", "symbol,price\nAAPL,187.25\n", "not a recording (bad magic)"},
        {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "not a recording (bad magic)"},
        {"one wrong byte", "\x89X", "not a recording (bad magic)"},
        {"CR LF made LF", crlf_to_lf, "not a recording (bad magic)"},
        {"LF made CR LF", lf_to_crlf, "not a recording (bad magic)"},
        {"version 5", version(5, 0),
         "recording format version 5 is newer than this program reads (4)"},
        {"version 258", version(2, 1),
         "recording format version 258 is newer than this program reads (4)"},
        {"version 0", version(0, 0), "recording format version 0 is not valid"},
    };
    for (const auto& c : cases) {
        Reader reader;
        auto got = read_all(reader, c.bytes, 3);
        ASSERT_TRUE(got.error) << c.name;
        EXPECT_EQ(*got.error, c.error) << c.name;
        EXPECT_TRUE(got.records.empty()) << c.name;
        // The error sticks.
        auto again = reader.next();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().text, c.error);
    }
}

}  // namespace
