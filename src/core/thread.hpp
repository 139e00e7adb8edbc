// Starting the library's own threads under their names ("teleop-stall",
// "teleop-cam-{label}", "teleop-recorder", ...), so that a process listing or a
// debugger shows which part of the library each thread belongs to.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "core/result.hpp"

namespace teleop {

// Linux keeps at most this many bytes of a thread name.
inline constexpr std::size_t kThreadNameMax = 15;

// Starts `body` on a new thread named `name` (cut to its first 15 bytes). The starting
// thread names the new one as well, so the name is in place when this returns. Fails
// with the system's error when no thread can be started; the caller joins the thread.
// The thread starts at normal priority even when its starter runs under a real-time
// policy.
Result<std::thread, std::error_code> start_named_thread(std::string name,
                                                        std::function<void()> body);

}  // namespace teleop
