// zip, through libarchive: an archive of exactly one regular file
// (directories aside), which is the image. A file with offsets is read as
// unzip reads it, from its central directory, which states the file's size,
// kind and count before any data: headers that disagree with it, or any
// other warning, refuse the archive; so does a data descriptor that
// disagrees with it. A pipe is read from its local headers, as a streaming
// unzip would, the data descriptor held to the data; the central directory
// that follows is then read all the same, and holds the entry to the rules
// a file's is held to, once its data has gone by. For a checked command the
// bytes come in order from the parent, which hashes them: they are read as
// a pipe's are, and the file's central directory, read at offsets, only
// refuses early what the streamed one would refuse at the end.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "codec.h"
#include "zip_directory.h"

namespace helper {

namespace {

// What libarchive reads through: the decoder's Input and, from a pipe, the
// last bytes handed over, which hold the central directory's start once
// the streaming reader has stopped at it.
struct Feed {
  Input* in = nullptr;
  std::vector<uint8_t>* recent = nullptr;  // ends at in->consumed()
  // Where a reader of the directory is to think the file ends, if not at its
  // end: at its end record, for a comment longer than libarchive looks past.
  int64_t end = -1;
};

// More than libarchive ever holds back: its look-ahead is one piece of
// input or its own copy of a few headers' bytes.
constexpr size_t kRecentBytes = size_t{1} << 20;

// libarchive pulls its input through these.
la_ssize_t readInput(archive* /*a*/, void* data, const void** out) {
  auto& feed = *static_cast<Feed*>(data);
  Input& in = *feed.in;
  const auto piece = in.pending();
  in.take(piece.size());
  if (feed.recent != nullptr) {
    auto& recent = *feed.recent;
    if (recent.size() + piece.size() > 2 * kRecentBytes) {
      recent.erase(recent.begin(), recent.end() - static_cast<ptrdiff_t>(kRecentBytes));
    }
    recent.insert(recent.end(), piece.begin(), piece.end());
  }
  *out = piece.data();
  return static_cast<la_ssize_t>(piece.size());
}

la_int64_t seekInput(archive* /*a*/, void* data, la_int64_t offset, int whence) {
  const auto& feed = *static_cast<Feed*>(data);
  auto& in = *feed.in;
  const int64_t end = feed.end >= 0 ? feed.end : in.size();
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? in.consumed() : end;
  if (offset < -base) return ARCHIVE_FATAL;
  in.seek(base + offset);
  return base + offset;
}

la_int64_t skipInput(archive* /*a*/, void* data, la_int64_t request) {
  auto& in = *static_cast<Feed*>(data)->in;
  // A pipe cannot skip: libarchive reads and drops instead.
  if (in.inOrder()) return 0;
  const int64_t n = std::clamp<int64_t>(in.size() - in.consumed(), 0, request);
  in.seek(in.consumed() + n);
  return n;
}

struct ArchiveFree {
  void operator()(archive* a) const { (void)archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

// Opens a reader at the start of the feed's input; null if it is no zip it
// can read.
Reader openReader(Feed& feed, bool fromDirectory) {
  Input& in = *feed.in;
  Reader a(archive_read_new());
  if (!a) return nullptr;
  if (fromDirectory) {
    (void)archive_read_support_format_zip_seekable(a.get());
    (void)archive_read_set_seek_callback(a.get(), seekInput);
  } else {
    (void)archive_read_support_format_zip_streamable(a.get());
  }
  (void)archive_read_set_callback_data(a.get(), &feed);
  (void)archive_read_set_read_callback(a.get(), readInput);
  (void)archive_read_set_skip_callback(a.get(), skipInput);
  if (!in.inOrder()) in.seek(0);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return nullptr;
  return a;
}

// Whether an entry is a directory as unzip counts one: by its name ending in
// "/". libarchive also calls an entry whose mode bits say directory one, and
// then adds the "/" itself; such an entry that holds data is a file to
// unzip, and counts as one here.
bool isDirectory(archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFDIR && archive_entry_size(e) == 0;
}

// The next entry that is not a directory; ARCHIVE_EOF after the last. A
// warning (local and central headers that disagree on a size, a name that
// is not UTF-8) is returned as it is: the entry is not what unzip would
// take it for, or not certainly, and so it is refused.
int nextFile(archive* a, archive_entry** e) {
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, e)) == ARCHIVE_OK) {
    if (!isDirectory(*e)) return ARCHIVE_OK;
  }
  return r;
}

// Why libarchive warned. It gives no code but ARCHIVE_ERRNO_FILE_FORMAT:
// its text tells a size that the headers disagree on from anything else.
Inconsistency warningOf(archive* a) {
  const char* text = archive_error_string(a);
  const std::string_view why = text != nullptr ? text : "";
  for (std::string_view size : {"Inconsistent uncompressed size", "Inconsistent compressed size",
                                "ZIP uncompressed data is wrong size",
                                "ZIP compressed data is wrong size"}) {
    if (why.starts_with(size)) return kSizesDisagree;
  }
  return kOtherWarning;
}

// What an entry that is not a regular file is; 0 for a regular file.
uint32_t kindOf(archive_entry* e) {
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return 0;
    case AE_IFLNK: return kSymlink;
    case AE_IFCHR: return kCharDevice;
    case AE_IFBLK: return kBlockDevice;
    case AE_IFSOCK: return kSocket;
    case AE_IFIFO: return kFifo;
    default: return kDirectoryMode;
  }
}

