/*
 * Carries calls between the library and its host. Arguments arrive as byte buffers that a Reader
 * turns into values, results leave through a Writer that gives its memory away, and an exception
 * from an export body ends as a code and a buffer in the CallStatus. Calls to the host go through
 * tables installed per CallbackKind, and the settle functions turn its reply into a value, a
 * TeleopError or a Panic. Futures share their state with a job on a pool of detached threads: the
 * host polls, is woken, polls again until ready, then completes and frees.
 */
#include "runtime.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"

namespace teleop::binding {

namespace {
constexpr std::string_view kLogTarget = "zentrova_teleop_ffi::binding";
constexpr std::uint8_t kEmptyMarker = 1;  // data pointer of an empty buffer made here

// Gives empty buffers a non-null pointer. It is paired with capacity 0, which is what keeps
// buffer_release from passing it to free.
std::uint8_t* empty_data() noexcept {
  return const_cast<std::uint8_t*>(&kEmptyMarker);  // never written, never freed
}
}  // namespace

std::uint32_t wire_version() noexcept { return 2; }

// ---------------------------------------------------------------------------
// Buffers

ByteBuffer buffer_alloc(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Panic("buffer size out of range: " + std::to_string(size));
  // calloc may return null for size 0, which the check below would take for lack of memory.
  if (size == 0) return ByteBuffer{0, 0, empty_data()};
  auto* p = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (!p) throw Panic("out of memory allocating a buffer of " + std::to_string(size) + " bytes");
  return ByteBuffer{size, size, p};
}

ByteBuffer buffer_copy(const void* data, std::size_t len) {
  if (len == 0) return ByteBuffer{0, 0, empty_data()};
  auto b = buffer_alloc(len);
  std::memcpy(b.data, data, len);
  return b;
}

ByteBuffer buffer_from_string(std::string_view text) {
  return buffer_copy(text.data(), text.size());
}

// Capacity decides, not length: a buffer of capacity 64 and length 0 is still freed, while the
// shared empty marker, with capacity 0, is left alone.
void buffer_release(ByteBuffer b) noexcept {
  if (b.capacity != 0 && b.data != nullptr) std::free(b.data);
}

// Null data with capacity and length both 0 passes; that is the state a fresh HostReply starts in.
void validate_buffer(const ByteBuffer& b) {
  if (b.data == nullptr && (b.capacity != 0 || b.length != 0))
    throw Panic("invalid buffer: null data with a non-zero capacity or length");
  if (b.length > b.capacity) throw Panic("invalid buffer: length above capacity");
}

std::string_view buffer_view(const ByteBuffer& b) noexcept {
  if (b.data == nullptr || b.length == 0) return {};
  return {reinterpret_cast<const char*>(b.data), static_cast<std::size_t>(b.length)};
}

// ---------------------------------------------------------------------------
// Reader

namespace {
// The failure text for ill-formed UTF-8: where the valid prefix ends and how long
// the bad sequence is, or that the text ends inside a sequence.
std::string utf8_failure(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto step = utf8_next(s, pos);
    if (!step.valid) {
      const auto lead = static_cast<unsigned char>(s[pos]);
      // C2 to F4 are the bytes that can lead a multi-byte sequence. If the bad step starts with
      // one and reaches the end of the text, it counts as cut short: a bad step of 2 at index 1 of
      // a 3-byte text gives 1 + 2 == 3.
      if (pos + step.length == s.size() && lead >= 0xC2 && lead <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
             std::to_string(pos);
    }
    pos += step.length;
  }
  return "invalid utf-8";
}
}  // namespace

// Runs before bytes are touched, so a failed read leaves the cursor where it was. It compares
// against what is left instead of adding to the pointer, so a huge n cannot overflow.
void Reader::need(std::size_t n) const {
  if (left_ < n)
    throw LiftError{"not enough bytes remaining in buffer (" + std::to_string(left_) + " < " +
                    std::to_string(n) + ")"};
}

std::uint8_t Reader::u8() {
  need(1);
  const auto v = *p_;
  ++p_;
  --left_;
  return v;
}

std::uint32_t Reader::u32() {
  need(4);
  std::uint32_t v = 0;
  // The first byte ends up highest: 00 00 01 02 reads as 258 on a host of either byte order.
  for (int i = 0; i < 4; ++i) v = (v << 8) | p_[i];
  p_ += 4;
  left_ -= 4;
  return v;
}

std::uint64_t Reader::u64() {
  need(8);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p_[i];
  p_ += 8;
  left_ -= 8;
  return v;
}

double Reader::f64() {
  const auto bits = u64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

bool Reader::boolean() {
  const auto b = u8();
  if (b > 1) throw LiftError{"unexpected byte for Boolean"};
  return b == 1;
}

bool Reader::option_tag() {
  const auto b = u8();
  if (b > 1) throw LiftError{"unexpected tag byte for Option"};
  return b == 1;
}

std::size_t Reader::count() {
  // The sign bit marks a bad length: FF FF FF FF becomes -1 and fails here instead of asking for 4
  // GiB.
  const auto v = static_cast<std::int32_t>(u32());
  if (v < 0) throw LiftError{"out of range integral type conversion attempted"};
  return static_cast<std::size_t>(v);
}

std::string Reader::text() {
  const auto n = count();
  // Checked before the string is built, so a length larger than the buffer fails without
  // allocating for it.
  need(n);
  std::string s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  left_ -= n;
  if (!is_valid_utf8(s)) throw LiftError{utf8_failure(s)};
  return s;
}

void Reader::finish() const {
  if (left_ != 0)
    throw LiftError{"junk data left in buffer after lifting (count: " + std::to_string(left_) +
                    ")"};
}

// ---------------------------------------------------------------------------
// Writer

void Writer::grow(std::size_t need) {
  // len_ never exceeds cap_, so the subtraction cannot wrap. With cap_ 64, len_ 60 and 100 bytes
  // needed, 128 leaves only 68 free, so the loop goes on to 256.
  if (cap_ - len_ >= need) return;
  std::size_t cap = std::max<std::size_t>(cap_ * 2, 64);
  while (cap - len_ < need) cap *= 2;
  // The result goes to a local first: when realloc fails the old block is still valid, and data_
  // must keep it for the destructor to free.
  auto* p = static_cast<std::uint8_t*>(std::realloc(data_, cap));
  if (!p) throw std::bad_alloc();
  data_ = p;
  cap_ = cap;
}

void Writer::bytes(const void* data, std::size_t n) {
  // An empty write may come with a null pointer, and data_ itself is null until the first growth;
  // memcpy must see neither.
  if (n == 0) return;
  grow(n);
  std::memcpy(data_ + len_, data, n);
  len_ += n;
}

void Writer::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  bytes(b, 4);
}

void Writer::u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  bytes(b, 8);
}

