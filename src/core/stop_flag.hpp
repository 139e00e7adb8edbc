// The stop flag a runtime shares with every thread it starts: set once at shutdown,
// polled by loops between waits.
#pragma once

#include <atomic>
#include <memory>

namespace teleop {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace teleop
