#include "decompress.h"

#include <lzma.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "child.h"

namespace helper {

namespace {

std::unique_ptr<Codec> codecFor(const DecompressJob& job, uint64_t memory) {
  switch (job.format) {
    case Compression::Xz: return makeXzCodec(job.threads, memory);
    case Compression::Zstd: return makeZstdCodec();
    case Compression::Gzip: return makeGzipCodec();
    case Compression::Bzip2: return makeBzip2Codec();
    case Compression::Zip: return makeZipCodec();
  }
  return nullptr;
}

}  // namespace

void runDecompressor(const DecompressJob& job) {
  ChunkSender out(*job.ring, job.pipe);
  // A cancel is for the parent to act on: it kills us when it stops. A ^C
  // from a terminal reaches the whole process group, and would otherwise
  // end us first and show as a failed read instead of a cancel. A reader
  // gone and a size limit stay failed writes, as in the parent.
  resetSignals({SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGPIPE, SIGXFSZ});
  // What xz's threads may take, read before the filter forbids it (sysinfo,
  // getrlimit): a quarter of the machine, and a third of the address space
  // the process may have (ulimit -v), which the threads' stacks and the C
  // library's arenas take from too. Past it, fewer threads decode.
  uint64_t memory = lzma_physmem() / 4;
  if (rlimit as{}; ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    memory = std::min<uint64_t>(memory, as.rlim_cur / 3);
  }
  // Made before the filter too: a codec may set up what it needs (zip's
  // reader its formats) where it is still free to.
  const std::unique_ptr<Codec> codec = codecFor(job, memory);
  if (!enterSandbox(job.image, job.pipe, job.as, job.parent)) out.fail(kNoSandbox);

  Input in(job.image, job.bytes, [&out](int err) { out.fail(kReadError, err); });
  // The name promised this format: content that is not is refused before
  // anything is written, an empty file included.
  in.fillTo(kHeadBytes);
  if (!codec->signature(in.available())) out.fail(kNotFormat);
  const Stated stated = codec->statedSize(in);
  if (const auto refused = codec->refusal()) out.fail(refused->failure, refused->detail);
  out.sendSize(stated.bytes, stated.atLeast && stated.bytes >= 0);

  // The one loop every format goes through: input whenever the codec has
  // taken all of it, output straight into the ring, sent on as slots fill.
  // What was consumed is told as it stood at its furthest: an archive's
  // reader looks at its directory at the end before it goes back to the data.
  int64_t consumed = 0;
  for (;;) {
    if (in.available().empty() && !codec->pullsInput()) (void)in.refill();
    const Step step = codec->decode(in, out.space());
    consumed = std::max(consumed, in.consumed());
    out.produced(step.made, consumed);
    if (step.status == Step::Ended) out.finish(consumed);
    // What was decoded before a failure is still sent: the parent writes
    // all of it but the chunk the failure showed in.
    if (step.status == Step::Failed) out.fail(step.failure, step.detail);
  }
}

}  // namespace helper
