// Running an external program and capturing what it prints.
#pragma once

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

// The full path of `name` in the inherited search path ("" standing for the
// current directory), or with no PATH at all in root's usual one,
// /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin. A match found through a relative entry is an error, as
// is no match at all: a privileged helper must not run whatever a writable
// working directory offers.
Result<std::string> findProgram(const std::string& name);

// Runs `name` with `args`, no shell in between, standard input on /dev/null,
// default signal handling, and no descriptor but 0, 1 and 2. Waits for it
// with no time limit.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args);

using ToolRunner =
    std::function<ToolRun(const std::string& name, const std::vector<std::string>& args)>;

}  // namespace helper
