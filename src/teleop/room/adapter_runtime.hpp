// The room transport's runtime: the room runtime with four worker threads named
// "teleop-rt". The room SDK runs on its main strand; camera sample writers and remote
// video readers each run on a strand of their own. On the way out it lets what is still
// running finish for up to kTeleopRtDrain.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop {

inline constexpr std::size_t kTeleopRtWorkers = 4;
inline constexpr const char* kTeleopRtThreadName = "teleop-rt";
inline constexpr std::chrono::milliseconds kTeleopRtDrain{3000};

using room::RoomRuntime;

// Starts the workers; the operating system's error text when no thread can be started.
inline Result<std::unique_ptr<RoomRuntime>, room::RuntimeStartError> make_teleop_runtime(
    std::size_t workers = kTeleopRtWorkers) {
  return RoomRuntime::create(room::RuntimeOptions{kTeleopRtThreadName, workers, kTeleopRtDrain});
}

}  // namespace teleop
