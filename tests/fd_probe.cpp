// Started as a tool by the tests: prints the descriptors it was given and its
// blocked and ignored signal sets, as the kernel reports them.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) fds.push_back(atoi(e->d_name));
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) std::printf("%d ", fd);
  std::printf("\n");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk") || line.starts_with("SigIgn")) std::printf("%s\n", line.c_str());
  }
}
