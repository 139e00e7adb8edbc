// The room stand-in (standin.py beside this file) as a child process of a C++ test: the
// ports and CA of its READY line, its output lines, and commands over its control port.
// README.md beside this file lists the commands and the output lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace teleop::test {

// The key and IV the stand-in enciphers the ICE server list with; give the client the same.
inline constexpr char kStandInAesKey[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kStandInAesIv[] = "fedcba9876543210";
// The token of its rooms unless the test passes its own ("--room", "r=TOKEN").
inline constexpr char kStandInToken[] = "standin-token";

class StandInProcess {
 public:
  // `extra` goes to the command line after the key, the IV, the test CA's folder and
  // "--control tcp" (a test's stdin is not the stand-in's to read).
  explicit StandInProcess(const std::vector<std::string>& extra = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "standin.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string(),
                                  "--aes-key",        kStandInAesKey,
                                  "--aes-iv",         kStandInAesIv,
                                  "--pki-dir",        (dir_.path() / "pki").string(),
                                  "--control",        "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, (dir_.path() / "standin.log").string());
    const auto ready = process_->wait_for_line("READY ", timeout);
    if (!ready) return;
    std::istringstream words(*ready);
    int control_port = 0;
    words >> ws_port_ >> https_port_ >> ca_path_ >> control_port;
    if (!words || control_port <= 0) return;
    control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (control_ < 0 ||
        ::connect(control_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close_control();
    }
  }
  ~StandInProcess() {
    close_control();
    if (process_) process_->stop();
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // True once the stand-in listens and its control port is connected.
  bool up() const { return control_ >= 0; }
  // The stand-in's process (-1 once it ended or when it never started).
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  int ws_port() const { return ws_port_; }
  int https_port() const { return https_port_; }
  // The test CA that signed the certificate of both ports (for 127.0.0.1).
  const std::string& ca_path() const { return ca_path_; }
  // The signalling base of the meeting configuration (the configuration is fetched here).
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  std::string signaling_url() const { return "wss://127.0.0.1:" + std::to_string(ws_port_); }

  // Sends one command line and returns the line that ends it:
  // {"event":"done","command":...} or {"event":"error",...}; none on timeout.
  std::optional<std::string> command(const std::string& line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!up()) return std::nullopt;
    const std::string text = line + "\n";
    if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size())) {
      return std::nullopt;
    }
    const std::string word = line.substr(0, line.find(' '));
    const std::string done = R"({"event":"done","command":")" + word + "\"";
    const std::string error = R"({"event":"error","command":")" + word + "\"";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto reply = next_control_line(deadline)) {
      if (reply->rfind(done, 0) == 0 || reply->rfind(error, 0) == 0) return reply;
    }
    return std::nullopt;
  }

  // Everything the stand-in printed so far, one JSON object a line after READY.
  std::string output() const { return process_ ? process_->output() : std::string(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The output lines that start with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(std::move(line));
    return out;
  }
  // The lines of messages that peers sent after their own `close` request (the stand-in
  // counts each as a violation, as a real room flags it).
  std::vector<std::string> after_close_lines() const {
    return lines_starting(R"({"event":"after-close")");
  }
  // The first output line that starts with `prefix` (whole line), waiting up to `timeout`.
  // Keys come in a fixed order, so {"event":"request","peer":"p1","method":"join" works.
  std::optional<std::string> wait_for_line(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!process_) return std::nullopt;
    auto rest = process_->wait_for_line(prefix, timeout);
    if (!rest) return std::nullopt;
    return prefix + *rest;
  }

 private:
  std::optional<std::string> next_control_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{control_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  void close_control() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
  }

  testing::TempDir dir_{"standin"};
  std::unique_ptr<ChildProcess> process_;
  int control_ = -1;
  int ws_port_ = 0;
  int https_port_ = 0;
  std::string ca_path_;
  std::string pending_;
};

}  // namespace teleop::test
