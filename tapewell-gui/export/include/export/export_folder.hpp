// ExportFolder: the folder of an export, which appears under its name only
// when it is complete, and only if that name is still free: an existing file
// or folder (or one that shows up meanwhile) is never replaced, and a failed
// or abandoned export leaves nothing behind.
//
// The files go into a hidden folder made beside the target
// (".NAME.tmp-PID-N", created exclusively); publish() renames it to the name
// with RENAME_NOREPLACE. The folder gets mode 0777 less the umask, like any
// new folder.
//
// One owner, one thread; not copyable.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace tapewell::exporter {

class ExportFolder {
  public:
    // Errors: the name exists already ("<path> exists: ..."), or the folder
    // around it cannot take a new one (missing, not writable, ...), with the
    // system's reason.
    static Result<ExportFolder> create(const std::string& path);

    ExportFolder(ExportFolder&& other) noexcept;
    ExportFolder& operator=(ExportFolder&&) = delete;
    ExportFolder(const ExportFolder&) = delete;
    ExportFolder& operator=(const ExportFolder&) = delete;
    // Removes the hidden folder and the files named by file() if it was not published.
    ~ExportFolder();

    // Where the file `name` (a plain file name) goes while the folder is
    // being written; it is removed with the folder unless published.
    std::string file(const std::string& name);
    // Renames the folder to its name. Errors: the name was taken meanwhile,
    // or the system refused (the hidden folder is then removed). Once only.
    Status publish();

    const std::string& path() const { return path_; }

  private:
    ExportFolder(std::string path, std::string temp);
    void discard();

    std::string path_;
    std::string temp_;  // empty once published or discarded
    std::vector<std::string> files_;
};

}  // namespace tapewell::exporter
