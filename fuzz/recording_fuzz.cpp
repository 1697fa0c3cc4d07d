// Arbitrary bytes through the recording Reader as one file, fed in pieces
// whose size follows from the input's length (so seeds are plain recording
// files and mutations change the split). Besides not crashing or allocating without bound, the
// records a reader yields must survive a Writer/Reader round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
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