void Writer::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  u64(bits);
}

void Writer::count(std::size_t n) {
  // The length travels as a signed 32-bit number, so a larger one would read back as negative in
  // Reader::count.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw Panic("value too long to encode: " + std::to_string(n));
  u32(static_cast<std::uint32_t>(n));
}

void Writer::text(std::string_view s) {
  count(s.size());
  bytes(s.data(), s.size());
}

// Moves the block to the receiver and leaves the writer empty, so its destructor frees nothing.
// The capacity reported is the allocated size, which can be above the length: 10 bytes written
// give capacity 64.
ByteBuffer Writer::release() noexcept {
  if (len_ == 0) {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
    return ByteBuffer{0, 0, empty_data()};
  }
  ByteBuffer b{cap_, len_, data_};
  data_ = nullptr;
  len_ = cap_ = 0;
  return b;
}

void Codec<TeleopError>::write(Writer& w, const TeleopError& e) {
  // The wire index starts at 1 while the enumerators are cast from 0, so kinds 0 to 6 travel as 1
  // to 7; read() checks that range before casting back.
  w.u32(static_cast<std::uint32_t>(e.kind) + 1);
  w.text(e.detail);
}

TeleopError Codec<TeleopError>::read(Reader& r) {
  const auto index = static_cast<std::int32_t>(r.u32());
  if (index < 1 || index > 7)
    throw LiftError{"Invalid TeleopError enum value: " + std::to_string(index)};
  TeleopError e;
  e.kind = static_cast<TeleopErrorKind>(index - 1);
  e.detail = r.text();
  return e;
}

// ---------------------------------------------------------------------------
// Arguments and the frame

std::string lift_string_arg(OwnedBuffer& owned) {
  // The whole buffer is the text, with no length prefix as Reader::text expects. It is copied
  // because the OwnedBuffer releases the bytes when the export ends.
  return std::string(buffer_view(owned.checked()));
}

