// A scripted forwarding-unit signalling peer for the room client's tests: starts
// scripted_sfu.py on 127.0.0.1, connects a signalling client to it, and reads back every
// request the client sent (method, data and the data's exact text).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/protoo_client.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace teleop::room::test {

using namespace std::chrono_literals;

// Runs a coroutine on the runtime with a generous safety deadline (a hang fails the test
// instead of blocking the suite).
template <class T>
T run(RoomRuntime& rt, Task<T> task) {
  auto r = rt.run_sync(with_timeout(std::move(task), 20s));
  if (!r) throw std::runtime_error("timed out");
  return std::move(*r);
}

struct SentRequest {
  std::string method;
  Json data;
  std::string text;  // the data exactly as the client wrote it
};

class ScriptedSfu {
 public:
  explicit ScriptedSfu(RoomRuntime& rt) : rt_(rt) {
    const auto script =
        (std::filesystem::path(__FILE__).parent_path() / "scripted_sfu.py").string();
    process_ = std::make_unique<teleop::test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script}, (dir_.path() / "sfu.log").string());
    auto port = process_->wait_for_line("PORT ", 20s);
    if (!port) throw std::runtime_error("scripted sfu did not start: " + process_->output());
    auto c = run(rt_, ProtooClient::connect("ws://127.0.0.1:" + *port + "/?roomId=r&peerId=me"));
    if (!c) throw std::runtime_error(c.error().message());
    client_ = c.value();
  }
  ~ScriptedSfu() {
    if (client_) client_->close();
  }

  const std::shared_ptr<ProtooClient>& client() const { return client_; }

  // The next request `method` gets this reply instead of the default one.
  void reply_ok(const std::string& method, Json data) {
    control("_script", Json{{"method", method}, {"ok", true}, {"data", std::move(data)}});
  }
  void reply_error(const std::string& method, const std::string& reason) {
    control("_script", Json{{"method", method}, {"ok", false}, {"reason", reason}});
  }
  // The next request `method` stays unanswered until release().
  void hold(const std::string& method) {
    control("_script", Json{{"method", method}, {"hold", true}});
  }
  void release() { control("_release", Json::object()); }

  std::vector<SentRequest> requests() {
    std::vector<SentRequest> out;
    for (const auto& r : control("_log", Json::object())) {
      out.push_back({r.at("method").get<std::string>(), r.at("data"),
                     r.at("text").is_string() ? r.at("text").get<std::string>() : ""});
    }
    return out;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method);
    return out;
  }
  void clear() { control("_clear", Json::object()); }

 private:
  Json control(const std::string& method, Json data) {
    auto r = run(rt_, client_->request(method, std::move(data)));
    if (!r) throw std::runtime_error(r.error().message());
    return r.value();
  }

  RoomRuntime& rt_;
  testing::TempDir dir_{"scripted-sfu"};
  std::unique_ptr<teleop::test::ChildProcess> process_;
  std::shared_ptr<ProtooClient> client_;
};

}  // namespace teleop::room::test
