/*
 * Finds what the kernel calls a block device, by going through a directory laid out like
 * /sys/class/block and comparing the number in each entry's dev file with the one wanted. The
 * matching entry then tells whether the device is a whole disk, whose partitions are listed, or a
 * partition, whose disk is looked up. A number that cannot be read or parsed comes out as nothing,
 * which equals no device.
 */
#include "block_names.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "sys.h"

namespace helper {

namespace fs = std::filesystem;

namespace {


// The partitions the kernel lists below a disk's own directory.
std::vector<std::string> partitionsOf(const fs::path& diskDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(diskDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::exists(it->path() / "partition", ec)) names.push_back(it->path().filename());
  }
  // Byte order puts "sdb10" before "sdb2".
  std::ranges::sort(names);
  return names;
}

}  // namespace

// The first line of a small sysfs file ("8:17"), or "" if it cannot be read.
std::string firstLine(const std::filesystem::path& path) {
  auto file = File::open(path.string(), O_RDONLY);
  if (!file) return "";
  std::array<char, 64> buf{};
  auto n = file->read(buf);
  if (!n) return "";
  std::string text(buf.data(), *n);
  return text.substr(0, text.find('\n'));
}

std::optional<dev_t> parseDeviceNumber(const std::string& text) {
  unsigned maj = 0;
  unsigned min = 0;
  const char* end = text.data() + text.size();
  // For "8:17" this stops at the colon with 8, and the second call must use up the rest. A
  // trailing newline would be refused, so firstLine() cuts it off.
  auto [colon, ec] = std::from_chars(text.data(), end, maj);
  if (ec != std::errc() || colon == end || *colon != ':') return std::nullopt;
  auto [last, ec2] = std::from_chars(colon + 1, end, min);
  if (ec2 != std::errc() || last != end) return std::nullopt;
  return makedev(maj, min);
}

std::string kernelNodeOf(const std::string& name) {
  std::string node = "/dev/" + name;
  std::ranges::replace(node, '!', '/');
  return node;
}

Result<BlockNames> findBlockNames(dev_t dev, const std::string& blockDir) {
  std::error_code ec;
  for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (parseDeviceNumber(firstLine(it->path() / "dev")) != dev) continue;
    BlockNames names;
    names.name = it->path().filename();
    names.dev = dev;
    // The entries in /sys/class/block are symbolic links; only the resolved path, ending in
    // sdb/sdb1 for a partition, has the disk as its parent.
    const fs::path own = fs::canonical(it->path(), ec);
    if (ec) break;
    if (!fs::exists(own / "partition", ec)) {
      names.disk = names.name;
      names.diskDev = dev;
      names.partitions = partitionsOf(own);
      return names;
    }
    // A partition's directory sits inside its disk's.
    names.disk = own.parent_path().filename();
    auto diskDev = parseDeviceNumber(firstLine(own.parent_path() / "dev"));
    if (!diskDev) break;
    names.diskDev = *diskDev;
    return names;
  }
  return fail("not listed in " + blockDir);
}

std::optional<dev_t> listedDevice(const std::string& blockDir, const std::string& name) {
  return parseDeviceNumber(firstLine(fs::path(blockDir) / name / "dev"));
}

}  // namespace helper
