// NewFile: a file that is written completely before it appears under its
// name, and appears only if that name is still free: an existing file (or
// one that shows up meanwhile) is never replaced, and a failed or abandoned
// write leaves nothing under the name.
//
// The bytes go to an unnamed file in the target's directory (O_TMPFILE),
// or where the file system has none, to a hidden file created exclusively
// beside it; publish() then links it under the name, which fails if the name
// is taken. The file gets mode 0666 less the umask, like any new file.
//
// One owner, one thread; not copyable.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tapewell::picture {

class NewFile {
  public:
    // Errors: the name exists already ("<path> exists: ..."), or the
    // directory cannot take a new file (missing, not writable, ...), with the
    // system's reason.
    static Result<NewFile> create(const std::string& path);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    // Removes the file if it was not published.
    ~NewFile();

    // Appends bytes (all of them, or an error with the system's reason).
    Status write(std::string_view bytes);
    // Flushes the bytes to disk and links the file under its name. Errors:
    // the name was taken meanwhile, or the system refused. Once only.
    Status publish();

    const std::string& path() const { return path_; }

  private:
    NewFile(std::string path, int fd, std::string temp_path);
    void discard();

    std::string path_;
    int fd_ = -1;
    std::string temp_path_;  // the hidden file's name; empty for an unnamed file
};

}  // namespace tapewell::picture
