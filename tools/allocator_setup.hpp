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
//
// Each thread's cache of freed small blocks (glibc's tcache, up to seven blocks of each size
// per thread, some 50 threads in a room role) holds blocks that would otherwise join their
// free neighbours, and the heaps' free room grew with it: in the room soak (README, "Memory
// over hours") the roles grew by 1.2-2.2 % over ten minutes with the threshold fixed alone,
// about half as much with the caches off too, and their resident sets were 1-2 MB smaller.
// The caches can be switched off only before the process starts (GLIBC_TUNABLES); so the
// program starts itself again, once, with glibc.malloc.tcache_count=0 added to GLIBC_TUNABLES
// (restart_for_allocator), unless --malloc-defaults is given or the user set a tcache count.
// A tick thread's allocations then take its heap's lock instead of the cache; the soak's tick
// step times did not change (CPU p50 and p99.9 of the follower's and the leader's steps).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace teleop::tools {

// Blocks of this size and more that do not fit into a heap's free room are mapped on their
// own (64 KiB: below a 320x240 picture, above the control path's messages and rows).
inline constexpr std::size_t kMmapThreshold = 64 * 1024;

// Reads an environment variable (std::getenv in the program; a table in tests).
using EnvReader = std::function<const char*(const char*)>;

// The threshold settings the environment makes, by name ("glibc.malloc.mmap_threshold",
// "MALLOC_TRIM_THRESHOLD_", ...), separated by ", "; empty when it makes none. A variable
// set counts whatever its value (an empty one included): the choice is then the user's.
std::string threshold_environment(const EnvReader& env);

// The variable that marks the process started again by restart_for_allocator (so that it is
// done once only); the started process removes it from its environment.
inline constexpr const char* kRestartedVariable = "TELEOP_ALLOCATOR_RESTARTED";

// The GLIBC_TUNABLES value to start again with (the user's entries kept, the tcache count
// added), or nothing: with `keep_defaults`, when the environment already sets a tcache count
// (glibc.malloc.tcache_count), or when this process is the one started again.
std::optional<std::string> tunables_for_restart(bool keep_defaults, const EnvReader& env);

struct Restart {
  bool restarted = false;  // this process is the one started again (the caches are off)
  std::string failure;     // why starting again failed (the caches stay on); empty if not
};

// Starts this program again (the same executable, arguments and environment, GLIBC_TUNABLES
// as tunables_for_restart says) when it says so; returns only when it does not, or when the
// exec fails (the environment then as it was). Call first thing in main, before any thread
// starts or any file is opened; argv as main got it.
Restart restart_for_allocator(bool keep_defaults, char** argv);

struct AllocatorChoice {
  bool applied = false;  // the program's threshold is in effect (the caches aside)
  std::string note;      // one line for the run's output: what was set, or why not
};

// Sets the program's mmap threshold unless `keep_defaults` (--malloc-defaults) or the
// environment sets a threshold of its own (threshold_environment); the note also says what
// became of the caches (`restart`). Call right after restart_for_allocator, before any
// thread starts.
AllocatorChoice apply_allocator_choice(bool keep_defaults, const EnvReader& env,
                                       const Restart& restart = {});

}  // namespace teleop::tools
