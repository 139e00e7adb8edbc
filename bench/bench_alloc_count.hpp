// Counts the heap allocations of each thread, so that a benchmark can report how many
// a tick makes. Include it from exactly one file of a benchmark program: it replaces the
// program's global operator new and delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace teleop::bench {

inline thread_local std::uint64_t t_allocations = 0;

// Allocations made by the calling thread so far.
inline std::uint64_t thread_allocations() noexcept { return t_allocations; }

namespace detail {
inline void* counted_alloc(std::size_t n, std::size_t align) {
  ++t_allocations;
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else if (::posix_memalign(&p, align, n) != 0) {
    p = nullptr;
  }
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace detail

}  // namespace teleop::bench

void* operator new(std::size_t n) { return teleop::bench::detail::counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return teleop::bench::detail::counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return teleop::bench::detail::counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return teleop::bench::detail::counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
