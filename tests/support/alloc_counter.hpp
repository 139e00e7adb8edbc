// Counts the heap allocations of the calling thread, so that a test can pin a path
// as allocation-free. It uses the sanitizers' malloc hooks, which leave every
// sanitizer check in place (no replaced operator new); in a build without a
// sanitizer runtime `alloc_counting()` is false and the tests that need it skip.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace teleop::testing {

namespace detail {
inline thread_local std::uint64_t t_allocations = 0;
inline void on_malloc(const volatile void*, std::size_t) { ++t_allocations; }
inline void on_free(const volatile void*) {}
}  // namespace detail

// Installs the hooks once; false when the build has no sanitizer runtime.
inline bool alloc_counting() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks != nullptr &&
      __sanitizer_install_malloc_and_free_hooks(&detail::on_malloc, &detail::on_free) != 0;
  return installed;
}

// Allocations made by the calling thread since the hooks were installed.
inline std::uint64_t thread_allocations() { return detail::t_allocations; }

// Counts the allocations the calling thread makes while `f` runs.
template <class F>
std::uint64_t allocations_of(F&& f) {
  const std::uint64_t before = thread_allocations();
  f();
  return thread_allocations() - before;
}

}  // namespace teleop::testing
