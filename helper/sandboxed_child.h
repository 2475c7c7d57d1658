// A child of ours that works on data nobody vouches for (a compressed image,
// a block map) with none of root's rights, and the one way such a child talks
// to us. Every kind of child starts, gives up its rights, is confined, sends
// its frames and ends the same way; only its filter and its work differ.
//
// In the child, in this order: the signals back to their defaults (a cancel
// is ours to act on: we kill the child when we stop), every descriptor closed
// but its input and its pipe, root's ids and capabilities gone for good, the
// parent-death signal asked for again after that change of ids, no new
// privileges; then the children's own executable (ChildProgram), run through
// the descriptor we opened when we started, so that none of the decoders'
// code or libraries is ever in root's memory and nothing of root's is in the
// child's. There: the work's own set-up (still free of the filter, no longer
// root), then the kind's seccomp filter, then the work itself, which ends the
// process. Tests run a work in the forked child itself (start, with a
// ChildWork), with the same steps but the exec.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"
#include "child.h"
#include "error.h"
#include "sys.h"

namespace helper {

// ---- The kinds ----

// Each kind has its name in messages, the word that names it to the
// children's executable, and its filter, one row of a table
// (sandboxed_child.cpp). A new kind of child is one more row.
enum class ChildKind : uint8_t {
  // Decodes an image: reads its input (in order or at offsets), writes its
  // pipe, manages memory (never executable), runs the codecs' threads.
  Decoder,
  // Parses a block map already in its memory: writes its pipe and takes
  // memory as malloc does; no input, no threads.
  MapParser,
  // Encodes a backup's image: reads the raw bytes we hand it in order,
  // writes its file (its "input" is its output), manages memory as the
  // decoder does, runs the encoders' threads.
  Encoder,
  // Reads a drive's partition table: reads its input (the drive, at
  // offsets), writes its pipe, takes memory as malloc does; no threads.
  PartitionReader,
};

// The kind the children's executable is told to be by `word` ("decode",
// "map", "encode", "partitions"), and the word for a kind.
std::optional<ChildKind> childKindNamed(std::string_view word);
std::string_view childKindWord(ChildKind kind);

// What a kind's filter lets it do besides writing its pipe and taking
// memory: read its input (else it holds none), run threads.
struct ChildRights {
  bool reads;
  bool threads;
  bool writesInput;  // its input is the file it writes, in order
};
ChildRights childRights(ChildKind kind);

// Whose ids such a child gets: never root's. Under pkexec the caller's, whose
// data it is; root otherwise lends the work to the unprivileged user
// "nobody"; anyone else keeps their own.
Caller unprivilegedIdentity(const OnBehalf& caller);

// ---- The frames ----

// One frame: this head, then `length` bytes of payload. Both ends are this
// machine: the fields are in its own byte order, and a field its type does
// not use is 0. What each type means is the kind's own (channel.h, the block
// map's records); the framing and its bound are the same for every kind.
struct FrameHead {
  uint32_t type;
  uint32_t length;  // the payload's bytes, at most kMostPayload
  int64_t a;
  int64_t b;
  int64_t c;
};
static_assert(sizeof(FrameHead) == 32);

// A whole frame fits one write to a pipe, which is then never split
// (PIPE_BUF): a part of a frame is never a child that died while sending.
inline constexpr size_t kMostPayload = PIPE_BUF - sizeof(FrameHead);

// A frame as it was read: the payload points into what was read.
struct Frame {
  FrameHead head{};
  std::string_view payload;
};

// The bytes of one frame; `payload` past kMostPayload is a fault of ours.
std::string encodeFrame(uint32_t type, int64_t a = 0, int64_t b = 0, int64_t c = 0,
                        std::string_view payload = {});

// In a child: writes `frames` (encodeFrame's, one or many) whole on `out`,
// or ends the process: a failed write means we have gone. The one loop a
// child writes with.
void sendFrames(int out, std::string_view frames);

// In a child: one frame, sent as sendFrames sends.
void sendFrame(int out, uint32_t type, int64_t a = 0, int64_t b = 0, int64_t c = 0,
               std::string_view payload = {});

// Ours: the frame at the front of `bytes`, taken off them. Nothing when it is
// cut short or its payload passes the bound; `bytes` are then as they were.
std::optional<Frame> takeFrame(std::string_view& bytes);

// Ours: reads a child's frames from its pipe one at a time, the head first,
// the payload only within the bound.
class FrameReader {
 public:
  explicit FrameReader(File pipe) : pipe_(std::move(pipe)) {}

