#include "decompress.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "child.h"

namespace helper {

namespace {

std::unique_ptr<Codec> codecFor(const DecompressJob& job) {
  switch (job.format) {
    case Compression::Xz: return makeXzCodec(job.threads);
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
  // Made before the filter: a codec may set up what it needs (zip's reader
  // its formats, xz what memory its threads may take) where it is still
  // free to.
  const std::unique_ptr<Codec> codec = codecFor(job);
  if (!enterSandbox(job.image, job.pipe, job.as, job.parent, job.stream)) out.fail(kNoSandbox);

  Input in(job.image, job.bytes, [&out](int err) { out.fail(kReadError, err); }, job.stream);
  // The name promised this format: content that is not is refused before
  // anything is written, an empty file included.
  in.fillTo(kHeadBytes);
  if (!codec->signature(in.available())) out.fail(kNotFormat);
  const Stated stated = codec->statedSize(in);
  if (stated.refused) out.fail(stated.refused->failure, stated.refused->detail);
  out.sendSize(stated.bytes, stated.atLeast && stated.bytes >= 0);

  // The one loop every format goes through: input as the codec takes it
  // (Input::pending), output straight into the ring, sent on as slots fill.
  // What was consumed is told as it stood at its furthest: an archive's
  // reader looks at its directory at the end before it goes back to the data.
  int64_t consumed = 0;
  for (;;) {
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
