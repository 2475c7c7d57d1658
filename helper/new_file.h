// A file the helper makes for the caller (a backup's image, its digest):
// theirs, created with their rights beside its final name under a
// temporary one, and put in place only once it is whole. Nothing is ever
// replaced, and nothing half-written ever stands under the final name.
#pragma once

#include <sys/types.h>

#include <string>

#include "caller.h"
#include "error.h"
#include "sys.h"

namespace helper {

class NewFile {
 public:
  // Refuses `path` when anything is there already, a link included
  // ("failed to create image: <path> exists"), then creates a temporary
  // file beside it (".<name>.<pid>.part" in the same directory) with
  // O_EXCL and the caller's rights; a directory they cannot write is
  // "failed to create image: create <path>: permission denied".
  static Result<NewFile> create(const std::string& path, const OnBehalf& caller,
                                Syscalls& sys = realSyscalls());

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // The temporary file is removed unless it was put in place.
  ~NewFile();

  // Open for writing; its errors name the temporary file, which messages
  // leave out: they name path().
  File& file() { return file_; }
  // The final name.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& temporary() const { return temp_; }

  // Flushes it to its medium ("write failed: sync <path>: ..."), then
  // renames it to its final name, unless something took that name
  // meanwhile: "failed to create image: <path> exists".
  Outcome place();

 private:
  NewFile(std::string path, std::string temp, OnBehalf caller, File file, Syscalls& sys)
      : path_(std::move(path)), temp_(std::move(temp)), caller_(std::move(caller)),
        file_(std::move(file)), sys_(&sys) {}

  std::string path_;
  std::string temp_;  // empty once placed, or moved from
  OnBehalf caller_;
  File file_;
  Syscalls* sys_;
};

}  // namespace helper
