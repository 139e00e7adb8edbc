// A leader handle that keeps commanding a follower from a thread of its own, as an
// operator does, so that the follower writes its arm on every tick. It claims the lease
// and holds the deadman whenever it has lost them (after an e-stop, a reconnect). Needs
// the handles library.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "support/sim_host_devices.hpp"

namespace teleop::testing {

class CommandingOperator {
 public:
  CommandingOperator(const SessionConfig& config, LeaderSettings settings = {})
      : op_(config, std::move(settings), std::make_shared<SimHostOperator>()) {}
  ~CommandingOperator() { stop(); }
  CommandingOperator(const CommandingOperator&) = delete;
  CommandingOperator& operator=(const CommandingOperator&) = delete;

  LeaderHandle& handle() { return op_; }

  // Connects, then ticks both sides on the calling thread until `robot` is ACTIVE and has
  // written its arm (`writes` counts the arm's writes); false when that took longer than
  // `limit`.
  template <class Writes>
  bool take_control(FollowerHandle& robot, Writes&& writes,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!op_.connected() && !op_.connect().ok()) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto start = writes();
    while (std::chrono::steady_clock::now() < until) {
      (void)robot.tick(0);
      step();
      if (robot.state() == SafeState::Active && writes() > start) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Starts ticking on a thread of its own (every 2 ms) until stop().
  void start() {
    if (thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this] {
      while (running_.load()) {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One operator tick. While the robot is not ACTIVE under it (a lost lease, an e-stop
  // cleared, a reconnect) it claims again now and then and holds the deadman.
  void step() {
    if (op_.robot_peer().empty()) {
      (void)op_.tick(0);
      return;
    }
    if (op_.robot_safe_state() != "active" && ++since_claim_ >= 25) {
      since_claim_ = 0;
      op_.claim();
      (void)op_.hold_deadman(true);
    }
    (void)op_.tick(0);
  }

  LeaderHandle op_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  int since_claim_ = 25;
};

}  // namespace teleop::testing
