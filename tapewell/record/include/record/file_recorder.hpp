// FileRecorder: appends records to a new recording file from any thread
// without making that thread wait for the disk.
//
// add() copies the record into a bounded buffer and returns; one thread of
// the recorder's own encodes (Writer) and writes whole chunks with one
// write() each, and closes the open chunk at least once a second
// (Options::flush_period), so a crash loses at most the last second. The
// thread takes the buffer every Options::write_period, or sooner once
// Options::wake_bytes are waiting: a busy stream costs it a few wake-ups a
// second, not one per record.
//
// Recording stops for good, with one ERROR line naming the file and the
// cause (tapewell_gui logger), when the buffer would grow past
// Options::max_buffered_bytes (the disk cannot keep up) or a write fails
// (disk full, I/O error). add() then drops every record and returns false;
// whoever records goes on without it. Everything already written stays a
// valid recording.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "record/record.hpp"

namespace tapewell::record {

// Frames that arrived together (one socket read): their payloads back to
// back in `bytes`, each one's length in `sizes`, one arrival time.
struct FrameBatch {
    std::int64_t arrival_ns = 0;
    std::string bytes;
    std::vector<std::uint32_t> sizes;
};

class FileRecorder {
  public:
    struct Options {
        std::size_t max_buffered_bytes = std::size_t{64} << 20;
        std::chrono::milliseconds flush_period{1000};
        std::chrono::milliseconds write_period{100};
        std::size_t wake_bytes = std::size_t{256} << 10;
        int zstd_level = 3;
    };

    // Creates `path` (never replacing an existing file: a recording is not
    // overwritten by accident), writes nothing yet and starts the writer
    // thread. Errors: "cannot create recording {path}: {reason}".
    static Result<std::unique_ptr<FileRecorder>> create(const std::string& path, Options options);
    static Result<std::unique_ptr<FileRecorder>> create(const std::string& path) {
        return create(path, Options{});
    }

    // Writes what is buffered, closes the file and ends the thread.
    ~FileRecorder();
    FileRecorder(const FileRecorder&) = delete;
    FileRecorder& operator=(const FileRecorder&) = delete;

    // Queues a record. False, and the record is dropped, once recording has
    // stopped. Any thread; never blocks on the disk.
    bool add(Record record);
    // Queues the frames of `batch` in order, as add() of each would: one
    // hand-over for a whole read instead of one per frame.
    bool add(FrameBatch batch);

    // Writes everything queued so far and returns once it is written (or
    // recording has stopped). For tests and orderly ends; may wait for the disk.
    void sync();

    bool stopped() const;
    // Records added and not yet taken by the writer thread.
    std::size_t queued() const;
    const std::string& path() const;

    struct State;  // shared with the writer thread

  private:
    explicit FileRecorder(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tapewell::record
