#include "room/runtime/runtime.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"
#include "room/runtime/live_executor.hpp"

namespace teleop::room {

namespace {

constexpr const char* kTarget = "zentrova::runtime";

thread_local bool t_on_runtime_worker = false;
std::atomic<std::size_t> g_abandoned{0};

}  // namespace

RoomRuntime::RoomRuntime(Init, RuntimeOptions options)
    : options_(std::move(options)),
      io_(std::make_unique<net::io_context>(
          static_cast<int>(options_.workers == 0 ? 1 : options_.workers))),
      work_(std::in_place, io_->get_executor()),
      strand_(net::make_strand(*io_)) {
  if (options_.workers == 0) options_.workers = 1;
}

RoomRuntime::RoomRuntime(std::string thread_name)
    : RoomRuntime(RuntimeOptions{std::move(thread_name), 1, std::chrono::milliseconds(0)}) {}

RoomRuntime::RoomRuntime(RuntimeOptions options) : RoomRuntime(Init{}, std::move(options)) {
  for (std::size_t i = 0; i < options_.workers; ++i) (void)start_worker(true);
}

Result<std::unique_ptr<RoomRuntime>, RuntimeStartError> RoomRuntime::create(
    RuntimeOptions options) {
  std::unique_ptr<RoomRuntime> rt(new RoomRuntime(Init{}, std::move(options)));
  for (std::size_t i = 0; i < rt->options_.workers; ++i) {
    // The destructor stops and joins the workers started so far.
    if (auto failed = rt->start_worker(false)) return err(RuntimeStartError{std::move(*failed)});
  }
  return rt;
}

std::optional<std::string> RoomRuntime::start_worker(bool plain_fallback) {
  auto thread = start_named_thread(options_.thread_name, [this] { run_worker(); });
  if (thread) {
    threads_.push_back(std::move(thread).value());
    return std::nullopt;
  }
  std::string text = thread.error().message();
  if (!plain_fallback) return text;
  // No named thread: run the loop on a plain one rather than hang every caller.
  try {
    threads_.emplace_back([this] { run_worker(); });
    return std::nullopt;
  } catch (const std::exception& e) {
    TLOG_ERROR(kTarget, "could not start a room runtime worker: {}", e.what());
    return std::string(e.what());
  }
}

void RoomRuntime::run_worker() noexcept {
  t_on_runtime_worker = true;
  // A task that escapes with an exception must not end the worker: log and go on.
  while (true) {
    try {
      io_->run();
      break;
    } catch (const std::exception& e) {
      TLOG_ERROR(kTarget, "room task failed: {}", e.what());
    } catch (...) {
      TLOG_ERROR(kTarget, "room task failed");
    }
  }
  std::lock_guard lock(finished_mutex_);
  ++finished_;
  finished_cv_.notify_all();
}

bool RoomRuntime::on_runtime_thread() noexcept { return t_on_runtime_worker; }

std::size_t RoomRuntime::abandoned_runtimes() noexcept { return g_abandoned.load(); }

RoomRuntime::~RoomRuntime() {
  // Without the guard, run() returns on each worker once nothing is left to do.
  work_.reset();
  bool drained = false;
  if (options_.drain.count() > 0 && !threads_.empty()) {
    std::unique_lock lock(finished_mutex_);
    drained =
        finished_cv_.wait_for(lock, options_.drain, [&] { return finished_ == threads_.size(); });
  }
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // The runtime has ended: threads outside it that still hold its executors post nothing
  // from here on (what they posted would never run, and the poll below would never end
  // while they keep posting).
  LiveExecutor::end_all(*io_);
  if (options_.drain.count() > 0 && !threads_.empty() && !drained) {
    // Work is still suspended inside the context. Destroying it would run the frames'
    // destructors while the context's services are being torn down; keep it instead.
    g_abandoned.fetch_add(1);
    TLOG_ERROR(kTarget,
               "{}: tasks were still running {} ms after the end was asked for; they are left "
               "behind",
               options_.thread_name, options_.drain.count());
    (void)io_.release();
    return;
  }
  // Destroy what is still suspended (and what it owns) now, on this thread.
  io_->restart();
  io_->poll();
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace teleop::room