bool lift_bool_arg(const char* name, std::int8_t v) {
  if (v != 0 && v != 1) throw ArgError{name, "unexpected byte for Boolean"};
  return v == 1;
}

void set_internal(CallStatus* st, std::string_view text) noexcept {
  if (!st) return;
  // Set before the copy, so the host still sees an internal failure when there is no memory for
  // its text.
  st->code = kCallInternal;
  try {
    st->error_buf = buffer_from_string(text);
  } catch (...) {
    st->error_buf = ByteBuffer{0, 0, nullptr};
  }
}

void set_declared(CallStatus* st, const TeleopError& e) noexcept {
  if (!st) return;
  try {
    // Encoding comes before the code: if it throws, the status must not claim a declared error
    // whose buffer was never filled.
    st->error_buf = lower(e);
    st->code = kCallError;
  } catch (...) {
    set_internal(st, "could not encode the error");
  }
}

// Must be called from inside a catch block, since the bare throw needs a current exception. The
// library's DeclaredError, ArgError and LiftError do not derive from std::exception, so each needs
// its own handler; only DeclaredError gives code 1.
void report_current_exception(CallStatus* st) noexcept {
  try {
    throw;
  } catch (const DeclaredError& e) {
    set_declared(st, e.error);
  } catch (const ArgError& e) {
    set_internal(st, e.message());
  } catch (const LiftError& e) {
    set_internal(st, e.message());
  } catch (const std::exception& e) {
    set_internal(st, e.what());
  } catch (...) {
    set_internal(st, "Unknown panic!");
  }
}

void cell_acquire(void* payload) noexcept {
  // Relaxed order is enough for adding: the caller already holds a count, so the payload cannot go
  // away meanwhile. The ordering that destruction needs is in Cell::release.
  const auto before = strong_count(payload).fetch_add(1, std::memory_order_relaxed);
  if (before < 0 || before == std::numeric_limits<std::int64_t>::max() - 1) {
    std::fputs("teleop: object reference count overflow\n", stderr);
    std::abort();
  }
}

// ---------------------------------------------------------------------------
// Callback tables

namespace {
// Indexed by the CallbackKind value, 0 to 3. Only the pointer is kept, so an installed table must
// stay alive as long as callbacks may be made through it.
std::atomic<const void*> g_tables[4] = {nullptr, nullptr, nullptr, nullptr};
}

void install_table(CallbackKind kind, const void* table) noexcept {
  // Pairs with the acquire load in installed_table: a thread that sees the pointer also sees what
  // was written into the table before it was installed.
  g_tables[static_cast<int>(kind)].store(table, std::memory_order_release);
}

const void* installed_table(CallbackKind kind) noexcept {
  return g_tables[static_cast<int>(kind)].load(std::memory_order_acquire);
}

const char* callback_interface_name(CallbackKind kind) noexcept {
  switch (kind) {
    case CallbackKind::Arm:
      return "ArmCallbacks";
    case CallbackKind::Operator:
      return "OperatorCallbacks";
    case CallbackKind::Rpc:
      return "RpcCallback";
    case CallbackKind::Cloud:
      return "CloudHooks";
  }
  return "?";
}

HostObject::~HostObject() {
  // Looks the table up without table_or_panic, because a Panic thrown from a destructor would
  // terminate the process.
  if (const auto* t = static_cast<const TableHead*>(installed_table(kind_)); t && t->release) {
    t->release(handle_);
  }
}

const void* table_or_panic(CallbackKind kind) {
  const void* t = installed_table(kind);
  if (!t)
    throw Panic(std::string("no callback table installed for ") + callback_interface_name(kind));
  return t;
}

// Code 1 is a failure here because the method declares no error. The remaining codes are treated
// as internal failures whose buffer holds plain text.
void settle_unit(HostReply& reply) {
  if (reply.status.code == kCallOk) return;
  if (reply.status.code == kCallError)
    throw Panic("Callback interface method returned unexpected error");
  validate_buffer(reply.status.error_buf);
  throw Panic("Callback interface failure: " + std::string(buffer_view(reply.status.error_buf)));
}

