#include "capacity_check.h"

#include <fcntl.h>
#include <sys/random.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "cancel.h"
#include "chunk.h"
#include "device_writer.h"
#include "formatter.h"
#include "progress.h"

namespace helper {

namespace {

constexpr auto kUnit = static_cast<int64_t>(kChunkSize);
constexpr std::array<char, 8> kMagic{'Q', 'H', 'C', 'H', 'E', 'C', 'K', '1'};
constexpr size_t kHeader = 8 + 16 + 8 + 8;
constexpr size_t kSum = 8;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Bytes from the kernel's generator: the salt must differ from every run
// before, so that no block left by one can pass in the next.
Outcome randomBytes(void* into, size_t len) {
  auto* p = static_cast<char*>(into);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) {
        if (auto go = checkCancel(); !go) return go;
        continue;
      }
      return fail("getrandom: " + describeErrno(errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// One run of the check: its salt, its random choices, the device opened for
// writing (with write-behind) and for reading from the medium.
class Run {
 public:
  Run(const Target& target, const CheckSizes& sizes, Progress& progress, DeviceWriter writer,
      File reader, bool direct, size_t align, std::array<uint64_t, 2> salt, uint64_t seed,
      int progressFd)
      : sizes_(sizes), progress_(&progress), writer_(std::move(writer)),
        reader_(std::move(reader)), direct_(direct), align_(align), salt_(salt), random_(seed),
        progressFd_(progressFd), capacity_(target.capacity()),
        chunks_((capacity_ + kUnit - 1) / kUnit),
        baseChunks_(std::min(chunks_, std::max<int64_t>(1, sizes.base / kUnit))),
        ours_(allocateChunk(align)), theirs_(allocateChunk(align)) {}

  // The first pass's probes above the base: every power of two, the last
  // chunk, and a random chunk in each stripe.
  std::vector<int64_t> probes() {
    std::set<int64_t> at;
    for (int64_t p = 1; p < chunks_; p *= 2) at.insert(p);
    at.insert(chunks_ - 1);
    const int64_t stripe = std::max<int64_t>(1, sizes_.stripe / kUnit);
    for (int64_t s = 0; s < chunks_; s += stripe) {
      std::uniform_int_distribution<int64_t> in(s, std::min(chunks_, s + stripe) - 1);
      at.insert(in(random_));
    }
    std::vector<int64_t> out;
    for (int64_t c : at) {
      if (c >= baseChunks_) out.push_back(c);
    }
    return out;
  }

  // The first pass's work, written and read: what the progress lines
  // measure.
  int64_t measureFirstPass(size_t probes) {
    progressTotal_ = 2 * (static_cast<int64_t>(probes) + baseChunks_) * kUnit;
    return progressTotal_;
  }

  // The chunks the last pass read back, in order.
  [[nodiscard]] const std::vector<int64_t>& read() const { return read_; }

  // One pass: `probes` written in a random order, then the base, then every
  // chunk of both read back from the medium in a random order. The chunks
  // that did not come back as written, in order.
  Result<std::vector<int64_t>> pass(std::vector<int64_t> probes) {
    ++round_;
    std::ranges::shuffle(probes, random_);
    for (int64_t c : probes) {
      if (auto w = write(c); !w) return std::unexpected(w.error());
    }
    for (int64_t c = 0; c < baseChunks_; ++c) {
      if (auto w = write(c); !w) return std::unexpected(w.error());
    }
    if (auto f = writer_.flush(); !f) return std::unexpected(f.error());
    // Where the medium cannot be read directly, what the page cache kept of
    // our writes goes first.
    if (!direct_) reader_.dropCache(true);
    std::vector<int64_t> all = std::move(probes);
    for (int64_t c = 0; c < baseChunks_; ++c) all.push_back(c);
    std::ranges::shuffle(all, random_);
    std::vector<int64_t> bad;
    for (int64_t c : all) {
      auto lost = readBack(c);
      if (!lost) return std::unexpected(lost.error());
      if (*lost >= 0) bad.push_back(*lost);
    }
    std::ranges::sort(bad);
    bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
    std::ranges::sort(all);
    read_ = std::move(all);
    return bad;
  }

  // The narrowing: up to `candidates` chunks spread between the highest
  // chunk known good and the lowest known bad, each round, until they are
  // neighbours. The base is written again after the candidates each round,
  // so that a candidate past the real size that wraps lands under it, and
  // one that is dropped is out of the cache by the time it is read.
  Result<int64_t> narrow(int64_t good, int64_t bad) {
    while (bad - good > 1) {
      const int64_t gap = bad - good - 1;
      const auto n = std::min<int64_t>(gap, static_cast<int64_t>(sizes_.candidates));
      std::vector<int64_t> candidates;
      for (int64_t i = 1; i <= n; ++i) candidates.push_back(good + i * (gap + 1) / (n + 1));
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      std::vector<int64_t> above;
      for (int64_t c : candidates) {
        if (c >= baseChunks_) above.push_back(c);
      }
      auto failed = pass(above);
      if (!failed) return std::unexpected(failed.error());
      for (int64_t c : candidates) {
        if (std::ranges::binary_search(*failed, c)) {
          bad = c;
          break;
        }
        good = c;
      }
    }
    return bad;
  }

 private:
  [[nodiscard]] size_t lengthOf(int64_t chunk) const {
    return static_cast<size_t>(std::min(kUnit, capacity_ - chunk * kUnit));
  }

  void fillPattern(int64_t chunk) {
    const size_t len = lengthOf(chunk);
    const int64_t at = chunk * kUnit;
    for (size_t b = 0; b < len; b += kCheckBlock) {
      patternBlock({ours_.get() + b, std::min(kCheckBlock, len - b)}, salt_,
                   at + static_cast<int64_t>(b), round_);
    }
  }

  // The chunk's line is the first pass's measure; a narrowing round after
  // it stays below the end, which only the verdict reaches.
  int64_t nextMeasure() {
    done_ += kUnit;
    return std::min(done_, progressTotal_ - 1);
  }

  Outcome write(int64_t chunk) {
    if (auto go = keepGoing(progressFd_); !go) return go;
    fillPattern(chunk);
    const Piece whole{0, lengthOf(chunk)};
    Moved moved;
    moved.offset = chunk * kUnit;
    moved.data = {ours_.get(), whole.end};
    moved.pieces = {&whole, 1};
    moved.whole = true;
    moved.measure = nextMeasure();
    return writer_.take(moved);
  }

  // Which chunk the read-back of `chunk` shows to lie past the real size:
  // -1 for none, when it reads back as this pass wrote it. A block of this
  // pass tagged with a higher offset is another chunk that wrapped onto
  // this one, which is real: that other chunk is the one past the real
  // size, though it may read back right itself (it is where it was written
  // last). Anything else (zeros, another pass's block, another offset
  // below) is this chunk's loss.
  Result<int64_t> readBack(int64_t chunk) {
    if (auto go = keepGoing(progressFd_); !go) return std::unexpected(go.error());
    const size_t len = lengthOf(chunk);
    auto got = reader_.readFullAt({theirs_.get(), len}, chunk * kUnit, direct_ ? align_ : 0);
    if (!got) return std::unexpected(got.error().wrap("read failed"));
    fillPattern(chunk);
    int64_t lost = -1;
    if (*got != len) {
      lost = chunk;
    } else if (std::memcmp(ours_.get(), theirs_.get(), len) != 0) {
      lost = chunk;
      for (size_t b = 0; b + kCheckBlock <= len; b += kCheckBlock) {
        const char* block = theirs_.get() + b;
        if (std::memcmp(block, ours_.get() + b, kCheckBlock) == 0) continue;
        if (auto from = wrappedFrom(block); from && *from / kUnit > chunk) lost = *from / kUnit;
        break;
      }
    }
    if (auto p = progress_->report(nextMeasure()); !p) return std::unexpected(p.error());
    return lost;
  }

  // The offset a block of this pass was written for, if `block` is one.
  [[nodiscard]] std::optional<int64_t> wrappedFrom(const char* block) const {
    int64_t offset = 0;
    std::memcpy(&offset, block + 24, 8);
    if (offset < 0 || offset >= capacity_ || offset % static_cast<int64_t>(kCheckBlock) != 0) {
      return std::nullopt;
    }
    std::array<char, kCheckBlock> expected{};
    patternBlock(expected, salt_, offset, round_);
    if (std::memcmp(expected.data(), block, kCheckBlock) != 0) return std::nullopt;
    return offset;
  }


  CheckSizes sizes_;
  Progress* progress_;
  DeviceWriter writer_;
  File reader_;
  bool direct_;
  size_t align_;
  std::array<uint64_t, 2> salt_;
  std::mt19937_64 random_;
  int progressFd_;
  int64_t capacity_;
  int64_t chunks_;
  int64_t baseChunks_;
  ChunkBuffer ours_;
  ChunkBuffer theirs_;
  uint64_t round_ = 0;
  int64_t done_ = 0;
  int64_t progressTotal_ = 1;
  std::vector<int64_t> read_;
};

}  // namespace

void patternBlock(std::span<char> out, std::span<const uint64_t, 2> salt, int64_t offset,
                  uint64_t round) {
  std::array<char, kCheckBlock> block{};
  std::memcpy(block.data(), kMagic.data(), kMagic.size());
  std::memcpy(block.data() + 8, salt.data(), 16);
  std::memcpy(block.data() + 24, &offset, 8);
  std::memcpy(block.data() + 32, &round, 8);
  uint64_t state = XXH3_64bits(block.data(), kHeader);
  for (size_t i = kHeader; i + 8 <= kCheckBlock - kSum; i += 8) {
    const uint64_t v = splitmix(state);
    std::memcpy(block.data() + i, &v, 8);
  }
  const uint64_t sum = XXH3_64bits(block.data(), kCheckBlock - kSum);
  std::memcpy(block.data() + kCheckBlock - kSum, &sum, kSum);
  std::memcpy(out.data(), block.data(), std::min(out.size(), kCheckBlock));
}

std::string sizeForPeople(int64_t bytes) {
  // Tenths of a GiB, rounded to the nearest.
  const int64_t tenths = (bytes * 10 + (int64_t{1} << 29)) >> 30;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GiB (" +
         std::to_string(bytes >> 20) + " MiB)";
}

Outcome checkCapacity(const Target& target, const ToolRunner& run, Syscalls& sys, int progressFd,
                      const CheckSizes& sizes) {
  // Only a block device claims a capacity; a directory is no device, and
  // umount would take whatever is mounted there.
  if (!target.isBlockDevice() || target.capacity() <= 0) {
    return fail("invalid device path: " + printable(target.path()));
  }
  if (auto off = unmount(target, run); !off) return off;

  std::array<uint64_t, 2> salt{};
  uint64_t seed = 0;
  if (auto r = randomBytes(salt.data(), sizeof salt); !r) return r;
  if (auto r = randomBytes(&seed, sizeof seed); !r) return r;

  Progress progress(sys, progressFd, 0);
  auto writer = DeviceWriter::open(target, progress, false, 0);
  if (!writer) return std::unexpected(writer.error());
  auto reader = target.open(O_RDONLY);
  if (!reader) return std::unexpected(reader.error());
  // Read back through the page cache, a check would read our own writes
  // from memory: the medium is read, past the cache.
  const size_t align = std::max(pageSize(), reader->logicalBlockSize());
  const bool direct = reader->setDirect();

  // The writer reports through `progress`, whose total is known only once
  // the probes are chosen: it is set up again before the first line.
  Run check(target, sizes, progress, std::move(*writer), std::move(*reader), direct, align, salt,
            seed, progressFd);
  std::vector<int64_t> probes = check.probes();
  const int64_t total = check.measureFirstPass(probes.size());
  progress = Progress(sys, progressFd, total);

  auto bad = check.pass(std::move(probes));
  if (!bad) return std::unexpected(bad.error());
  if (bad->empty()) return progress.report(total);

  // A fake. The highest chunk that came back below the lowest that did not
  // is where the narrowing starts; -1: not even the first came back.
  const int64_t lowestBad = bad->front();
  const auto& read = check.read();
  const auto below = std::ranges::lower_bound(read, lowestBad);
  const int64_t highestGood = below == read.begin() ? -1 : *(below - 1);
  auto real = check.narrow(highestGood, lowestBad);
  if (!real) return std::unexpected(real.error());
  const int64_t holds = std::min(*real * kUnit, target.capacity());
  return fail("check failed: " + printable(target.path()) + " holds " + sizeForPeople(holds) +
              " of the " + sizeForPeople(target.capacity()) + " it claims");
}

}  // namespace helper
