// Arbitrary bytes through the recording Reader as one file, read three ways:
// whole, one byte at a time, and in pieces of random sizes (drawn from a
// generator seeded by the input, so seeds are plain recording files and a
// run is repeatable). All three must give the same records and end the same
// way (the same Error text, or the same cut-short state and offset). The
// checksums stop almost every mutation at the chunk header, so the same
// bytes also go straight to the decoder of a chunk's uncompressed bytes.
// Besides not crashing or allocating without bound, what either yields must
// survive an encode/decode round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "record/format.hpp"
#include "record/reader.hpp"
#include "record/writer.hpp"

namespace {

using namespace tapewell::record;
using fuzz_support::check;

// How one reading of the bytes went.
struct Outcome {
    std::vector<Record> records;
    std::optional<std::string> error;  // the Error that stopped the reader
    bool mid_chunk = false;            // at the end of a whole read: cut short
    std::uint64_t offset = 0;

    bool operator==(const Outcome&) const = default;
};

// Reads `bytes` in pieces whose sizes `next_piece` gives (each >= 1).
template <class NextPiece>
Outcome read_all(std::string_view bytes, NextPiece next_piece) {
    Outcome out;
    Reader reader;
    const auto drain = [&]() {
        for (;;) {
            auto next = reader.next();
            if (!next) {
                out.error = next.error().text;
                return false;
            }
            if (!*next) return true;
            out.records.push_back(std::move(**next));
        }
    };
    std::size_t off = 0;
    while (off < bytes.size()) {
        const std::size_t n = next_piece();
        reader.feed(bytes.substr(off, n));
        off += n;
        if (!drain()) return out;
    }
    reader.finish();
    if (drain()) {
        out.mid_chunk = reader.mid_chunk();
        out.offset = reader.offset();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // As the uncompressed bytes of a chunk of (size % 8) records.
    const auto count = static_cast<std::uint32_t>(size % 8);
    if (auto chunk = format::decode_chunk(bytes, count)) {
        format::ChunkBuilder builder;
        for (const auto& r : *chunk) builder.add(r);
        auto back = format::decode_chunk(builder.finish(), count);
        check(back.ok() && *back == *chunk);
    }

    const Outcome whole = read_all(bytes, [&] { return std::max<std::size_t>(size, 1); });
    check(read_all(bytes, [] { return std::size_t{1}; }) == whole);
    std::uint64_t seed = 1469598103934665603ULL;  // FNV-1a of the input
    for (const char c : bytes) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::size_t> piece(1, 300);
    check(read_all(bytes, [&] { return piece(random); }) == whole);
    if (whole.records.empty()) return 0;

    // A reader yields a frame only after a segment header, so a writer takes them all back.
    Writer writer;
    for (const auto& r : whole.records) check(writer.add(r).ok());
    writer.flush();
    const Outcome again = read_all(writer.take_bytes(), [] { return std::size_t{4096}; });
    check(!again.error && !again.mid_chunk && again.records == whole.records);
    return 0;
}
