// A named pipe in place of a file the code under test is about to write: whoever opens it
// for writing waits for a reader, so a test holds that writer (a recorder's writer or
// syncer, say) at that file until it lets it go. Needs no library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace teleop::testing {

class HeldFile {
 public:
  explicit HeldFile(std::filesystem::path path) : path_(std::move(path)) { make(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { (void)release(); }

  // Lets the writer go on: reads everything it writes, until it closes the file, and
  // returns it. The calling thread waits until the writer has opened the file.
  std::string release() {
    std::string bytes;
    if (!std::exchange(held_, false)) return bytes;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
  }

 private:
  void make() {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
    held_ = true;
  }

  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace teleop::testing
