// Fixtures of the tracer tests: captured console lines, a recording uploader, a test CA
// and a local trace endpoint.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "room/tracer/tracer.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace teleop::room::test_support {

using namespace std::chrono_literals;

// The console output's lines, kept instead of printed.
struct Lines {
  // Guards lines, since tracing threads may write while a test takes.
  std::mutex mutex;
  std::vector<std::string> lines;

  // The callback holds a pointer to this object, so the object must outlive whatever writes
  // through it; the tests declare it before the tracer. The view is copied into a string because
  // it need not stay valid after the call.
  LineWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // Hands over the lines and leaves an empty list, so each call returns just what was written
  // since the last one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// Keeps every upload instead of sending it.
struct RecordingUploader final : TraceUploader {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> uploads;

  // The body is copied under the lock, so uploads made from several threads are each kept whole.
  void upload(const std::string& url, const Json& body) override {
    std::lock_guard lock(mutex);
    uploads.emplace_back(url, body);
  }
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(uploads, {});
  }
};

// A CA and a server certificate for 127.0.0.1 made with the openssl tool.
struct TestPki {
  // Declared first, because the constructor body needs the directory to write the files into.
  testing::TempDir dir{"trace-pki"};
  bool ok = false;
  std::string ca() const { return (dir.path() / "ca.pem").string(); }
  std::string cert() const { return (dir.path() / "server.pem").string(); }
  std::string key() const { return (dir.path() / "server.key").string(); }

  TestPki() {
    // The steps are joined with &&, so the first failure stops the chain. The subjectAltName entry
    // is needed because clients check an IP address against that extension and not against the CN.
    const std::string script =
        "cd '" + dir.path().string() +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 1 -subj /CN=trace-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 1 -extfile ext.cnf";
    // The parentheses make the redirection cover the whole chain. A missing openssl tool also
    // leaves ok false, which the tests assert on before using the files.
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

// trace_server.py on 127.0.0.1, stopped with the object.
class TraceServer {
 public:
  explicit TraceServer(std::vector<std::string> extra = {}) {
    // The script is looked up beside this header through __FILE__.
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "trace_server.py").string();
    std::vector<std::string> argv{"/usr/bin/python3", script};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ =
        std::make_unique<teleop::test::ChildProcess>(argv, (dir_.path() / "server.log").string());
    // The server reports its port in a line of its own. If none comes within 20 seconds port_
    // stays empty and up() is false.
    if (auto port = process_->wait_for_line("PORT ", 20s)) port_ = *port;
  }
  bool up() const { return !port_.empty(); }
  std::string url(const std::string& scheme, const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + port_ + "/v1/traces";
  }
  std::string log() const { return process_->output(); }
  // Every body received so far, parsed.
  std::vector<Json> bodies() const {
    // The whole output is parsed anew on each call, so the result is cumulative. A line that does
    // not parse is skipped, such as one still being written, and can count on a later call.
    std::vector<Json> out;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("BODY ", 0) == 0) {
        auto parsed = read_json(line.substr(5));
        if (parsed) out.push_back(std::move(*parsed));
      }
    }
    return out;
  }

 private:
  // Declared before process_ and so destroyed after it: the directory holding the log file
  // outlives the process.
  testing::TempDir dir_{"trace-server"};
  std::unique_ptr<teleop::test::ChildProcess> process_;
  std::string port_;
};

}  // namespace teleop::room::test_support
