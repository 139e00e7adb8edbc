// A scripted HTTP/1.1 server on 127.0.0.1 for the REST client's tests: it answers each
// request with the next response of its script (delayed, cut off or raw when asked) and
// records every request it read. One connection per request ("Connection: close"), each on
// its own thread; stop() (or the destructor) interrupts waits and joins every thread.
// Plain TCP by default; a stream factory turns an accepted socket into TLS.
// Needs only POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace teleop::testing {

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length, Connection
  std::chrono::milliseconds delay{0};  // wait this long before answering (or until stop)
  bool hang_up = false;                // close the connection without answering
  std::optional<std::string> raw;      // write these bytes instead of a response, then close
  bool hold_open = false;              // after the raw bytes, keep the connection until stop
};

inline ScriptedResponse answer(int status, std::string body = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(k[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return v;
    }
    return std::nullopt;
  }
};

// One accepted connection as a byte stream.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Bytes read (0 at the end, negative on failure).
  virtual long read(char* buf, std::size_t n) = 0;
  virtual bool write(std::string_view bytes) = 0;
};

class PlainStream final : public ServerStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  long read(char* buf, std::size_t n) override { return ::recv(fd_, buf, n, 0); }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      long sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
};

// Makes the stream of an accepted socket; nullptr drops the connection (a failed handshake).
using StreamFactory = std::function<std::unique_ptr<ServerStream>(int fd)>;

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ScriptedResponse> script = {}, StreamFactory streams = {})
      : script_(script.begin(), script.end()), streams_(std::move(streams)) {
    std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a closed peer must not end the test
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fatal("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fatal("bind");
    if (::listen(listen_fd_, 16) != 0) fatal("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() { stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string base_url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  void push(ScriptedResponse r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Connections accepted so far (a refused handshake counts, and records no request).
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // Interrupts delays and reads, joins every thread. Idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    workers_.clear();
    ::close(listen_fd_);
  }

 private:
  [[noreturn]] static void fatal(const char* what) {
    std::perror(what);
    std::abort();
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_fds_.insert(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    {
      std::unique_ptr<ServerStream> stream =
          streams_ ? streams_(fd) : std::make_unique<PlainStream>(fd);
      if (stream) exchange(*stream);
    }
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
    ::close(fd);
  }

  // Reads one request, records it and answers with the next scripted response.
  void exchange(ServerStream& stream) {
    std::string data;
    std::size_t head_end = std::string::npos;
    char buf[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = stream.read(buf, sizeof buf);
      if (n <= 0 || data.size() > (1u << 20)) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.find(' ', sp1 + 1);
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    while (line_end != std::string_view::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(
          start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (auto cl = req.header("Content-Length")) content_length = std::stoul(*cl);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < content_length) {
      long n = stream.read(buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }

    ScriptedResponse resp;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(std::move(req));
      if (script_.empty()) {
        resp = answer(500, R"({"message":"no scripted response left"})");
      } else {
        resp = std::move(script_.front());
        script_.pop_front();
      }
      if (resp.delay.count() > 0) cv_.wait_for(lock, resp.delay, [this] { return stopping_; });
      if (stopping_) return;
    }
    if (resp.hang_up) return;
    if (resp.raw) {
      stream.write(*resp.raw);
      if (resp.hold_open) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_; });
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Scripted\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += resp.body;
    stream.write(out);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptedResponse> script_;
  StreamFactory streams_;
  std::vector<RecordedRequest> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::size_t connections_ = 0;
  bool stopping_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

}  // namespace teleop::testing
