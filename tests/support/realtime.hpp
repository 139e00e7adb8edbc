// Whether this host lets a thread run at a real-time priority, for tests of priority
// inheritance and of the threads a session starts real-time. Needs no library.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace teleop::testing {

// Whether a thread may take SCHED_FIFO at `priority` (tried on a scratch thread, so the
// caller's own policy is left as it is).
inline bool fifo_permitted(int priority = 1) {
  bool permitted = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = priority;
    permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return permitted;
}

}  // namespace teleop::testing
