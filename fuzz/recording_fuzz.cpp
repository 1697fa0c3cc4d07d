// Arbitrary bytes through the recording Reader as one file, fed in pieces
// whose size follows from the input's length (so seeds are plain recording
// files and mutations change the split). The checksums stop almost every
// mutation at the chunk header, so the same bytes also go straight to the
// decoder of a chunk's uncompressed bytes. Besides not crashing or allocating
// without bound, what either yields must survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "record/format.hpp"
#include "record/reader.hpp"
#include "record/writer.hpp"

namespace {

using namespace tapewell::record;
using fuzz_support::check;

// Reads bytes whole; false on an Error.
bool read_all(std::string_view bytes, std::size_t piece, std::vector<Record>& out) {
    Reader reader;
    for (std::size_t off = 0;; off += piece) {
        if (off < bytes.size())
            reader.feed(bytes.substr(off, piece));
        else
            reader.finish();
        for (;;) {
            auto next = reader.next();
            if (!next) return false;
            if (!*next) break;
            out.push_back(std::move(**next));
        }
        if (off >= bytes.size()) return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t piece = 1 + size % 251;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // As the uncompressed bytes of a chunk of (size % 8) records.
    const auto count = static_cast<std::uint32_t>(size % 8);
    if (auto chunk = format::decode_chunk(bytes, count)) {
        format::ChunkBuilder builder;
        for (const auto& r : *chunk) builder.add(r);
        auto back = format::decode_chunk(builder.finish(), count);
        check(back.ok() && *back == *chunk);
    }

    std::vector<Record> records;
    read_all(bytes, piece, records);
    if (records.empty()) return 0;

    // A reader yields a frame only after a segment header, so a writer takes them all back.
    Writer writer;
    for (const auto& r : records) check(writer.add(r).ok());
    writer.flush();
    std::vector<Record> again;
    check(read_all(writer.take_bytes(), 4096, again));
    check(again == records);
    return 0;
}
