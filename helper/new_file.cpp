#include "new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace helper {

namespace {

std::unexpected<Error> notCreated(const Error& why) {
  return std::unexpected(why.wrap("failed to create image"));
}

std::unexpected<Error> exists(const std::string& path) {
  return notCreated(Error(printable(path) + " exists", EEXIST));
}

// Beside the final name, so that the rename stays in one file system, and
// hidden, as a file being made.
std::string temporaryName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + "." + std::to_string(::getpid()) + ".part";
}

}  // namespace

Result<NewFile> NewFile::create(const std::string& path, const OnBehalf& caller, Syscalls& sys) {
  // What stands there is looked at, not followed: a dangling link is a name
  // taken too.
  auto there = openAs(caller, path, O_PATH | O_NOFOLLOW, sys);
  if (there) return exists(path);
  if (there.error().code() != ENOENT) return notCreated(there.error());
  std::string temp = temporaryName(path);
  Result<File> file = std::unexpected(Error(""));
  auto made = actAs(caller, "create", path, [&]() -> Outcome {
    file = File::create(temp, 0644, sys);
    return {};
  });
  if (!made) return notCreated(made.error());
  // Named by the final name: the temporary one is ours, not the caller's.
  if (!file) return notCreated(fileError("create", path, file.error().code()));
  return NewFile(path, std::move(temp), caller, std::move(*file), sys);
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})),
      caller_(std::move(other.caller_)), file_(std::move(other.file_)), sys_(other.sys_) {}

NewFile::~NewFile() {
  if (temp_.empty()) return;
  // Whatever stops the removal, nothing stands under the final name.
  const Outcome removed = actAs(caller_, "unlink", temp_, [&]() -> Outcome {
    (void)sys_->unlink(temp_.c_str());
    return {};
  });
  (void)removed;
}

Outcome NewFile::place() {
  if (auto synced = file_.sync(); !synced) {
    return std::unexpected(fileError("sync", path_, synced.error().code()).wrap("write failed"));
  }
  int err = 0;
  auto renamed = actAs(caller_, "rename", path_, [&]() -> Outcome {
    if (sys_->renameNoReplace(temp_.c_str(), path_.c_str()) != 0) err = errno;
    return {};
  });
  if (!renamed) return notCreated(renamed.error());
  if (err == EEXIST) return exists(path_);
  if (err != 0) return notCreated(fileError("rename", path_, err));
  temp_.clear();
  return {};
}

}  // namespace helper
