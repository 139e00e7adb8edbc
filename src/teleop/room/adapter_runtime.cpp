#include "teleop/room/adapter_runtime.hpp"

#include "core/log.hpp"
#include "core/thread.hpp"

namespace teleop {

namespace {

constexpr const char* kTarget = "zentrova_teleop::zentrova_transport";

thread_local bool t_on_adapter_worker = false;

}  // namespace

AdapterRuntime::AdapterRuntime()
    : io_(static_cast<int>(kTeleopRtWorkers)),
      work_(io_.get_executor()),
      strand_(net::make_strand(io_)) {}

Result<std::unique_ptr<AdapterRuntime>, std::string> AdapterRuntime::create(std::size_t workers) {
  std::unique_ptr<AdapterRuntime> rt(new AdapterRuntime());
  for (std::size_t i = 0; i < workers; ++i) {
    auto thread = start_named_thread(kTeleopRtThreadName, [raw = rt.get()] { raw->run_worker(); });
    if (!thread) {
      // The destructor stops and joins the workers started so far.
      return err(thread.error().message());
    }
    rt->threads_.push_back(std::move(thread).value());
  }
  return rt;
}

void AdapterRuntime::run_worker() noexcept {
  t_on_adapter_worker = true;
  // A task that escapes with an exception must not end the worker: log and go on.
  while (true) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      TLOG_ERROR(kTarget, "teleop-rt task failed: {}", e.what());
    } catch (...) {
      TLOG_ERROR(kTarget, "teleop-rt task failed");
    }
  }
}

bool AdapterRuntime::on_runtime_thread() noexcept { return t_on_adapter_worker; }

AdapterRuntime::~AdapterRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Destroy suspended coroutines (and what they own) now, on this thread.
  io_.restart();
  io_.poll();
}

}  // namespace teleop
