// The children's executable: what every sandboxed child of the helper runs,
// the decoders, the encoders, the block map's parser and the partition
// table's reader, so that their code and libraries
// are never in root's process. The helper starts it already without root's
// rights (sandboxed_child.h); here it sets up its work, puts itself under
// its kind's filter and only then reads a byte of what it works on.
#include <sys/prctl.h>

#include <span>

#include "block_map_parser.h"
#include "channel.h"
#include "compress.h"
#include "child_args.h"
#include "decompress.h"
#include "partition_reader.h"
#include "sandboxed_child.h"

int main(int argc, char** argv) {
  using namespace helper;
  // Nobody else of our user may look into or steer a process that holds
  // the ring root writes devices from; the exec made it dumpable again.
  if (::prctl(PR_SET_DUMPABLE, 0) < 0) endChild(kChildNoSandbox);
  const std::span<char* const> args(argv, argc > 0 ? static_cast<size_t>(argc) : 0);
  if (args.size() < 3) endChild(kChildNotRun);
  const auto kind = childKindNamed(args[1]);
  const auto out = numberArg(args[2]);
  if (!kind || !out || *out < 0 || *out > INT32_MAX) endChild(kChildNotRun);
  const int pipe = static_cast<int>(*out);
  const auto rest = args.subspan(3);
  switch (*kind) {
    case ChildKind::Decoder: {
      const auto job = decodeArgsFrom(rest);
      if (!job) endChild(kChildNotRun);
      auto ring = Ring::attach(job->ring);
      if (!ring) endChild(kChildNotRun);
      Decompressor work({.format = job->format,
                         .image = job->image,
                         .bytes = job->bytes,
                         .stream = job->stream,
                         .ring = &*ring,
                         .threads = job->threads});
      runConfined(ChildKind::Decoder, work, job->image, pipe, job->stream);
    }
    case ChildKind::Encoder: {
      const auto job = encodeArgsFrom(rest);
      if (!job) endChild(kChildNotRun);
      Compressor work(
          {.format = job->format, .output = job->output, .stream = job->stream, .threads = job->threads});
      runConfined(ChildKind::Encoder, work, job->output, pipe, job->stream);
    }
    case ChildKind::MapParser: {
      const auto xml = mapArgsFrom(rest);
      const auto bytes = xml ? mapSealed(*xml) : std::nullopt;
      if (!bytes) endChild(kChildNotRun);
      MapParser work(*bytes);
      runConfined(ChildKind::MapParser, work, -1, pipe, -1);
    }
    case ChildKind::PartitionReader: {
      const auto device = deviceArgsFrom(rest);
      if (!device) endChild(kChildNotRun);
      PartitionReader work(*device);
      runConfined(ChildKind::PartitionReader, work, *device, pipe, -1);
    }
  }
  endChild(kChildNotRun);
}