TeleopError settle_error(HostReply& reply) {
  validate_buffer(reply.status.error_buf);
  try {
    // lift_bytes also rejects left-over bytes, so an error followed by junk ends in the Panic
    // below.
    return lift_bytes<TeleopError>(reply.status.error_buf.data, reply.status.error_buf.length);
  } catch (const LiftError& e) {
    throw Panic("Callback interface error could not be read: " + e.message());
  }
}

void settle_failure(HostReply& reply) {
  validate_buffer(reply.status.error_buf);
  throw Panic(std::string(buffer_view(reply.status.error_buf)));
}

TeleopStatus settle_status(HostReply& reply) {
  if (reply.status.code == kCallOk) return ok_unit;
  if (reply.status.code == kCallError) return err(settle_error(reply));
  settle_failure(reply);
}

// ---------------------------------------------------------------------------
// The blocking pool behind the futures: started on first use, grows on demand, a
// thread leaves after a while without work. Never torn down (leaked on purpose so
// that its threads never see it destroyed).

namespace {

// mu_ guards the queue and both counts. idle_ counts the threads waiting in loop(), threads_ those
// started and not yet gone.
class BlockingPool {
 public:
  // How long an idle thread waits for more work before it leaves.
  static constexpr auto kKeepAlive = std::chrono::seconds(2);

  static BlockingPool& instance() {
    static auto* pool = new BlockingPool();
    return *pool;
  }

  void submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // A woken thread counts as idle until it holds the lock again, so a non-zero idle_ alone does
    // not mean one is free. Comparing with the queue covers this: one idle thread and two queued
    // jobs start a second thread.
    if (jobs_.size() > static_cast<std::size_t>(idle_)) {
      // Counted before the start and under the lock. The new thread blocks on mu_ at the top of
      // loop() until submit lets go, and its Leave guard takes the count back at the end.
      ++threads_;
      auto started = start_named_thread("teleop-blocking", [this] { loop(); });
      if (!started.ok()) {
        --threads_;
        if (threads_ == 0) {
          // No thread at all: run here rather than lose the job.
          auto j = std::move(jobs_.back());
          jobs_.pop_back();
          lock.unlock();
          run_guarded(j);
          return;
        }
      } else {
        started->detach();
      }
    }
    cv_.notify_one();
  }

