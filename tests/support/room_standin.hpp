// The project's room stand-in (tests/room/standin) as a child process of a C++ test: its
// HTTPS configuration endpoint and protoo signalling on 127.0.0.1, commands over its TCP
// control port, and its JSON output lines to wait on. Stopped with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace teleop::testing {

// Passed to the child as --aes-key and --aes-iv, so a test that uses these constants agrees with
// the process it started.
inline constexpr const char* kStandInAesKey = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kStandInAesIv = "fedcba9876543210";
inline constexpr const char* kStandInToken = "standin-token";

// Commands go out on the control socket, but their outcomes are read from the child's captured
// output: events() parses that output, and the waiting methods poll it.
class RoomStandIn {
 public:
  explicit RoomStandIn(std::vector<std::string> extra = {}) : dir_("room-standin") {
    // From tests/support/room_standin.hpp, two parents up is tests, so this gives
    // tests/room/standin/standin.py; the source tree must still be there when the test runs.
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "room/standin/standin.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script.string(),
                                     "--aes-key",        kStandInAesKey,
                                     "--aes-iv",         kStandInAesIv,
                                     "--control",        "tcp",
                                     "--pki-dir",        (dir_.path() / "pki").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<test::ChildProcess>(argv, (dir_.path() / "standin.log").string());
    auto ready = process_->wait_for_line("READY ", std::chrono::seconds(30));
    // Leaves control_ at -1 and the ports at 0, so ready() is false and the destructor skips the
    // socket; a test checks ready() before using the rest.
    if (!ready) return;
    std::istringstream words(*ready);
    // The order is fixed by the READY line: signalling port, HTTPS port, CA file, control port.
    words >> ws_port_ >> https_port_ >> ca_file_ >> control_port_;
    control_ = connect_control(control_port_);
    // The control connection echoes every output line: read and drop them, so that the
    // stand-in never waits on a full socket (the log file has them all).
    if (control_ >= 0) {
      // The descriptor is captured by value, so the thread touches no member; the loop ends when
      // recv returns 0 (closed or shut down) or an error.
      drain_ = std::thread([fd = control_] {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
      });
    }
  }
  ~RoomStandIn() {
    if (control_ >= 0) {
      const std::string quit = "quit\n";
      (void)::send(control_, quit.data(), quit.size(), MSG_NOSIGNAL);
      ::shutdown(control_, SHUT_RDWR);
      // The shutdown above wakes the blocked recv, so this join returns. Closing comes after it,
      // so the descriptor number cannot be reused while the thread still reads from it.
      if (drain_.joinable()) drain_.join();
      ::close(control_);
    }
  }
  RoomStandIn(const RoomStandIn&) = delete;
  RoomStandIn& operator=(const RoomStandIn&) = delete;

  bool ready() const { return control_ >= 0 && https_port_ > 0; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  const std::string& ca_file() const { return ca_file_; }
  int ws_port() const { return ws_port_; }
  std::string log() const { return process_->output(); }

  // Every JSON line it has printed so far, in order.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(process_->output());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.front() != '{') continue;
      auto value = nlohmann::json::parse(line, nullptr, false);
      // A line that does not parse, such as one captured half-written, is dropped here; the next
      // call parses the whole output again and can find it complete.
      if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
  }
  std::vector<nlohmann::json> events_where(
      const std::function<bool(const nlohmann::json&)>& match) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (match(e)) out.push_back(std::move(e));
    }
    return out;
  }
  // The requests a peer has sent with `method`.
  std::vector<nlohmann::json> requests(const std::string& peer, const std::string& method) const {
    return events_where([&](const nlohmann::json& e) {
      return e.value("event", "") == "request" && e.value("peer", "") == peer &&
             e.value("method", "") == method;
    });
  }
  // Waits for the first line that matches; none when `limit` passes first.
  std::optional<nlohmann::json> wait_for(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // The scan covers the whole output, so a line printed before the call matches at once; to
    // await a later one, `match` must tell them apart. The deadline is checked after a scan, so
    // even a zero limit looks once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto& e : events()) {
        if (match(e)) return e;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Sends one command and waits for its "done" (true) or "error" (false) line.
  bool command(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Taken before sending, or a quick answer would count as an old one. With 3 outcomes so far,
    // the 4th "done" or "error" line is this command's, so only one command may be in flight at a
    // time.
    const auto before = outcome_count();
    const std::string line = text + "\n";
    if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size())) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = events();
      std::size_t seen = 0;
      for (const auto& e : all) {
        const auto kind = e.value("event", "");
        if (kind != "done" && kind != "error") continue;
        if (++seen > before) return kind == "done";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A timeout gives false just as an "error" line or a failed send does.
    return false;
  }

 private:
  // Must count the same kinds of line as the loop in command(), which compares its own tally with
  // this one.
  std::size_t outcome_count() const {
    std::size_t n = 0;
    for (const auto& e : events()) {
      const auto kind = e.value("event", "");
      if (kind == "done" || kind == "error") ++n;
    }
    return n;
  }

  static int connect_control(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Declared before process_ and so destroyed after it: the child's log and --pki-dir lie in this
  // folder.
  TempDir dir_;
  std::unique_ptr<test::ChildProcess> process_;
  int ws_port_ = 0;
  int https_port_ = 0;
  int control_port_ = 0;
  std::string ca_file_;
  int control_ = -1;
  // Started only when control_ is valid; the destructor joins it, since destroying a joinable
  // thread ends the program.
  std::thread drain_;
};

}  // namespace teleop::testing
