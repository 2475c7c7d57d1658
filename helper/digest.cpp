/*
 * Computes SHA-1 and SHA-256 digests through libcrypto, on the caller's thread or on one worker,
 * and turns digests into hex, back again and into a verdict on an image. Sha256 passes its bytes
 * on to a Hash, which owns the libcrypto context. Hasher runs jobs in the order they were added:
 * add() queues them under the mutex, run() takes them off, and wait() must return before a hash
 * fed this way is finished.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <utility>

#include "cancel.h"

namespace helper {

namespace {

// libcrypto reports failure by return value only where memory runs out (the
// algorithm itself cannot fail): that is told as every other allocation
// failure is, through the new handler.
void orOutOfMemory(bool ok) {
  if (!ok) {
    // A handler that returns, or none at all, leads to terminate(), so callers go on without
    // checking for failure.
    if (auto handler = std::get_new_handler()) handler();
    std::terminate();
  }
}

}  // namespace

Digest Sha256::finish() {
  const std::string bytes = hash_.finish();
  Digest out{};
  std::ranges::copy(bytes, reinterpret_cast<char*>(out.data()));
  return out;
}

size_t hashSize(HashType type) { return type == HashType::Sha1 ? 20 : 32; }

Hash::Hash(HashType type) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = type == HashType::Sha1 ? EVP_sha1() : EVP_sha256();
  orOutOfMemory(ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1);
}

Hash::Hash(Hash&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Hash& Hash::operator=(Hash&& other) noexcept {
  // Without this test, assigning a hash to itself would free the context it goes on using.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Hash::~Hash() { EVP_MD_CTX_free(ctx_); }

void Hash::update(std::span<const char> bytes) {
  orOutOfMemory(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1);
}

std::string Hash::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  orOutOfMemory(EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1);
  return {reinterpret_cast<const char*>(out.data()), len};
}

std::string hex(const Digest& digest) {
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex(std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    // A char may be signed: 0xaf has to become 175, so that the shift gives 10 (a) and the mask 15
    // (f), not a negative index.
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

bool Hasher::start() {
  thread_ = startWorker([this] { run(); });
  alone_ = !thread_.joinable();
  return !alone_;
}

Hasher::~Hasher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void Hasher::add(Sha256& into, std::span<const char> bytes) {
  add([&into, bytes] { into.update(bytes); });
}

void Hasher::add(std::function<void()> job) {
  // alone_ remembers a failed start, so later jobs run here at once instead of trying for a thread
  // each time.
  if (alone_ || (!thread_.joinable() && !start())) {
    job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++pending_;
  }
  queued_.notify_one();
}

void Hasher::wait() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  // run() takes a job off the queue before running it, so an empty queue would not prove the last
  // hash done; pending_ does.
  drained_.wait(lock, [this] { return pending_ == 0; });
}

void Hasher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    const std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    if (--pending_ == 0) drained_.notify_all();
  }
}

Outcome checkDigest(const ImageDigests& digests, const Digest& expected, const std::string& path) {
  // Where there is no file digest, the second comparison is false.
  if (digests.data == expected || digests.file == expected) return {};
  std::string is;
  if (!digests.decoded) {
    is = "SHA-256 is " + hex(digests.data);
  } else if (digests.file) {
    is = "SHA-256 is " + hex(*digests.file) + ", decoded " + hex(digests.data);
  } else {
    is = "decoded SHA-256 is " + hex(digests.data);
  }
  return fail("wrong image: " + printable(path) + ": " + is + ", not " + hex(expected));
}

std::optional<Digest> parseDigest(std::string_view text) {
  auto bytes = parseHex(text);
  Digest out{};
  // 64 digits make 32 bytes; the size is tested before the copy, which would run past out on a
  // longer text.
  if (!bytes || bytes->size() != out.size()) return std::nullopt;
  std::ranges::copy(*bytes, reinterpret_cast<char*>(out.data()));
  return out;
}

}  // namespace helper
