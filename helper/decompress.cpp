#include "decompress.h"

#include <algorithm>
#include <memory>

namespace helper {

void Decompressor::prepare() { codec_ = makeCodec(job_.format, job_.threads); }

void Decompressor::run(int pipe) {
  const DecompressJob& job = job_;
  Codec* codec = codec_.get();
  ChunkSender out(*job.ring, pipe);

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
