// SHA-256, the digest publishers list beside their images: computed by
// libcrypto (which uses the CPU's SHA instructions where there are any),
// written and read as 64 hex digits.
#pragma once

#include <openssl/types.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "hex.h"

namespace helper {

using Digest = std::array<unsigned char, 32>;

// The digests a block map may give its ranges and itself in.
enum class HashType : unsigned char { Sha1, Sha256 };

// Its length in bytes: 20 or 32.
size_t hashSize(HashType type);

// A running SHA-1 or SHA-256, for a block map's checksums.
class Hash {
 public:
  explicit Hash(HashType type);
  Hash(Hash&& other) noexcept;
  Hash& operator=(Hash&& other) noexcept;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  ~Hash();

  void update(std::span<const char> bytes);
  // The digest of everything given so far, hashSize() bytes; the hash
  // cannot be fed after.
  std::string finish();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// A running SHA-256. Made only where a digest is asked for: an unchecked
// command never pays for one.
class Sha256 {
 public:
  void update(std::span<const char> bytes) { hash_.update(bytes); }
  // The digest of everything given so far; the hash cannot be fed after.
  Digest finish();

 private:
  Hash hash_{HashType::Sha256};
};

// Hashing beside the copy: the SHA-256 of each chunk is computed on a thread
// of its own while the chunk is written or compared, so that a checked burn
// takes about as long as the slower of the two, not their sum. The thread
// blocks every signal: a cancel, and the output watch's ticks, must reach
// the thread that waits on the device and break off its call. The thread
// starts with the first work: a command with nothing to hash never pays for
// one. Where no thread can be had, chunks are hashed as they are added.
class Hasher {
 public:
  Hasher() = default;
  // Hashes what is still queued, then ends the thread.
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Queues `bytes` for `into`, in order; they must stay as they are, and
  // `into` must not be used, until wait() has returned.
  void add(Sha256& into, std::span<const char> bytes);
  // Queues any hashing work, run in order with the rest; what it reads and
  // writes is the thread's until wait() has returned.
  void add(std::function<void()> job);
  // Returns once everything queued has been hashed.
  void wait();

 private:
  // Starts the thread; false where none could be had.
  bool start();
  void run();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> jobs_;
  size_t pending_ = 0;  // queued or being hashed
  bool stopping_ = false;
  bool alone_ = false;  // no thread could be had: add() hashes at once
  std::thread thread_;
};

// What a checked command learns of an image once it has read it all.
struct ImageDigests {
  Digest data{};                // of the data handed out: what was written or compared
  bool decoded = false;         // the data is a compressed image's, decoded
  std::optional<Digest> file;   // of a compressed image's file as it is on disk,
                                // where it could be read (not from a pipe)
};

// Whether the published digest `expected` is the image's, as its file or as
// its decoded data. A mismatch reads "wrong image: <path>: SHA-256 is <data>,
// not <expected>"; for a compressed image "... SHA-256 is <file>, decoded
// <data>, not ...", or from a pipe "... decoded SHA-256 is <data>, not ...".
Outcome checkDigest(const ImageDigests& digests, const Digest& expected, const std::string& path);

// 64 lowercase hex digits.
std::string hex(const Digest& digest);
// Two lowercase hex digits a byte.
std::string hex(std::string_view bytes);

// The digest 64 hex digits stand for, in either letter case; nothing for
// any other text.
std::optional<Digest> parseDigest(std::string_view text);

}  // namespace helper
