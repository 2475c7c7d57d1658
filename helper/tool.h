// Running an external program and capturing what it prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys.h"

namespace helper {

// What one run of a tool gave: whether it succeeded (exit status 0) and
// everything it wrote to its standard output and standard error, interleaved
// in the order written.
struct ToolRun {
  Outcome status;
  std::string output;
};

// Whether a tool's output is wanted. Discarded output is still read, so that
// the tool never blocks on a full pipe, but none of it is kept.
enum class Output : std::uint8_t { Keep, Discard };

// The full path of `name` in the inherited search path ("" standing for the
// current directory), or with no PATH at all in root's usual one,
// /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin. A match found
// through a relative entry is an error, as is no match at all: a privileged
// helper must not run whatever a writable working directory offers.
Result<std::string> findProgram(const std::string& name);

// Runs `name` with `args`, no shell in between, standard input on /dev/null,
// default signal handling, an empty signal mask, and no descriptor but 0, 1
// and 2. The tool is killed if the helper dies, and is passed a cancel while
// it runs (cancel.h); one that has not ended half a second later is killed.
// After a cancel, nothing is started.
// Waits for the tool with no time limit, but not for the output of anything
// it left running in the background.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args,
                Output output = Output::Keep);

using ToolRunner = std::function<ToolRun(const std::string& name,
                                         const std::vector<std::string>& args, Output output)>;

}  // namespace helper
