#include "ffi/guard.hpp"

#include <algorithm>
#include <vector>

namespace teleop {
namespace {

std::atomic<std::uint64_t> g_next_token{1};
thread_local std::uint64_t t_token = 0;
thread_local std::vector<std::uint64_t> t_callbacks;

}  // namespace

std::uint64_t current_thread_token() noexcept {
  if (t_token == 0) t_token = g_next_token.fetch_add(1, std::memory_order_relaxed);
  return t_token;
}

CallbackScope::CallbackScope(std::uint64_t handle_id) noexcept : handle_id_(handle_id) {
  if (handle_id_ == 0) return;
  try {
    t_callbacks.push_back(handle_id_);
  } catch (...) {
    handle_id_ = 0;  // out of memory: the scope marks nothing
  }
}

CallbackScope::~CallbackScope() {
  if (handle_id_ == 0) return;
  auto it = std::find(t_callbacks.rbegin(), t_callbacks.rend(), handle_id_);
  if (it != t_callbacks.rend()) t_callbacks.erase(std::next(it).base());
}

bool inside_callback_of(std::uint64_t handle_id) noexcept {
  if (handle_id == 0) return false;
  return std::find(t_callbacks.begin(), t_callbacks.end(), handle_id) != t_callbacks.end();
}

bool inside_handle(const std::atomic<std::uint64_t>& owner, std::uint64_t handle_id) noexcept {
  // Only this thread can have stored its own token, so a relaxed read is enough.
  return owner.load(std::memory_order_relaxed) == current_thread_token() ||
         inside_callback_of(handle_id);
}

HandleGuard::HandleGuard(std::mutex& mu, std::atomic<std::uint64_t>& owner, std::uint64_t handle_id)
    : owner_(&owner) {
  const std::uint64_t token = current_thread_token();
  // Only this thread can have stored its own token, so a relaxed read is enough.
  if (owner.load(std::memory_order_relaxed) == token || inside_callback_of(handle_id)) {
    reentrant_ = true;
    return;
  }
  lock_ = std::unique_lock<std::mutex>(mu);
  owner.store(token, std::memory_order_relaxed);
}

HandleGuard::~HandleGuard() {
  if (reentrant_) return;
  owner_->store(0, std::memory_order_relaxed);
}

}  // namespace teleop
