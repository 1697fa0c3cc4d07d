// A recording's bytes cut into records, in file order, and how the input
// ended: the one reading rule of the offline replay (replay_file,
// replay_bytes) and of the picture's reading thread.
//
// Each whole record goes to the caller's `take(record::RecordView)` at once;
// a frame's payload is a view into the reader's decoded chunk, valid only
// during that call (copy what must outlive it). One caller at a time: the
// object is not shared between threads.
//
// The outcome: `Whole`, `CutShort` (ended inside a chunk, with the chunk's
// offset), `Corrupt` (a damaged chunk past the file header) or `Unusable`
// (not a recording, a newer format, unreadable); `stats` is left to the
// replay engine (finish_replay).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "record/format.hpp"
#include "record/reader.hpp"
#include "replay/replay.hpp"

namespace tapewell::gui {

class RecordingSource {
  public:
    // How much of a file is read at a time: memory stays bounded whatever
    // the file's size.
    static constexpr std::size_t kReadPiece = 1 << 20;

    // Feeds the next bytes; false once the input has failed (the outcome
    // says why), after which nothing more is taken.
    template <class Take>
    bool feed(std::string_view bytes, Take&& take) {
        if (!outcome_.error.empty()) return false;
        reader_.feed(bytes);
        return drain(take);
    }

    // The input has ended: takes what the reader still holds and notes a
    // file that ends inside a chunk.
    template <class Take>
    void finish(Take&& take) {
        if (!outcome_.error.empty()) return;
        reader_.finish();
        if (drain(take) && reader_.mid_chunk()) {
            outcome_.end = ReplayEnd::CutShort;
            outcome_.offset = reader_.offset();
        }
    }

    // Reads the file at `path` piece by piece to its end (or until `stop()`
    // says so between pieces) and finishes.
    template <class Take, class Stop>
    void read_file(const std::string& path, Take&& take, Stop&& stop) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail("cannot open " + path + ": " + std::strerror(errno));
            return;
        }
        std::string piece(kReadPiece, '\0');
        for (;;) {
            const ssize_t n = ::read(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read " + path + ": " + std::strerror(errno));
                ::close(fd);
                return;
            }
            if (n == 0 || stop()) break;
            if (!feed(std::string_view(piece.data(), static_cast<std::size_t>(n)), take)) break;
        }
        ::close(fd);
        finish(take);
    }

    template <class Take>
    void read_file(const std::string& path, Take&& take) {
        read_file(path, take, [] { return false; });
    }

    ReplayResult& outcome() { return outcome_; }

  private:
    // A failure of the input itself (the file could not be read).
    void fail(std::string text) {
        outcome_.end = ReplayEnd::Unusable;
        outcome_.error = std::move(text);
    }

    template <class Take>
    bool drain(Take& take) {
        for (;;) {
            auto next = reader_.next_view();
            if (!next.ok()) {
                // Past the file header, the damage is in a chunk.
                outcome_.end = reader_.offset() >= record::format::kFileHeaderSize
                                   ? ReplayEnd::Corrupt
                                   : ReplayEnd::Unusable;
                outcome_.error = next.error().text;
                return false;
            }
            if (!*next) return true;
            take(std::move(**next));
        }
    }

    record::Reader reader_;
    ReplayResult outcome_;
};

// Ends a replay fed from a RecordingSource: what was read before a damaged or
// missing part is replayed to its end, and the engine's stats go into `result`.
inline void finish_replay(ReplayEngine& engine, ReplayResult& result) {
    if (result.end != ReplayEnd::Unusable || engine.stats().segments > 0) engine.finish();
    result.stats = engine.stats();
}

}  // namespace tapewell::gui
