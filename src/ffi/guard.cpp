#include "ffi/guard.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace teleop {
namespace {

std::atomic<std::uint64_t> g_next_token{1};
thread_local std::uint64_t t_token = 0;

// The handles whose host callbacks the thread is inside, innermost last. The first few
// live in plain thread-local words, which cost no initialisation check on each access;
// deeper nesting spills into a vector.
constexpr std::size_t kInlineScopes = 8;
thread_local std::array<std::uint64_t, kInlineScopes> t_scopes{};
thread_local std::size_t t_scope_count = 0;
thread_local std::vector<std::uint64_t> t_spilled_scopes;

std::uint64_t& scope_at(std::size_t i) {
  return i < kInlineScopes ? t_scopes[i] : t_spilled_scopes[i - kInlineScopes];
}

}  // namespace

std::uint64_t current_thread_token() noexcept {
  if (t_token == 0) t_token = g_next_token.fetch_add(1, std::memory_order_relaxed);
  return t_token;
}

CallbackScope::CallbackScope(std::uint64_t handle_id) noexcept : handle_id_(handle_id) {
  if (handle_id_ == 0) return;
  if (t_scope_count < kInlineScopes) {
    t_scopes[t_scope_count++] = handle_id_;
    return;
  }
  try {
    t_spilled_scopes.push_back(handle_id_);
    ++t_scope_count;
  } catch (...) {
    handle_id_ = 0;  // out of memory: the scope marks nothing
  }
}

CallbackScope::~CallbackScope() {
  if (handle_id_ == 0) return;
  // The innermost mark of this handle goes; scopes end innermost first, so it is the last.
  for (std::size_t i = t_scope_count; i-- > 0;) {
    if (scope_at(i) != handle_id_) continue;
    for (std::size_t j = i + 1; j < t_scope_count; ++j) scope_at(j - 1) = scope_at(j);
    --t_scope_count;
    if (t_scope_count >= kInlineScopes) t_spilled_scopes.pop_back();
    return;
  }
}

bool inside_callback_of(std::uint64_t handle_id) noexcept {
  if (handle_id == 0) return false;
  for (std::size_t i = 0; i < t_scope_count; ++i) {
    if (scope_at(i) == handle_id) return true;
  }
  return false;
}

bool inside_handle(const std::atomic<std::uint64_t>& owner, std::uint64_t handle_id) noexcept {
  // Only this thread can have stored its own token, so a relaxed read is enough.
  return owner.load(std::memory_order_relaxed) == current_thread_token() ||
         inside_callback_of(handle_id);
}

HandleGuard::HandleGuard(PiMutex& mu, std::atomic<std::uint64_t>& owner, std::uint64_t handle_id)
    : owner_(&owner) {
  const std::uint64_t token = current_thread_token();
  // Only this thread can have stored its own token, so a relaxed read is enough.
  if (owner.load(std::memory_order_relaxed) == token || inside_callback_of(handle_id)) {
    reentrant_ = true;
    return;
  }
  lock_ = std::unique_lock<PiMutex>(mu);
  owner.store(token, std::memory_order_relaxed);
}

HandleGuard::~HandleGuard() {
  if (reentrant_) return;
  owner_->store(0, std::memory_order_relaxed);
}

}  // namespace teleop
