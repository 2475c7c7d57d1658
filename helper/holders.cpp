#include "holders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "sys.h"

namespace helper {

namespace fs = std::filesystem;

namespace {

// A device of ours: its kernel name and number.
struct Listed {
  std::string name;
  dev_t dev;
};

// The device, its own partitions, and a partition's disk: an exclusive open
// fails while any of them is held.
std::vector<Listed> devicesOf(const BlockNames& names, const std::string& blockDir) {
  std::vector<Listed> out{{names.name, names.dev}};
  for (const auto& part : names.partitions) {
    if (auto dev = listedDevice(blockDir, part)) out.push_back({part, *dev});
  }
  if (names.disk != names.name) out.push_back({names.disk, names.diskDev});
  return out;
}

const Listed* find(const std::vector<Listed>& devices, dev_t dev) {
  auto it = std::ranges::find(devices, dev, &Listed::dev);
  return it == devices.end() ? nullptr : &*it;
}

// All of a small file from the kernel; "" if it cannot be read.
std::string readAll(const std::string& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return "";
  std::string text;
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = file->read(buf);
    if (!n || *n == 0) return text;
    text.append(buf.data(), *n);
  }
}

std::string firstLine(const std::string& path) {
  std::string text = readAll(path);
  return text.substr(0, text.find('\n'));
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The kernel writes a space, tab, line feed or backslash in a path it lists
// as a backslash and three octal digits.
std::string unescapeOctal(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, byte, 8);
      if (ec == std::errc() && end == text.data() + i + 4 && byte < 256) {
        out += static_cast<char>(byte);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The block device a path under /dev is, by the node it reaches. Only /dev is
// looked at: a stat elsewhere (a FUSE file) could wait on another process.
std::optional<dev_t> blockDeviceAt(const std::string& path, const std::string& shownPath) {
  if (!shownPath.starts_with("/dev/")) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

// mountinfo: "36 35 8:17 / /media/user/STICK rw,nosuid - vfat /dev/sdb1 rw".
// The device number is the file system's; where that is not the device's own
// (btrfs gives every file system a number of its own), the source names it.
// With `writableOnly`, only file systems mounted read-write, as their
// super block's options (after the separator) say.
void mounts(const std::vector<Listed>& devices, const std::string& proc,
            std::vector<std::string>& out, bool writableOnly = false) {
  std::map<std::string, std::string> mountedOn;  // the first mount point of each
  const std::string text = readAll(proc + "/self/mountinfo");
  for (auto line : split(text, '\n')) {
    auto fields = split(line, ' ');
    if (fields.size() < 5) continue;
    auto dev = parseDeviceNumber(std::string(fields[2]));
    const Listed* ours = dev ? find(devices, *dev) : nullptr;
    auto separator = std::ranges::find(fields, "-");
    if (writableOnly && (fields.end() - separator < 4 || !separator[3].starts_with("rw"))) continue;
    if (!ours && fields.end() - separator > 2) {
      const std::string source = unescapeOctal(separator[2]);
      auto sourceDev = blockDeviceAt(source, source);
      ours = sourceDev ? find(devices, *sourceDev) : nullptr;
    }
    if (ours) mountedOn.try_emplace(ours->name, unescapeOctal(fields[4]));
  }
  for (const auto& d : devices) {
    auto it = mountedOn.find(d.name);
    if (it == mountedOn.end()) continue;
    out.push_back(kernelNodeOf(d.name) + " is mounted on " + printable(it->second));
  }
}

// /proc/swaps: a header, then "/dev/sdb2  partition  1048572  0  -2".
void swaps(const std::vector<Listed>& devices, const std::string& proc,
           std::vector<std::string>& out) {
  const std::string text = readAll(proc + "/swaps");
  auto lines = split(text, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = split(lines[i], ' ');
    if (fields.empty()) continue;
    const std::string path = unescapeOctal(fields[0].substr(0, fields[0].find('\t')));
    auto dev = blockDeviceAt(path, path);
    if (const Listed* ours = dev ? find(devices, *dev) : nullptr) {
      out.push_back(kernelNodeOf(ours->name) + " is in use as swap");
    }
  }
}

// A device-mapper device is known by its name, under /dev/mapper.
std::string holderNode(const std::string& holder, const std::string& blockDir) {
  std::string dmName = firstLine(blockDir + "/" + holder + "/dm/name");
  if (!dmName.empty()) return "/dev/mapper/" + printable(dmName);
  return printable(kernelNodeOf(holder));
}

void kernelHolders(const std::vector<Listed>& devices, const std::string& blockDir,
                   std::vector<std::string>& out) {
  for (const auto& d : devices) {
    std::vector<std::string> holders;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(blockDir) / d.name / "holders", ec), end;
         !ec && it != end; it.increment(ec)) {
      holders.push_back(it->path().filename());
    }
    std::ranges::sort(holders);
    for (const auto& h : holders) {
      out.push_back(kernelNodeOf(d.name) + " is held by " + holderNode(h, blockDir));
    }
  }
}

// Every process but us with one of the devices open, by the link of each of
// its descriptors; needs root to look into other users' processes.
void processes(const std::vector<Listed>& devices, const std::string& proc, pid_t self,
               std::vector<std::string>& out) {
  std::map<pid_t, const Listed*> found;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename();
    pid_t pid = 0;
    auto [last, pe] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (pe != std::errc() || last != entry.data() + entry.size() || pid == self) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(it->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      std::error_code linkEc;
      const std::string shown = fs::read_symlink(fd->path(), linkEc);
      auto dev = linkEc ? std::nullopt : blockDeviceAt(fd->path(), shown);
      if (const Listed* ours = dev ? find(devices, *dev) : nullptr) {
        found.try_emplace(pid, ours);
        break;
      }
    }
  }
  for (const auto& [pid, ours] : found) {
    const std::string name = firstLine(proc + "/" + std::to_string(pid) + "/comm");
    out.push_back(kernelNodeOf(ours->name) + " is open in process " + std::to_string(pid) +
                  " (" + printable(name) + ")");
  }
}

std::string joined(const std::vector<std::string>& found) {
  std::string text;
  for (const auto& f : found) text += (text.empty() ? "" : ", ") + f;
  return text;
}

}  // namespace

std::string describeHolders(const BlockNames& names, const KernelRoots& roots, pid_t self) {
  const auto devices = devicesOf(names, roots.blockDir);
  std::vector<std::string> found;
  mounts(devices, roots.proc, found);
  swaps(devices, roots.proc, found);
  kernelHolders(devices, roots.blockDir, found);
  // Any program may have a device open without holding it: only when the
  // kernel names no holder is one of them likely to be it.
  if (found.empty()) processes(devices, roots.proc, self, found);
  return joined(found);
}

std::string describeWritableMounts(const BlockNames& names, const KernelRoots& roots) {
  std::vector<std::string> found;
  mounts(devicesOf(names, roots.blockDir), roots.proc, found, true);
  return joined(found);
}

}  // namespace helper
