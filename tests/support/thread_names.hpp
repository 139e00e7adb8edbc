// The names of this process's threads, as the kernel shows them in
// /proc/self/task/*/comm (at most 15 characters each). Needs no library.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace teleop::testing {

// The name of every thread alive while the folder is read; a thread that ends meanwhile
// may be missing.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// How many threads of this process are called `name`.
inline int threads_named(std::string_view name) {
  return static_cast<int>(thread_names().count(std::string(name)));
}

}  // namespace teleop::testing
