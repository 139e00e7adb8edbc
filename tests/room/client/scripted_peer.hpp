// scripted_peer.py on 127.0.0.1, stopped with the object, and a signalling
// client for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "room/runtime/runtime.hpp"
#include "room/signaling/protoo_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace teleop::room::test_support {

// Starts a Python child process that reports its port on an output line, then builds from that
// port the loopback WebSocket address that clients connect to; a failed start does not throw, so
// check up() before connecting.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    using namespace std::chrono_literals;
    // The script is found next to this header through __FILE__, so the source tree must still be
    // there when the test runs.
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "scripted_peer.py").string();
    process_ = std::make_unique<teleop::test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script}, (dir_.path() / "peer.log").string());
    // If no port line comes within 20 seconds, port_ stays empty, and that is what up() tests.
    if (auto port = process_->wait_for_line("PORT ", 20s)) port_ = *port;
  }
  bool up() const { return !port_.empty(); }
  std::string log() const { return process_->output(); }
  std::string url() const {
    return "ws://127.0.0.1:" + port_ + "/?roomId=r1&peerId=p1&secret=s&mode=CONFERENCE";
  }

  std::shared_ptr<ProtooClient> connect(RoomRuntime& rt) const {
    using namespace std::chrono_literals;
    auto c = rt.run_sync(with_timeout(ProtooClient::connect(url()), 20s));
    // The outer result is empty on a timeout, the inner one on a failed connection; both become a
    // null pointer, which callers must check before call().
    if (!c || !*c) return nullptr;
    return c->value();
  }

  // One control request ("push", "answers", "requests", "script"); throws on
  // failure.
  static Json call(RoomRuntime& rt, const std::shared_ptr<ProtooClient>& client,
                   const std::string& method, Json data = Json::object()) {
    using namespace std::chrono_literals;
    auto r = rt.run_sync(with_timeout(client->request(method, std::move(data)), 20s));
    if (!r || !*r) throw std::runtime_error("scripted peer: " + method + " failed");
    return r->value();
  }

 private:
  // Declared before process_, so it is destroyed after it: the directory holding peer.log outlives
  // the child's handle.
  testing::TempDir dir_{"scripted-peer"};
  std::unique_ptr<teleop::test::ChildProcess> process_;
  std::string port_;
};

}  // namespace teleop::room::test_support