 private:
  // A failed job is logged and dropped so the thread can take the next one; an ordinary exception
  // escaping the thread's function would terminate the process.
  static void run_guarded(std::function<void()>& job) {
    try {
      job();
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): let it go
    } catch (...) {
      TLOG_ERROR(kLogTarget, "a blocking job failed");
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    struct Leave {  // the count stays right however the thread ends
      BlockingPool* pool;
      std::unique_lock<std::mutex>* lock;
      ~Leave() {
        // A thread ended in the middle of a job unwinds with the lock released, and threads_ may
        // only change under it. The guard is declared after the lock, so the lock still exists
        // here.
        if (!lock->owns_lock()) lock->lock();
        --pool->threads_;
      }
    } leave{this, &lock};
    for (;;) {
      ++idle_;
      // On timeout the result is the predicate's, checked under the lock, so a thread leaves only
      // when the queue is empty and a job queued at the last moment is still taken.
      const bool got = cv_.wait_for(lock, kKeepAlive, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(job);
      // Cleared while unlocked: left to the end of the iteration, the job's captures would be
      // destroyed under mu_, holding up the other threads.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int threads_ = 0;
};

// Numbers the jobs for the failure texts in run_job.
std::atomic<std::uint64_t> g_next_job_id{1};

}  // namespace

// What a future shares with its job.
struct FutureShared {
  // Guards the fields below, which host calls and the pool thread both use. The first poll moves
  // step to Waiting; job_done is set by the job's thread, but only a later poll turns that into
  // Finished.
  std::mutex mu;
  enum class Step { NotStarted, Waiting, Finished } step = Step::NotStarted;
  bool cancelled = false;
  bool job_done = false;
  bool is_connect = true;
  std::function<TeleopStatus()> job;
  std::optional<TeleopStatus> outcome;
  // The continuation of the poll still waiting. Whoever takes it swaps in null, so the job's end
  // and a cancel cannot both call it.
  FutureContinuation cont = nullptr;
  std::uint64_t cont_data = 0;
};

using FutureCell = Cell<std::shared_ptr<FutureShared>>;

void* make_future(std::function<TeleopStatus()> job, bool is_connect) {
  // The cell holds a shared_ptr so that a running job can keep its own reference; freeing the
  // handle then does not destroy the state under it.
  auto shared = std::make_shared<FutureShared>();
  shared->job = std::move(job);
  shared->is_connect = is_connect;
  return FutureCell::make(std::move(shared));
}

namespace {

void run_job(const std::shared_ptr<FutureShared>& f, std::function<TeleopStatus()> job,
             std::uint64_t id) {
  TeleopStatus outcome = ok_unit;
  try {
    outcome = job();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    outcome = err(TeleopError::state("task " + std::to_string(id) + " panicked with message " +
                                     debug_quoted(e.what())));
  } catch (...) {
    outcome = err(TeleopError::state("task " + std::to_string(id) + " panicked"));
  }
  // Done before job_done is set, so the reference is already given back when the host learns that
  // the job ended.
  job = nullptr;  // the object's reference goes with it
  FutureContinuation cont = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(f->mu);
    f->job_done = true;
    f->outcome = f->is_connect ? std::move(outcome) : TeleopStatus(ok_unit);
    std::swap(cont, f->cont);
    data = f->cont_data;
  }
  // Called outside the lock because the host may poll or free from inside it, and both take the
  // same mutex. Wake is not the result: it asks for another poll, which finds job_done and answers
  // Ready.
  if (cont) cont(data, kPollWake);
}

}  // namespace

void future_poll(void* handle, FutureContinuation cont, std::uint64_t data) {
  // Copies the shared_ptr, so the state and its mutex outlive a continuation that frees the
  // handle.
  auto f = FutureCell::get(handle);
  bool ready = false;
  {
    std::lock_guard lock(f->mu);
    // Tested first, so a future cancelled before its first poll answers Ready and its job is never
    // started.
    if (f->cancelled || f->step == FutureShared::Step::Finished) {
      ready = true;
    } else {
      if (f->step == FutureShared::Step::NotStarted) {
        f->step = FutureShared::Step::Waiting;
        const auto id = g_next_job_id.fetch_add(1);
        auto job = std::move(f->job);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        f->job = nullptr;
        if (!job) job = [] { return TeleopStatus(ok_unit); };
        BlockingPool::instance().submit(
            [f, job = std::move(job), id]() mutable { run_job(f, std::move(job), id); });
      }
      if (f->job_done) {
        f->step = FutureShared::Step::Finished;
        ready = true;
      } else {
        // Only the newest poll's continuation is kept; an earlier one still waiting is replaced
        // without being called.
        f->cont = cont;
        f->cont_data = data;
      }
    }
  }
  if (ready && cont) cont(data, kPollReady);
}

// Does not stop a job that has started: it only marks the future and answers the waiting poll with
// Ready, so that future_complete can report code 3. After Finished it changes nothing, and the
// outcome stays readable.
void future_cancel(void* handle) {
  auto f = FutureCell::get(handle);
  FutureContinuation cont = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(f->mu);
    if (f->step == FutureShared::Step::Finished) return;
    f->cancelled = true;
    std::swap(cont, f->cont);
    data = f->cont_data;
  }
  if (cont) cont(data, kPollReady);
}

// Meant to follow a Ready poll. Success leaves the status untouched. The error is copied under the
// lock and encoded after it, and the outcome stays in place.
void future_complete(void* handle, CallStatus* st) {
  auto f = FutureCell::get(handle);
  std::optional<TeleopError> error;
  {
    std::lock_guard lock(f->mu);
    if (f->cancelled) {
      if (st) st->code = kCallCancelled;
      return;
    }
    if (f->step != FutureShared::Step::Finished || !f->outcome) {
      set_internal(st, "future completed before it was ready");
      return;
    }
    if (!f->outcome->ok()) error = f->outcome->error();
  }
  if (error) set_declared(st, *error);
}

// A job already running goes on with its own reference to the state, but finds no continuation to
// call. One that never started is destroyed here unrun, along with what it captured.
void future_free(void* handle) {
  std::function<TeleopStatus()> unstarted;  // released outside the lock
  {
    auto& f = FutureCell::get(handle);
    std::lock_guard lock(f->mu);
    f->cont = nullptr;  // the host's continuation data goes with the future
    unstarted = std::move(f->job);
    f->job = nullptr;
  }
  unstarted = nullptr;
  FutureCell::release(handle);
}

}  // namespace teleop::binding
