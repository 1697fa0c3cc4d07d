#include "export/table_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tapewell::exporter {
namespace {

// zstd's level 1: the tables are text whose columns repeat, and a faster
// level keeps the export's pace near the plain one's.
constexpr int kZstdLevel = 1;

}  // namespace

struct TableFile::Compressor {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ~Compressor() { ZSTD_freeCCtx(ctx); }
    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

Result<TableFile> TableFile::create(std::string path, bool zstd) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Error{"cannot write " + path + ": " + std::strerror(errno)};
    std::unique_ptr<Compressor> z;
    if (zstd) {
        z = std::make_unique<Compressor>();
        if (z->ctx == nullptr ||
            ZSTD_isError(ZSTD_CCtx_setParameter(z->ctx, ZSTD_c_compressionLevel, kZstdLevel)) ||
            ZSTD_isError(ZSTD_CCtx_setParameter(z->ctx, ZSTD_c_checksumFlag, 1))) {
            ::close(fd);
            return Error{"cannot write " + path + ": zstd could not be set up"};
        }
    }
    return TableFile(std::move(path), fd, std::move(z));
}

TableFile::TableFile(std::string path, int fd, std::unique_ptr<Compressor> zstd)
    : path_(std::move(path)), fd_(fd), zstd_(std::move(zstd)) {
    buffer_.reserve(kPiece + kPiece / 4);
}

TableFile::TableFile(TableFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      zstd_(std::move(other.zstd_)),
      buffer_(std::move(other.buffer_)),
      compressed_(std::move(other.compressed_)),
      error_(std::move(other.error_)) {}

TableFile& TableFile::operator=(TableFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        zstd_ = std::move(other.zstd_);
        buffer_ = std::move(other.buffer_);
        compressed_ = std::move(other.compressed_);
        error_ = std::move(other.error_);
    }
    return *this;
}

TableFile::~TableFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status TableFile::fail(std::string text) {
    error_ = Error{"cannot write " + path_ + ": " + std::move(text)};
    return *error_;
}

Status TableFile::put(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

Status TableFile::drain(bool last) {
    if (error_) return *error_;
    if (fd_ < 0) return fail("the file is closed");
    if (!zstd_) {
        Status st = put(buffer_);
        buffer_.clear();
        return st;
    }
    ZSTD_inBuffer in{buffer_.data(), buffer_.size(), 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    compressed_.resize(ZSTD_CStreamOutSize());
    for (;;) {
        ZSTD_outBuffer out{compressed_.data(), compressed_.size(), 0};
        const std::size_t left = ZSTD_compressStream2(zstd_->ctx, &out, &in, mode);
        if (ZSTD_isError(left)) return fail(std::string("zstd: ") + ZSTD_getErrorName(left));
        if (Status st = put(std::string_view(compressed_.data(), out.pos)); !st) return st;
        const bool done = last ? left == 0 : in.pos == in.size;
        if (done) break;
    }
    buffer_.clear();
    return ok_status();
}

Status TableFile::close() {
    if (Status st = drain(true); !st) return st;
    if (::fsync(fd_) != 0) return fail(std::strerror(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(std::strerror(errno));
    return ok_status();
}

}  // namespace tapewell::exporter