  enum class Got : uint8_t {
    Frame,   // frame() holds it until the next call
    Closed,  // the pipe ended where a frame would start
    Torn,    // it ended inside a frame, or the head's length passes the bound
  };
  // A failed read (a cancel breaks one off) is the pipe's error.
  Result<Got> next();
  [[nodiscard]] const Frame& frame() const { return frame_; }
  [[nodiscard]] const File& pipe() const { return pipe_; }

 private:
  File pipe_;
  Frame frame_;
  char payload_[kMostPayload] = {};
};

// ---- The child ----

// What a child does, in two steps around its filter. Both run in the child.
class ChildWork {
 public:
  // Without root's rights, before the filter: whatever the filter would
  // forbid (a codec's set-up: its formats, the memory it may take). Nothing
  // of the untrusted data may be read here.
  virtual void prepare() {}
  // Under the filter: the work, its frames sent on `out`. Ends the process
  // itself (endChild), never returns.
  [[noreturn]] virtual void run(int out) = 0;

 protected:
  ~ChildWork() = default;
};

// How a sandboxed child ends, as its exit status tells it.
enum ChildStatus : uint8_t {
  kChildDone = 0,         // sent all it had, the last frame its end
  kChildFailed = 1,       // sent its failure, or could not send: we had gone
  kChildNoSandbox = 125,  // could not give up its rights or load its filter: did nothing
  kChildNotRun = 126,     // the children's executable could not be run, or not as we run it
};
[[noreturn]] void endChild(ChildStatus status);

// In a child, its rights given up: the work's set-up, the kind's filter
// over `in` (-1: none), `out` and `stream` (-1: none), then the work, which
// ends the process. The decoders' side (sandbox_filter.cpp, libseccomp):
// the children's executable and the tests' children run it.
[[noreturn]] void runConfined(ChildKind kind, ChildWork& work, int in, int out, int stream);

// The children's executable, opened once when we start, so that a file
// replaced on disk meanwhile changes nothing: every child runs what was
// there then. Its path is fixed when the build is configured.
class ChildProgram {
 public:
  ChildProgram() = default;
  // "cannot run the decoder <path>: <reason>": missing, not a regular file,
  // or not executable by everyone (the children run as the caller or as
  // nobody).
  static Result<ChildProgram> open(const std::string& path);

  // The one the process opened at its start (use), for every child it
  // starts; an unopened one (no descriptor) until then.
  static const ChildProgram& ours();
  static void use(ChildProgram program);

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Fd fd_;
  std::string path_;
};

class SandboxedChild {
 public:
  SandboxedChild() = default;

  // Starts a child of `kind` running `work` as `as` (unprivilegedIdentity),
  // holding `input` (the one descriptor it may read, or for an encoder the
  // file it writes; -1 for none; closed in a kind that reads nothing) and
  // the write end of a new pipe. Its frames
  // come on output(), named `name` in errors (the file it works on). A
  // kind that reads may also hold `stream`, a pipe it reads in order (the
  // bytes we hand it). "pipe: <reason>", "fork: <reason>".
  static Result<SandboxedChild> start(ChildKind kind, const Caller& as, int input,
                                      ChildWork& work, std::string name, int stream = -1);

  // Starts a child of `kind` as `as` that runs `program` with `args` after
  // its kind's word and the number of its pipe's write end, holding the
  // descriptors `keep` (which `args` name by number) and that pipe, no
  // others. The rest as start.
  static Result<SandboxedChild> execute(ChildKind kind, const Caller& as,
                                        std::initializer_list<int> keep,
                                        const std::vector<std::string>& args, std::string name,
                                        const ChildProgram& program = ChildProgram::ours());

  // The read end of its pipe, for whoever reads its frames: moved out.
  File& output() { return output_; }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  [[nodiscard]] ChildKind kind() const { return kind_; }

  // Waits for it to end: success for kChildDone, else the error worded with
  // its name: "decompressor exited with status 1", "block map parser killed
  // by signal 31", "decompressor could not give up its rights".
  Outcome reap();
  // A child still running is killed (SIGKILL) and reaped; also when dropped.
  void killAndReap() { process_.killAndReap(); }

 private:
  // The child's steps up to its rights given up, then `then(out)` with its
  // pipe's write end, which must end the process.
  static Result<SandboxedChild> launch(ChildKind kind, const Caller& as,
                                       std::span<const int> keep, std::string name,
                                       const std::function<void(int out)>& then);

  SandboxedChild(ChildKind kind, ChildProcess process, File output)
      : kind_(kind), process_(std::move(process)), output_(std::move(output)) {}

  ChildKind kind_ = ChildKind::Decoder;
  ChildProcess process_;
  File output_ = File::adopt(Fd(), "");
};

}  // namespace helper
