/*
 * Moves the test program into its own network namespace before main, then checks that only lo is
 * there. The constructor of a static object does the work: it either replaces the process through
 * execvp or returns and leaves a note. An environment variable carries the outcome across the
 * exec, so the second start reads it and goes no further. The query functions and the test only
 * read what that constructor left behind.
 */
#include "private_network.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace teleop::engine::testing {
namespace {

constexpr const char* kMarker = "TELEOP_TEST_NETNS";
std::string g_note;

// Runs before main: re-executes the program inside a new network namespace once.
struct Reexec {
  Reexec() {
    const char* marker = std::getenv(kMarker);
    if (marker != nullptr) {
      g_note = std::string(marker) == "1"
                   ? "private network namespace (loopback only)"
                   : std::string("host network, candidates on 127.0.0.1 only: ") + marker;
      return;
    }
    // Tried with a harmless command first, because a successful execvp does not return: if unshare
    // were refused after that point, no test would run at all.
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
      setenv(kMarker, "unshare -n is not permitted here", 1);
      g_note = "host network, candidates on 127.0.0.1 only: unshare -n is not permitted here";
      return;
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t i = 0; i < all.size();) {
      auto end = all.find('\0', i);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(i, end - i));
      i = end + 1;
    }
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0 || args.empty()) return;
    exe[n] = '\0';
    // Set before the exec, since the new process inherits the environment; without it the second
    // start would try to exec again.
    setenv(kMarker, "1", 1);
    // sh takes exe as $0 and the rest as $@, so its exec starts the same binary with the original
    // arguments; args[0], the old program name, is left out.
    std::vector<std::string> argv = {
        "unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", exe};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("unshare", raw.data());
    // exec failed: stay on the host network, restricted to loopback.
    setenv(kMarker, "exec of unshare failed", 1);
    g_note = "host network, candidates on 127.0.0.1 only: exec of unshare failed";
  }
};
const Reexec g_reexec;

}  // namespace

bool in_private_network() {
  const char* marker = std::getenv(kMarker);
  return marker != nullptr && std::string(marker) == "1";
}

std::string network_note() { return g_note; }

namespace {

TEST(PrivateNetworkTest, PeerConnectionTestsRunWithoutOtherInterfaces) {
  RecordProperty("network", network_note());
  if (!in_private_network()) {
    // The fallback: still run, never silently, and say so.
    std::cerr << "note: " << network_note() << "\n";
    return;
  }
  // Only loopback exists here.
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  bool lo = false;
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    ++interfaces;
    if (line.substr(0, colon).find("lo") != std::string::npos) lo = true;
  }
  EXPECT_TRUE(lo);
  EXPECT_EQ(interfaces, 1) << network_note();
}

}  // namespace
}  // namespace teleop::engine::testing
