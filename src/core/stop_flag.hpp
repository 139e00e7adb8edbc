// The stop flag a runtime shares with every thread it starts: set once at shutdown,
// polled by loops between waits.
#pragma once

#include <atomic>
#include <memory>

namespace teleop {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace teleop
