#include "picture/recording_replay.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "record/reader.hpp"
#include "replay/recording_source.hpp"

namespace tapewell::picture {
namespace {

constexpr std::size_t kBatchRecords = 4096;
constexpr std::size_t kQueuedBatches = 8;

// What the reading thread hands over: records in file order, then once the
// outcome. Frames' payloads are packed into one buffer, so nothing the
// reading thread allocates per record is freed by the engine's (frees
// across threads took a tenth of the time of a day's picture); batches go
// back to the reader to be filled again.
struct Batch {
    struct Entry {
        std::int64_t arrival_ns = 0;
        std::size_t offset = 0;  // of a frame's payload in `bytes`
        std::size_t size = 0;
        std::ptrdiff_t other = -1;  // >= 0: the record is others[other]
    };
    std::string bytes;
    std::vector<Entry> entries;
    std::vector<record::Record> others;  // segment headers, publish ticks
    bool last = false;
    gui::ReplayResult outcome;  // set on the last batch (stats left to the engine)

    void clear() {
        bytes.clear();
        entries.clear();
        others.clear();
    }
    void add(record::RecordView r) {
        if (const auto* f = std::get_if<record::FrameView>(&r)) {
            entries.push_back({f->arrival_ns, bytes.size(), f->payload.size(), -1});
            bytes += f->payload;
        } else {
            entries.push_back({0, 0, 0, static_cast<std::ptrdiff_t>(others.size())});
            others.push_back(record::to_record(std::move(r)));
        }
    }
};

// A bounded hand-over from the reading thread to the engine's.
class BatchQueue {
  public:
    void push(Batch batch) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return batches_.size() < kQueuedBatches || stopped_; });
        if (stopped_) return;
        batches_.push_back(std::move(batch));
        ready_.notify_one();
    }
    Batch pop() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !batches_.empty(); });
        Batch b = std::move(batches_.front());
        batches_.pop_front();
        room_.notify_one();
        return b;
    }
    // A replayed batch back to the reader; empty ones it gets from here.
    void recycle(Batch b) {
        b.clear();
        std::lock_guard lock(mu_);
        if (free_.size() < kQueuedBatches) free_.push_back(std::move(b));
    }
    Batch take_free() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return Batch{};
        Batch b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    bool stopped() {
        std::lock_guard lock(mu_);
        return stopped_;
    }
    // The engine's side is gone: the reader stops at its next push.
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        room_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Batch> batches_;
    std::vector<Batch> free_;
    bool stopped_ = false;
};

// The reading thread: the file into records, as replay_file reads it.
void read_file(const std::string& path, BatchQueue& queue) {
    gui::RecordingSource source;
    Batch batch;
    const auto flush = [&] {
        if (batch.entries.empty()) return;
        queue.push(std::move(batch));
        batch = queue.take_free();
    };
    source.read_file(
        path,
        [&](record::RecordView r) {
            batch.add(std::move(r));  // frames copied into the batch at once
            if (batch.entries.size() >= kBatchRecords) flush();
        },
        [&] { return queue.stopped(); });
    flush();
    Batch last;
    last.last = true;
    last.outcome = std::move(source.outcome());
    queue.push(std::move(last));
}

}  // namespace

gui::ReplayResult replay_into(const std::string& path, gui::ReplayEngine& engine) {
    BatchQueue queue;
    std::thread reading([&] { read_file(path, queue); });
    gui::ReplayResult result;
    try {
        for (;;) {
            Batch b = queue.pop();
            for (const auto& e : b.entries) {
                if (e.other >= 0) {
                    engine.add(b.others[static_cast<std::size_t>(e.other)]);
                } else {
                    engine.add(e.arrival_ns, std::string_view(b.bytes).substr(e.offset, e.size));
                }
            }
            if (b.last) {
                result = std::move(b.outcome);
                break;
            }
            queue.recycle(std::move(b));
        }
    } catch (...) {
        queue.stop();
        reading.join();
        throw;
    }
    reading.join();
    gui::finish_replay(engine, result);
    return result;
}

}  // namespace tapewell::picture
