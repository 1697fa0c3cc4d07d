#include "export/export_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tapewell::exporter {
namespace {

Error exists_error(const std::string& path) {
    return Error{path + " exists: an existing file or folder is never replaced; name a new folder"};
}

}  // namespace

Result<ExportFolder> ExportFolder::create(const std::string& given) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return Error{"no folder name given"};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return exists_error(path);
    if (errno != ENOENT) return Error{"cannot write " + path + ": " + std::strerror(errno)};
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base == "." || base == "..") return Error{"--export " + given + ": name a new folder"};
    const std::string stem = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(attempt);
        if (::mkdir(temp.c_str(), 0777) == 0) return ExportFolder(std::move(path), std::move(temp));
        if (errno != EEXIST) return Error{"cannot write " + path + ": " + std::strerror(errno)};
    }
    return Error{"cannot write " + path + ": no free name for its temporary folder"};
}

ExportFolder::ExportFolder(std::string path, std::string temp)
    : path_(std::move(path)), temp_(std::move(temp)) {}

ExportFolder::ExportFolder(ExportFolder&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      files_(std::move(other.files_)) {}

ExportFolder::~ExportFolder() {
    discard();
}

std::string ExportFolder::file(const std::string& name) {
    files_.push_back(name);
    return temp_ + "/" + name;
}

void ExportFolder::discard() {
    if (temp_.empty()) return;
    // Only the files this export made: anything else found there is left,
    // and then so is the folder.
    for (const std::string& name : files_) (void)::unlink((temp_ + "/" + name).c_str());
    (void)::rmdir(temp_.c_str());
    temp_.clear();
}

Status ExportFolder::publish() {
    if (temp_.empty()) return Error{"cannot write " + path_ + ": the export was abandoned"};
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        discard();
        if (err == EEXIST || err == ENOTEMPTY) return exists_error(path_);
        return Error{"cannot write " + path_ + ": " + std::strerror(err)};
    }
    temp_.clear();
    return ok_status();
}

}  // namespace tapewell::exporter