class ZipCodec final : public Codec {
 public:
  // Made before the sandbox closes: libarchive turns every entry's DOS time
  // into a time_t with mktime, which looks at /etc/localtime on each call
  // unless TZ is set, and converts names flagged UTF-8 to the locale's
  // character set, which in the C locale opens iconv's modules. With TZ
  // set and a UTF-8 locale for this thread, neither needs a file.
  ZipCodec() {
    (void)::setenv("TZ", "UTC", 1);
    ::tzset();
    if (locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}); utf8 != locale_t{}) {
      (void)::uselocale(utf8);
    }
  }

  [[nodiscard]] bool signature(std::span<const uint8_t> head) const override {
    if (head.size() < 4 || head[0] != 'P' || head[1] != 'K') return false;
    // A local header, an empty archive's end record, or the mark a split
    // archive of one part begins with.
    return (head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) ||
           (head[2] == 7 && head[3] == 8);
  }

  Stated statedSize(Input& in) override {
    Stated stated = probe(in);
    stated.refused = refusal_;
    return stated;
  }

  Step decode(Input& in, std::span<uint8_t> out) override {
    const la_ssize_t n = archive_read_data(reader_.get(), out.data(), out.size());
    if (n > 0) {
      if (in.inOrder()) {
        crc_ = crc32_z(crc_, out.data(), static_cast<size_t>(n));
        decoded_ += static_cast<uint64_t>(n);
      }
      return {.made = static_cast<size_t>(n)};
    }
    // A size the data does not keep comes as a warning at its end; so does
    // a bad CRC, which is corrupt data.
    if (n == ARCHIVE_WARN && warningOf(reader_.get()) == kSizesDisagree) {
      return Step::failedWith(kInconsistent, 0, kSizesDisagree);
    }
    if (n < 0) return Step::failedWith(failureOf(static_cast<int>(n), in));
    // From a pipe, further files show only now.
    if (in.inOrder()) {
      const int64_t compressed = archive_filter_bytes(reader_.get(), 0) - dataStart_;
      uint32_t files = 1;
      archive_entry* e = nullptr;
      int r = ARCHIVE_OK;
      while ((r = nextFile(reader_.get(), &e)) == ARCHIVE_OK) ++files;
      if (r == ARCHIVE_WARN) return Step::failedWith(kInconsistent, 0, warningOf(reader_.get()));
      if (r != ARCHIVE_EOF) return Step::failedWith(failureOf(r, in));
      if (files != 1) return Step::failedWith(kFileCount, 0, files);
      return checkStreamedDirectory(in, compressed);
    }
    return {.status = Step::Ended};
  }

 private:
  // The size, or a refusal (refuse) and nothing stated.
  Stated probe(Input& in) {
    int64_t size = -1;
    if (in.seekable()) {
      Input file = in.atOffsets();
      size = countFromDirectory(file);
      if (refusal_) return {};
    }
    feed_ = Feed{.in = &in, .recent = in.inOrder() ? &recent_ : nullptr, .end = end_};
    reader_ = openReader(feed_, !in.inOrder());
    if (!reader_) {
      refuse(kNotFormat);
      return {};
    }
    archive_entry* e = nullptr;
    if (const int r = nextFile(reader_.get(), &e); r != ARCHIVE_OK) {
      if (r == ARCHIVE_EOF) refuse(kFileCount, 0);
      else if (r == ARCHIVE_WARN) refuse(kInconsistent, warningOf(reader_.get()));
      else refuse(failureOf(r, in));
      return {};
    }
    if (archive_entry_is_encrypted(e) != 0) {
      refuse(kUnsupported);
      return {};
    }
    if (const uint32_t kind = kindOf(e); kind != 0) {
      refuse(kNotRegular, kind);
      return {};
    }
    if (in.inOrder() && size < 0 && archive_entry_size_is_set(e) != 0) size = archive_entry_size(e);
    dataStart_ = archive_filter_bytes(reader_.get(), 0);
    return {.bytes = size};
  }

  // From a pipe, once the local headers have ended: the central directory
  // that follows, which libarchive's streaming reader stops at unread. It
  // alone says what the entry is; it must list this one file, a regular one,
  // with the sizes and checksum of the data that went by, as the archive's
  // end record counts it. Read one record at a time: however many there
  // are, at most one record and one piece of input are held.
  Step checkStreamedDirectory(Input& in, int64_t compressed) {
    const auto inconsistent = [](Inconsistency why) { return Step::failedWith(kInconsistent, 0, why); };
    // Where libarchive stopped: the bytes from there were handed to it and
    // are still among the recent ones, the directory's first signature in
    // them, past a data descriptor it has not taken.
    const int64_t stopped = archive_filter_bytes(reader_.get(), 0);
    const int64_t recentStart = in.consumed() - static_cast<int64_t>(recent_.size());
    if (stopped < recentStart || stopped > in.consumed()) return inconsistent(kOtherWarning);
    std::vector<uint8_t> buf(recent_.begin() + (stopped - recentStart), recent_.end());
    recent_ = {};
    size_t at = 0;
    while (at + 4 <= buf.size() && le32(buf, at) != kCentralSignature &&
           le32(buf, at) != kEndSignature && le32(buf, at) != kZip64EndSignature) {
      ++at;
    }
    // Until `n` bytes from `at` are in `buf`; false if the data ends first.
    const auto need = [&](size_t n) {
      while (buf.size() - at < n) {
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(at));
        at = 0;
        const auto piece = in.pending();
        if (piece.empty()) return false;
        buf.insert(buf.end(), piece.begin(), piece.end());
        in.take(piece.size());
      }
      return true;
    };
    uint64_t records = 0;
    uint64_t files = 0;
    std::optional<CentralEntry> file;
    for (;;) {
      if (!need(4)) return Step::failedWith(kTruncated);
      if (le32(buf, at) != kCentralSignature) break;
      if (!need(kCentralFixed)) return Step::failedWith(kTruncated);
      const auto length = centralLength(std::span(buf).subspan(at));
      if (!length) return inconsistent(kOtherWarning);
      if (!need(*length)) return Step::failedWith(kTruncated);
      const auto entry = parseCentral(std::span(buf).subspan(at, *length));
      if (!entry) return inconsistent(kOtherWarning);
      ++records;
      if (!isDirectoryEntry(*entry) && ++files == 1) file = entry;
      at += *length;
    }
    // The end record: the ZIP64 one where the count outgrew 16 bits.
    uint64_t counted = 0;
    if (le32(buf, at) == kZip64EndSignature) {
      if (!need(40)) return Step::failedWith(kTruncated);
      counted = le64(buf, at + 32);
    } else if (le32(buf, at) == kEndSignature) {
      if (!need(12)) return Step::failedWith(kTruncated);
      counted = le16(buf, at + 10);
    } else {
      return inconsistent(kOtherWarning);
    }
    if (counted != records) return inconsistent(kOtherWarning);
    if (files != 1) {
      return Step::failedWith(kFileCount, 0, static_cast<uint32_t>(std::min<uint64_t>(files, UINT32_MAX)));
    }
    if (!file) return inconsistent(kOtherWarning);  // one file was counted, so there is one
    if (const uint32_t kind = kindByAttributes(*file); kind != 0) {
      return Step::failedWith(kNotRegular, 0, kind);
    }
    if (file->uncompressed != decoded_ || compressed < 0 ||
        file->compressed != static_cast<uint64_t>(compressed)) {
      return inconsistent(kSizesDisagree);
    }
    // libarchive held the data to the local header's or descriptor's CRC.
    if (file->crc != crc_) return inconsistent(kOtherWarning);
    return {.status = Step::Ended};
  }

  // The files the central directory lists, and the size of the first one;
  // -1 with a refusal when they are not exactly one regular file, or when
  // any header gives libarchive pause. Only headers are read.
  int64_t countFromDirectory(Input& in) {
    Feed feed{.in = &in};
    Reader count = openReader(feed, true);
    archive_entry* e = nullptr;
    // libarchive looks for the end record only some 16 KiB back from the
    // end; unzip, and the directory's reader here, as far back as a comment
    // can reach. Found there, the archive is read as if it ended with its
    // end record: the comment is all that is left out.
    if (!count) {
      if (const auto place = locateDirectory(readerOf(in), in.size())) {
        end_ = place->end;
        feed.end = end_;
        count = openReader(feed, true);
      }
    }
    if (!count) {
      // No end record: an empty archive, one cut short, or no zip at all,
      // which only the local headers tell apart.
      Reader probe = openReader(feed, false);
      if (!probe) refuse(kNotFormat);
      else if (nextFile(probe.get(), &e) == ARCHIVE_EOF) refuse(kFileCount, 0);
      else refuse(kTruncated);
      return -1;
    }
    uint32_t files = 0;
    int64_t size = -1;
    uint32_t kind = 0;
    int r = ARCHIVE_OK;
    while ((r = nextFile(count.get(), &e)) == ARCHIVE_OK) {
      if (++files == 1) {
        size = archive_entry_size(e);
        kind = kindOf(e);
      }
    }
    const bool failed = r != ARCHIVE_OK && r != ARCHIVE_EOF && r != ARCHIVE_WARN;
    const uint32_t failedOn = failed && files == 0 ? kindOfFirstFile(in) : 0;
    if (r == ARCHIVE_WARN) refuse(kInconsistent, warningOf(count.get()));
    else if (failedOn != 0) refuse(kNotRegular, failedOn);
    else if (r != ARCHIVE_EOF) refuse(failureOf(r, in));
    else if (files != 1) refuse(kFileCount, files);
    else if (kind != 0) refuse(kNotRegular, kind);
    else checkDescriptor(in);
    return size;
  }

  // libarchive's reader of the central directory passes a data descriptor
  // by, where a streaming unzip takes its sizes; held to the directory, the
  // two cannot differ. unzip itself ignores it: an archive it would extract
  // is refused here, rather than burned with one reader's length.
  void checkDescriptor(Input& in) {
    const ReadAt readAt = readerOf(in);
    const auto place = locateDirectory(readAt, in.size());
    const auto file = place ? firstFile(readAt, *place) : std::nullopt;
    if (!file) {
      refuse(kInconsistent, kOtherWarning);
      return;
    }
    if ((file->flags & 8) == 0) return;
    const int64_t local = static_cast<int64_t>(std::min<uint64_t>(file->localOffset, INT64_MAX / 2));
    const auto data = dataStart(readAt, place->shift + local);
    if (!data || *data > in.size() || file->compressed > static_cast<uint64_t>(in.size() - *data)) {
      refuse(kInconsistent, kSizesDisagree);
      return;
    }
    // As much of the longest form as there is before the file's end.
    const int64_t at = *data + static_cast<int64_t>(file->compressed);
    std::array<uint8_t, 24> descriptor{};
    const auto have = static_cast<size_t>(std::min<int64_t>(24, in.size() - at));
    if (!in.readAt(at, std::span(descriptor).first(have))) {
      refuse(kTruncated);
      return;
    }
    switch (helper::checkDescriptor(std::span(descriptor).first(have), *file)) {
      case Descriptor::Agrees: return;
      case Descriptor::SizesDisagree: refuse(kInconsistent, kSizesDisagree); return;
      case Descriptor::ChecksumDisagrees: refuse(kInconsistent, kOtherWarning); return;
    }
  }

  static ReadAt readerOf(Input& in) {
    return [&in](int64_t offset, std::span<uint8_t> into) { return offset >= 0 && in.readAt(offset, into); };
  }

  // A link's target is its data, which libarchive reads with the header,
  // and may fail to (past a length, or deflated): the entry is a link all
  // the same, as its attributes in the directory say, read by hand. 0 for
  // a regular file, or none found.
  static uint32_t kindOfFirstFile(Input& in) {
    const ReadAt readAt = readerOf(in);
    const auto place = locateDirectory(readAt, in.size());
    const auto file = place ? firstFile(readAt, *place) : std::nullopt;
    return file ? kindByAttributes(*file) : 0;
  }

  // libarchive's codes say little (one errno stands for truncated and for
  // unsupported alike); what the input did says more.
  static Failure failureOf(int r, const Input& in) {
    if (in.atEnd() && in.available().empty()) return kTruncated;
    if (r == ARCHIVE_FAILED) return kUnsupported;  // a method it lacks, a password wanted
    return kCorrupt;                               // a bad CRC comes as a warning
  }

  void refuse(Failure why, uint32_t detail = 0) {
    refusal_ = Step::failedWith(why, 0, detail);
  }

  Feed feed_{};
  std::vector<uint8_t> recent_;  // from a pipe: the last bytes libarchive was handed
  Reader reader_;
  std::optional<Step> refusal_;
  int64_t end_ = -1;  // where the directory's readers are to think the file ends (Feed::end)
  // From a pipe, the entry's data as it went by, for the central directory.
  int64_t dataStart_ = 0;  // where its data begins
  uint32_t crc_ = 0;
  uint64_t decoded_ = 0;
};

}  // namespace

std::unique_ptr<Codec> makeZipCodec(uint32_t /*threads*/) { return std::make_unique<ZipCodec>(); }

}  // namespace helper
