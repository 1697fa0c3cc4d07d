#include "record/file_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "core/log.hpp"
#include "record/writer.hpp"

namespace tapewell::record {

namespace {

std::size_t buffered_size(const Record& r) {
    if (const auto* frame = std::get_if<Frame>(&r)) return frame->payload.size() + 32;
    if (const auto* tick = std::get_if<PublishTick>(&r)) return 8 * tick->trade_depths.size() + 64;
    return std::get<SegmentHeader>(r).symbol.size() + 64;
}

std::size_t buffered_size(const FrameBatch& b) {
    return b.bytes.size() + 8 * b.sizes.size() + 64;
}

}  // namespace

struct FileRecorder::State {
    // What the thread has to take: a record, or the frames of one read.
    using Item = std::variant<Record, FrameBatch>;

    State(std::string path_, int fd_, Options options_)
        : path(std::move(path_)), fd(fd_), options(options_), writer(options_.zstd_level) {}

    const std::string path;
    const int fd;
    const Options options;

    mutable std::mutex mu;
    std::condition_variable wake;    // records queued, a sync asked for, or closing
    std::condition_variable synced;  // the writer caught up with a sync
    std::deque<Item> queue;          // under mu
    std::size_t queued_bytes = 0;    // under mu
    std::uint64_t added = 0;         // items accepted, under mu
    std::uint64_t encoded = 0;       // items given to the writer (writer thread only)
    std::uint64_t written = 0;       // items in whole chunks on the file, under mu
    bool stopped = false;            // under mu: no record is taken any more
    bool closing = false;            // under mu
    bool sync_asked = false;         // under mu

    // Writer thread only.
    Writer writer;
    std::thread thread;

    // Marks recording stopped with one ERROR line; the caller holds mu.
    void stop_locked(const std::string& cause) {
        if (stopped) return;
        stopped = true;
        queue.clear();
        queued_bytes = 0;
        log::gui()->error("Recording to {} stopped: {}; the session goes on without it", path,
                          cause);
        synced.notify_all();
    }

    // Queues an item unless recording has stopped or the buffer would overflow.
    bool push(Item item);

    // Appends bytes with write(); false after a failure (already reported).
    bool write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                const std::string cause = std::strerror(errno);
                std::lock_guard lock(mu);
                stop_locked("cannot write: " + cause);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    Status encode(const Item& item) {
        if (const auto* r = std::get_if<Record>(&item)) return writer.add(*r);
        const auto& batch = std::get<FrameBatch>(item);
        Frame frame;
        frame.arrival_ns = batch.arrival_ns;
        std::size_t at = 0;
        for (const std::uint32_t size : batch.sizes) {
            frame.payload.assign(batch.bytes, at, size);
            at += size;
            if (auto status = writer.add(frame); !status.ok()) return status;
        }
        return ok_status();
    }

    void run() {
        auto last_flush = std::chrono::steady_clock::now();
        std::deque<Item> taken;
        for (;;) {
            bool closing_now = false;
            bool flush_now = false;
            {
                std::unique_lock lock(mu);
                const auto due = last_flush + options.flush_period;
                const auto write_due =
                    std::min(due, std::chrono::steady_clock::now() + options.write_period);
                wake.wait_until(lock, write_due, [&] {
                    return queued_bytes >= options.wake_bytes || closing || sync_asked || stopped;
                });
                if (stopped) return;
                taken.swap(queue);
                queued_bytes = 0;
                closing_now = closing;
                flush_now = sync_asked || closing || std::chrono::steady_clock::now() >= due;
            }
            encoded += taken.size();
            for (auto& item : taken) {
                // The recorders' own records: a refusal here is a program
                // fault, not a disk problem, and is reported the same way.
                if (auto status = encode(item); !status.ok()) {
                    std::lock_guard lock(mu);
                    stop_locked("cannot encode a record: " + status.error().text);
                    return;
                }
            }
            taken.clear();
            if (flush_now) {
                writer.flush();
                last_flush = std::chrono::steady_clock::now();
            }
            if (auto bytes = writer.take_bytes(); !bytes.empty() && !write_all(bytes)) return;
            {
                std::lock_guard lock(mu);
                // Records still in the writer's open chunk are not on the
                // file yet: only a flush makes everything given so far whole.
                if (flush_now) written = encoded;
                if (flush_now && written == added) {
                    sync_asked = false;
                    synced.notify_all();
                }
                if (closing_now && queue.empty()) return;
            }
        }
    }
};

Result<std::unique_ptr<FileRecorder>> FileRecorder::create(const std::string& path,
                                                           Options options) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        return Error{"cannot create recording " + path + ": " +
                     (e == EEXIST ? std::string("the file exists (a recording is never replaced)")
                                  : std::string(std::strerror(e)))};
    }
    auto state = std::make_shared<State>(path, fd, options);
    state->thread = std::thread([state] { state->run(); });
    return std::unique_ptr<FileRecorder>(new FileRecorder(std::move(state)));
}

FileRecorder::FileRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileRecorder::~FileRecorder() {
    {
        std::lock_guard lock(state_->mu);
        state_->closing = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
    ::close(state_->fd);
}

bool FileRecorder::add(Record record) {
    return state_->push(State::Item(std::move(record)));
}

bool FileRecorder::add(FrameBatch batch) {
    if (batch.sizes.empty()) return !stopped();
    return state_->push(State::Item(std::move(batch)));
}

bool FileRecorder::State::push(Item item) {
    const std::size_t size = std::visit([](const auto& x) { return buffered_size(x); }, item);
    {
        std::lock_guard lock(mu);
        if (stopped) return false;
        if (queued_bytes + size > options.max_buffered_bytes) {
            stop_locked("the disk cannot keep up (" + std::to_string(queued_bytes >> 20) +
                        " MiB waiting to be written)");
            return false;
        }
        queue.push_back(std::move(item));
        const bool crossed =
            queued_bytes < options.wake_bytes && queued_bytes + size >= options.wake_bytes;
        queued_bytes += size;
        ++added;
        if (!crossed) return true;  // the thread takes it on its next write period
    }
    wake.notify_one();
    return true;
}

void FileRecorder::sync() {
    std::unique_lock lock(state_->mu);
    if (state_->stopped) return;
    const std::uint64_t target = state_->added;
    state_->sync_asked = true;
    state_->wake.notify_one();
    state_->synced.wait(lock, [&] { return state_->stopped || state_->written >= target; });
}

bool FileRecorder::stopped() const {
    std::lock_guard lock(state_->mu);
    return state_->stopped;
}

std::size_t FileRecorder::queued() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
}

const std::string& FileRecorder::path() const {
    return state_->path;
}

}  // namespace tapewell::record
