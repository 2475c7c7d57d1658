/*
 * Turns the jobs given to child processes into decimal strings and reads them back in the child.
 * Each reader takes the fields by position, so it and its writer must change together, and one bad
 * count or value refuses the whole line. Bulk bytes travel apart from that: sealedCopy fills a
 * memory file and seals it, and mapSealed accepts a descriptor only if it carries those same
 * seals.
 */
#include "child_args.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace helper {

namespace {

// The writers send an enumerator's own value and the readers use it as an index here, so the
// enumerators must count from 0 in the order of the rows.
constexpr std::array kFormats{
#define QUILMORA_COMPRESSION_VALUE(name, suffix, content, make) Compression::name,
    QUILMORA_COMPRESSIONS(QUILMORA_COMPRESSION_VALUE)
#undef QUILMORA_COMPRESSION_VALUE
};

// F_SEAL_SEAL closes the set itself, and F_SEAL_SHRINK keeps a reader's mapping from losing its
// pages to a truncation.
constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A descriptor's number: from 0 to INT_MAX, or -1 for none.
std::optional<int> fdArg(std::string_view text) {
  const auto n = numberArg(text);
  // Checked while still 64 bits wide: 4294967296, if cast first, would come out as descriptor 0.
  if (!n || *n < -1 || *n > INT32_MAX) return std::nullopt;
  return static_cast<int>(*n);
}

// A kind told of one descriptor alone, which it must have.
std::optional<int> loneDescriptor(std::span<char* const> args) {
  if (args.size() != 1) return std::nullopt;
  const auto fd = fdArg(args[0]);
  if (!fd || *fd < 0) return std::nullopt;
  return fd;
}

}  // namespace

std::optional<int64_t> numberArg(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "12x" stops at the x, so `end` falls short and the text is refused; a number too large for
  // int64_t is reported in `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::vector<std::string> toArgs(const DecodeArgs& job) {
  return {std::to_string(static_cast<int>(job.format)), std::to_string(job.image),
          std::to_string(job.bytes),  std::to_string(job.stream),
          std::to_string(job.ring),   std::to_string(job.threads)};
}

std::optional<DecodeArgs> decodeArgsFrom(std::span<char* const> args) {
  if (args.size() != 6) return std::nullopt;
  const auto format = numberArg(args[0]);
  const auto image = fdArg(args[1]);
  const auto bytes = numberArg(args[2]);
  const auto stream = fdArg(args[3]);
  const auto ring = fdArg(args[4]);
  const auto threads = numberArg(args[5]);
  // The format is compared by value, signed against unsigned. -1 passes for the size and the
  // stream, where it has a meaning, but not for the image or the ring.
  if (!format || *format < 0 || std::cmp_greater_equal(*format, kFormats.size()) || !image || *image < 0 || !bytes ||
      *bytes < -1 || !stream || !ring || *ring < 0 || !threads || *threads < 1 ||
      *threads > 1024) {
    return std::nullopt;
  }
  return DecodeArgs{.format = kFormats[static_cast<size_t>(*format)],
                    .image = *image,
                    .bytes = *bytes,
                    .stream = *stream,
                    .ring = *ring,
                    .threads = static_cast<uint32_t>(*threads)};
}

std::vector<std::string> toArgs(const EncodeArgs& job) {
  return {std::to_string(static_cast<int>(job.format)), std::to_string(job.output),
          std::to_string(job.stream), std::to_string(job.threads)};
}

std::optional<EncodeArgs> encodeArgsFrom(std::span<char* const> args) {
  if (args.size() != 4) return std::nullopt;
  const auto format = numberArg(args[0]);
  const auto output = fdArg(args[1]);
  const auto stream = fdArg(args[2]);
  const auto threads = numberArg(args[3]);
  if (!format || *format < 0 || std::cmp_greater_equal(*format, kFormats.size()) || !output ||
      *output < 0 || !stream || *stream < 0 || !threads || *threads < 1 || *threads > 1024) {
    return std::nullopt;
  }
  return EncodeArgs{.format = kFormats[static_cast<size_t>(*format)],
                    .output = *output,
                    .stream = *stream,
                    .threads = static_cast<uint32_t>(*threads)};
}

std::vector<std::string> toMapArgs(int xml) { return {std::to_string(xml)}; }

std::optional<int> mapArgsFrom(std::span<char* const> args) { return loneDescriptor(args); }

std::vector<std::string> toDeviceArgs(int device) { return {std::to_string(device)}; }

std::optional<int> deviceArgsFrom(std::span<char* const> args) { return loneDescriptor(args); }

Result<Fd> sealedCopy(std::string_view bytes, std::string_view what) {
  const auto failed = [what](int err) { return fail(std::string(what) + ": " + describeErrno(err)); };
  const int made = ::memfd_create("quilmora-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (made < 0) return failed(errno);
  Fd file(made, realSyscalls());
  if (::ftruncate(file.get(), static_cast<off_t>(bytes.size())) < 0) return failed(errno);
  // mmap refuses a length of 0, so an empty file goes straight to its seals.
  if (!bytes.empty()) {
    // Shared, since writes to a private mapping would not reach the file. It has to be unmapped
    // before the seals are added: F_SEAL_WRITE is refused with EBUSY while a writable shared
    // mapping exists.
    void* at = ::mmap(nullptr, bytes.size(), PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (at == MAP_FAILED) return failed(errno);
    std::memcpy(at, bytes.data(), bytes.size());
    (void)::munmap(at, bytes.size());
  }
  if (::fcntl(file.get(), F_ADD_SEALS, kAllSeals) < 0) return failed(errno);
  return file;
}

std::optional<std::string_view> mapSealed(int fd) {
  struct stat st{};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  std::optional<std::string_view> bytes;
  // A failed F_GET_SEALS gives -1, which has every bit set and would pass the mask alone. The
  // seals are checked before the size is read, so that the size can no longer change.
  if (seals >= 0 && (seals & kAllSeals) == kAllSeals && ::fstat(fd, &st) == 0) {
    const auto size = static_cast<size_t>(st.st_size);
    // An empty file gives an empty view rather than nothing, so a caller can tell it from a
    // refusal.
    void* at = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at != MAP_FAILED) bytes = std::string_view(static_cast<const char*>(at), size);
  }
  (void)::close(fd);
  return bytes;
}

}  // namespace helper
