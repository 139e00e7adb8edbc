// The run program's choice for the C library's allocator (glibc's malloc), made once at the
// start of main, before any thread runs.
//
// Left at its defaults, glibc raises its mmap threshold whenever a block that was mapped on
// its own is freed (up to 32 MiB on 64-bit): after the first camera picture (115 KB at
// 320x240) is freed, a later picture, codec buffer or image queued for a recording that does
// not fit into a heap's free room grows that heap instead of being mapped on its own, and the
// heaps (one per thread, up to eight per core) keep the room they grew to when many such
// blocks were in flight at once (an episode's close) long after those are freed. Over minutes
// the resident set then climbs in steps although nothing is kept (the live heap is flat). With
// a fixed threshold a block of kMmapThreshold bytes or more that does not fit into a heap's
// free room is mapped on its own, and freeing it gives its pages back at once; the heaps grow
// for small blocks only. The cost is a map, an unmap and the page faults of each such block
// (the cameras' pictures and what is made of them), which the room soak measures
// (bench_room_soak --run-allocator beside a soak without it).
//
// The library itself never does this (a host's allocator is the host's to choose); the run
// program is its own host. What the user set comes first: when the environment sets any of
// the four settings with which glibc itself stops moving the threshold (the mmap threshold,
// the trim threshold, the top pad, the most blocks mapped), as a GLIBC_TUNABLES entry or as
// the older MALLOC_*_ variable, the program leaves the allocator alone and says so. Other
// settings (glibc.malloc.arena_max, MALLOC_PERTURB_, ...) stay the user's as they are and
// do not touch the threshold.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace teleop::tools {

// Blocks of this size and more are mapped on their own (64 KiB: below a 320x240 picture,
// above the control path's messages and rows).
inline constexpr std::size_t kMmapThreshold = 64 * 1024;

// Reads an environment variable (std::getenv in the program; a table in tests).
using EnvReader = std::function<const char*(const char*)>;

// The threshold settings the environment makes, by name ("glibc.malloc.mmap_threshold",
// "MALLOC_TRIM_THRESHOLD_", ...), separated by ", "; empty when it makes none. A variable
// set counts whatever its value (an empty one included): the choice is then the user's.
std::string threshold_environment(const EnvReader& env);

struct AllocatorChoice {
  bool applied = false;  // the program's threshold is in effect
  std::string note;      // one line for the run's output: what was set, or why not
};

// Sets the program's mmap threshold unless `keep_defaults` (--malloc-defaults) or the
// environment sets a threshold of its own (threshold_environment). Call first thing in main,
// before any thread starts.
AllocatorChoice apply_allocator_choice(bool keep_defaults, const EnvReader& env);

}  // namespace teleop::tools
