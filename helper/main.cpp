// The process entry and command front end: the only code that prints an error
// or ends the process.
#include <unistd.h>

#include <array>
#include <map>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"
#include "cancel.h"
#include "commands.h"
#include "compression.h"
#include "error.h"
#include "options.h"
#include "sandboxed_child.h"
#include "sys.h"

namespace {

// Writes `text` and a line feed to standard error, every byte of it
// (mkfs.vfat's output may hold NUL bytes), and ends the process with status
// 1, running nothing else. No allocation: this works when memory has run out.
[[noreturn]] void fatal(std::string_view text, std::string_view more = {}) {
  helper::writeAllOf(STDERR_FILENO, {text, more, "\n"});
  ::_exit(1);
}

// The words of one command line after the command's name.
struct Words {
  std::vector<std::string> operands;
  helper::Options options;
};

// One command as the front end runs it. What it is called, how many words
// name what it works on (the options that may follow them are the options
// module's), its usage line, what it says when memory runs out, what runs
// it, and, where it may start a sandboxed child (its image a compressed
// file, or a block map), the prefix of its line when the
// children's executable, opened first, cannot be.
struct Command {
  std::string_view name;
  size_t operands;
  std::string_view usage;
  std::string_view outOfMemory;
  helper::Outcome (*run)(const Words& words, const helper::OnBehalf& caller);
  // The prefix of its line when the children's executable cannot be
  // opened; empty for a command that never starts a child.
  std::string_view startsChildren;
  // The operand whose name says whether a child is needed: the image's.
  size_t imageOperand = 0;
};

constexpr std::array<Command, 5> kCommands{{
    {"burn", 2, "usage: quilmora-helper burn <iso> <device> [--format]",
     "burn failed: cannot allocate memory",
     [](const Words& w, const helper::OnBehalf& caller) {
       return helper::burnCommand(w.operands[0], w.operands[1], w.options, caller);
     },
     "burn failed"},
    {"format", 1, "usage: quilmora-helper format <device>",
     "format failed: cannot allocate memory",
     [](const Words& w, const helper::OnBehalf& caller) {
       return helper::formatCommand(w.operands[0], caller);
     },
     {}},
    {"check", 1, "usage: quilmora-helper check <device>",
     "check incomplete: cannot allocate memory",
     [](const Words& w, const helper::OnBehalf& caller) {
       return helper::checkCommand(w.operands[0], caller);
     },
     {}},
    // verify's own word: "verify failed:" is kept for a device that does not
    // hold the image.
    {"verify", 2, "usage: quilmora-helper verify <iso> <device>",
     "verify incomplete: cannot allocate memory",
     [](const Words& w, const helper::OnBehalf& caller) {
       return helper::verifyCommand(w.operands[0], w.operands[1], w.options, caller);
     },
     "verify incomplete"},
    {"backup", 2, "usage: quilmora-helper backup <device> <image> [--size=partitions]",
     "backup failed: cannot allocate memory",
     [](const Words& w, const helper::OnBehalf& caller) {
       return helper::backupCommand(w.operands[0], w.operands[1], w.options, caller);
     },
     "backup failed", 1},
}};

const Command* findCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The command being run, for the lines that say it was cancelled or that
// memory ran out.
std::string_view runningCommand = "quilmora-helper";
std::string_view outOfMemoryText = "quilmora-helper failed: cannot allocate memory";

template <typename T>
T check(helper::Result<T> result) {
  if (!result) fatal(helper::told(runningCommand, result.error()).message());
  return std::move(*result);
}

// Memory that cannot be had (a `ulimit -v`, a cgroup limit) ends the command
// with one line. The C++ runtime's answer, an exception, would itself need
// memory to be thrown, and ends in an abort when there is none.
void outOfMemory() { fatal(outOfMemoryText); }

// The commands return their outcome instead of ending the process, so that
// what they held (the image and its decompressor, the device and its lock)
// is released, and a child reaped, before it is reported here.
// The operands in their places, then the words after them as the options
// module reads them. Nothing when there are too few operands; a malformed
// option is its own usage line.
std::optional<helper::Result<Words>> parse(const Command& c, std::span<char* const> args) {
  if (args.size() < c.operands) return std::nullopt;
  Words words;
  words.operands.assign(args.begin(), args.begin() + static_cast<ptrdiff_t>(c.operands));
  const char* const* rest = args.data() + c.operands;
  auto options = helper::parseOptions(c.name, {rest, args.size() - c.operands});
  if (!options) return std::unexpected(options.error());
  words.options = *options;
  return words;
}

void run(const Command* command, std::span<char* const> args) {
  if (args.empty()) fatal("usage: quilmora-helper <burn|format|verify> [args...]");
  const auto caller = check(helper::callerFromPkexec(std::getenv("PKEXEC_UID")));
  if (command == nullptr) fatal("unknown command: " + helper::printable(args[0]));
  const auto words = parse(*command, args.subspan(1));
  if (!words) fatal(command->usage);
  if (!*words) fatal(words->error().message());
  // Opened once, before anything is touched, where a child will be needed
  // (a compressed image, read or written; a block map; a partition table):
  // a missing or broken installation is one line, and a file replaced
  // meanwhile changes nothing. A plain image needs none.
  const Words& w = **words;
  if (!command->startsChildren.empty() &&
      (helper::compressionByName(w.operands[command->imageOperand]) || w.options.startsChild())) {
    auto program = helper::ChildProgram::open(QUILMORA_DECODER_PATH);
    if (!program) fatal(command->startsChildren, ": " + program.error().message());
    helper::ChildProgram::use(std::move(*program));
  }
  if (auto done = command->run(w, caller); !done) fatal(done.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto ready = helper::prepareProcess(); !ready) fatal(ready.error().message());
  const std::span<char* const> args(argv + 1, argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  const Command* command = args.empty() ? nullptr : findCommand(args[0]);
  if (command != nullptr) {
    runningCommand = command->name;
    outOfMemoryText = command->outOfMemory;
  }
  std::set_new_handler(outOfMemory);
  // A closed standard output is a cancel even while we wait on something else.
  std::optional<helper::OutputWatch> watch;
  if (command != nullptr) watch.emplace(check(helper::watchOutput(STDOUT_FILENO)));
  run(command, args);
  return 0;
}
