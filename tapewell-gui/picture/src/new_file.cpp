#include "picture/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tapewell::picture {
namespace {

std::string reason() {
    return std::strerror(errno);
}

Error exists_error(const std::string& path) {
    return Error{path + " exists: an existing file is never replaced; name a new file"};
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<NewFile> NewFile::create(const std::string& path) {
    if (path.empty()) return Error{"no file name given"};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return exists_error(path);
    if (errno != ENOENT) return Error{"cannot write " + path + ": " + reason()};
    const std::string dir = directory_of(path);

    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return NewFile(path, fd, {});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return Error{"cannot write " + path + ": " + reason()};
    }
    // No unnamed files here: a hidden one beside the target, never one that exists.
    const std::string stem = path.substr(0, path.size() - base_of(path).size()) + "." +
                             base_of(path) + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return NewFile(path, fd, std::move(temp));
        if (errno != EEXIST) return Error{"cannot write " + path + ": " + reason()};
    }
    return Error{"cannot write " + path + ": no free name for its temporary file"};
}

NewFile::NewFile(std::string path, int fd, std::string temp_path)
    : path_(std::move(path)), fd_(fd), temp_path_(std::move(temp_path)) {}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      temp_path_(std::move(other.temp_path_)) {
    other.temp_path_.clear();
}

NewFile::~NewFile() {
    discard();
}

void NewFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
}

Status NewFile::write(std::string_view bytes) {
    if (fd_ < 0) return Error{"cannot write " + path_ + ": the file is closed"};
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{"cannot write " + path_ + ": " + reason()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

Status NewFile::publish() {
    if (fd_ < 0) return Error{"cannot write " + path_ + ": the file is closed"};
    if (::fsync(fd_) != 0) return Error{"cannot write " + path_ + ": " + reason()};
    int linked = 0;
    if (temp_path_.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        linked = ::link(temp_path_.c_str(), path_.c_str());
    }
    if (linked != 0) {
        const int err = errno;
        discard();
        if (err == EEXIST) return exists_error(path_);
        return Error{"cannot write " + path_ + ": " + std::strerror(err)};
    }
    // Published: the hidden name goes, the file stays under its own.
    discard();
    return ok_status();
}

}  // namespace tapewell::picture
