#include "record/file_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "log.hpp"
#include "record/writer.hpp"

namespace tapewell::record {

namespace {

std::size_t buffered_size(const Record& r) {
    if (const auto* frame = std::get_if<Frame>(&r)) return frame->payload.size() + 32;
    return std::get<SegmentHeader>(r).symbol.size() + 64;
}

}  // namespace

struct FileRecorder::State {
    State(std::string path_, int fd_, Options options_)
        : path(std::move(path_)), fd(fd_), options(options_), writer(options_.zstd_level) {}

    const std::string path;
    const int fd;
    const Options options;

    mutable std::mutex mu;
    std::condition_variable wake;     // records queued, a sync asked for, or closing
    std::condition_variable synced;   // the writer caught up with a sync
    std::deque<Record> queue;         // under mu
    std::size_t queued_bytes = 0;     // under mu
    std::uint64_t added = 0;          // records accepted, under mu
    std::uint64_t encoded = 0;        // records given to the writer (writer thread only)
    std::uint64_t written = 0;        // records in whole chunks on the file, under mu
    bool stopped = false;             // under mu: no record is taken any more
    bool closing = false;             // under mu
    bool sync_asked = false;          // under mu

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

    void run() {
        auto last_flush = std::chrono::steady_clock::now();
        std::deque<Record> taken;
        for (;;) {
            bool closing_now = false;
            bool flush_now = false;
            {
                std::unique_lock lock(mu);
                const auto due = last_flush + options.flush_period;
                wake.wait_until(lock, due, [&] {
                    return !queue.empty() || closing || sync_asked || stopped;
                });
                if (stopped) return;
                taken.swap(queue);
                queued_bytes = 0;
                closing_now = closing;
                flush_now = sync_asked || closing || std::chrono::steady_clock::now() >= due;
            }
            encoded += taken.size();
            for (auto& r : taken) {
                // The recorders' own records: a refusal here is a program
                // fault, not a disk problem, and is reported the same way.
                if (auto status = writer.add(r); !status.ok()) {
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
    const std::size_t size = buffered_size(record);
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopped) return false;
        if (state_->queued_bytes + size > state_->options.max_buffered_bytes) {
            state_->stop_locked("the disk cannot keep up (" +
                                std::to_string(state_->queued_bytes >> 20) +
                                " MiB waiting to be written)");
            return false;
        }
        state_->queue.push_back(std::move(record));
        state_->queued_bytes += size;
        ++state_->added;
    }
    state_->wake.notify_one();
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

const std::string& FileRecorder::path() const { return state_->path; }

}  // namespace tapewell::record
