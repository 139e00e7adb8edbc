// The binding interface as a C host speaks it: the shared library loaded with dlopen, host
// callback tables written here, futures polled by hand.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Layout contract for buffers passed by value across the library boundary. Functions are fetched
// by name, so the compiler cannot check this struct against the library's: field order and widths
// must be kept in step by hand.
struct Buf {
  std::uint64_t capacity;
  std::uint64_t length;
  std::uint8_t* data;
};
// As the tests below read it, code 0 is success, 1 a serialized error that the method declares, 2
// a failure whose buffer holds plain text, and 3 a cancelled future. A filled error_buf belongs to
// the caller, who empties it with take.
struct Status {
  std::int8_t code;
  Buf error_buf;
};

class Library {
 public:
  Library() {
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test. RTLD_LOCAL
    // keeps the library's symbols out of the global scope, so lookups have to go through this
    // handle.
    handle_ = ::dlopen(TELEOP_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // dlerror's text can be overwritten by a later dl call, so it is copied into a string at once.
    if (!handle_) error_ = ::dlerror();
  }
  // F is a plain function type that the cast takes on faith: a wrong signature still compiles and
  // breaks only when called. An unknown name gives a null pointer.
  template <class F>
  F* fn(const std::string& name) const {
    return reinterpret_cast<F*>(::dlsym(handle_, name.c_str()));
  }
  bool ok() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

const Library& lib() {
  static Library l;
  return l;
}

// Prefix for the object and callback functions. The buffer, future and contract version symbols
// start with "ffi_" instead and are spelled out in full where they are used.
const std::string kNs = "zentrova_teleop_ffi_";

// The bytes must come from the library's allocator, because the library's own free releases them,
// whichever side ends up holding the buffer. The length is left as alloc returned it.
Buf make(const std::string& bytes) {
  Status st{};
  auto* alloc = lib().fn<Buf(std::uint64_t, Status*)>("ffi_zentrova_teleop_buffer_alloc");
  Buf b = alloc(bytes.size(), &st);
  // memcpy needs valid pointers even for zero bytes, and an empty buffer need not have one.
  if (!bytes.empty()) std::memcpy(b.data, bytes.data(), bytes.size());
  return b;
}

// Copies the bytes out and then frees the buffer, so each Buf may be taken only once. A
// std::string cannot be built from a null pointer, hence the stand-by "" for empty buffers.
std::string take(Buf b) {
  std::string s(b.data && b.length ? reinterpret_cast<const char*>(b.data) : "", b.length);
  Status st{};
  lib().fn<void(Buf, Status*)>("ffi_zentrova_teleop_buffer_free")(b, &st);
  return s;
}

// Most significant byte first, the order the serialized records use for integers, lengths and enum
// tags: be32(258) gives the bytes 00 00 01 02.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// ---- a host arm whose replies each test scripts
struct Reply {
  std::int8_t code = 0;
  std::string bytes;  // the result (code 0) or the error buffer
};

// Guards g_replies and g_released, which the table's callbacks touch on whatever thread the
// library calls them.
std::mutex g_mu;
std::map<std::string, Reply> g_replies;
std::vector<std::uint64_t> g_released;

void answer(const char* method, void* result, Status* st) {
  std::lock_guard lock(g_mu);
  // operator[] adds a default Reply for a method nobody scripted, which then answers code 0 with
  // no bytes.
  const auto& r = g_replies[method];
  st->code = r.code;
  if (r.code == 0) {
    if (result) *static_cast<Buf*>(result) = make(r.bytes);
  } else {
    st->error_buf = make(r.bytes);
  }
}

// The library receives this table as an untyped pointer, so position alone decides which function
// is called. Many entries share one signature, and two swapped by mistake would still compile.
struct ArmTable {
  void (*release)(std::uint64_t);
  std::uint64_t (*clone)(std::uint64_t);
  void (*descriptor)(std::uint64_t, void*, Status*);
  void (*limits)(std::uint64_t, void*, Status*);
  void (*read_joints)(std::uint64_t, void*, Status*);
  void (*read_images)(std::uint64_t, void*, Status*);
  void (*write_joints)(std::uint64_t, Buf, void*, Status*);
  void (*telemetry)(std::uint64_t, void*, Status*);
  void (*torque_enable)(std::uint64_t, std::int8_t, void*, Status*);
  void (*connect)(std::uint64_t, void*, Status*);
  void (*disconnect)(std::uint64_t, void*, Status*);
};

// Filled by position from lambdas without captures, which convert to plain function pointers. The
// clone entry returns the handle plus 2, so a copy of 41 shows up as 43 and can be told from its
// source. Static storage keeps the installed pointer valid between tests.
const ArmTable kArmTable = {
    [](std::uint64_t h) {
      std::lock_guard lock(g_mu);
      g_released.push_back(h);
    },
    [](std::uint64_t h) { return h + 2; },
    [](std::uint64_t, void* r, Status* s) { answer("descriptor", r, s); },
    [](std::uint64_t, void* r, Status* s) { answer("limits", r, s); },
    [](std::uint64_t, void* r, Status* s) { answer("read_joints", r, s); },
    [](std::uint64_t, void* r, Status* s) { answer("read_images", r, s); },
    [](std::uint64_t, Buf joints, void* r, Status* s) {
      (void)take(joints);
      answer("write_joints", r, s);
    },
    [](std::uint64_t, void* r, Status* s) { answer("telemetry", r, s); },
    [](std::uint64_t, std::int8_t, void* r, Status* s) { answer("torque_enable", r, s); },
    [](std::uint64_t, void* r, Status* s) { answer("connect", r, s); },
    [](std::uint64_t, void* r, Status* s) { answer("disconnect", r, s); },
};

class BindingHostTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no symbol is looked up in a library that did
  // not load.
  void SetUp() override { ASSERT_TRUE(lib().ok()) << lib().error(); }
};

TEST_F(BindingHostTest, ContractVersionIsThirty) {
  EXPECT_EQ(lib().fn<std::uint32_t()>("ffi_zentrova_teleop_contract_version")(), 30u);
}

// No test here installs a CloudHooks table, so the result does not depend on the order in which
// the tests run.
TEST_F(BindingHostTest, AMissingTableFailsBeforeAnyHostCode) {
  Status st{};
  lib().fn<void(std::uint64_t, Status*)>(kNs + "fn_method_cloudhooks_start")(7, &st);
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(take(st.error_buf), "no callback table installed for CloudHooks");
}

TEST_F(BindingHostTest, HostRepliesAreSettledByTheMethodsShape) {
  lib().fn<void(const void*)>(kNs + "fn_init_callback_vtable_armcallbacks")(&kArmTable);
  struct Case {
    const char* method;
    Reply reply;
    std::int8_t code;
    std::string text;  // code 2: the whole text; code 1: the error buffer
  };
  // Enum tag 3, text length 4, then the text: 12 bytes in all.
  const std::string driver_error = be32(3) + be32(4) + "busy";
  // write_joints can report a typed error, so a readable code 1 passes through unchanged, while
  // tag 9 matches no variant and turns into code 2. The other methods shown have no error to
  // declare, so their code 1 becomes a fixed text. Bytes that do not parse also fail: an empty
  // descriptor lacks its first 4 bytes, and an Option tag is 0 or 1, not 2. The lone zero byte
  // needs an explicit length, or the string would be empty.
  const Case cases[] = {
      {"disconnect", {1, driver_error}, 2, "Callback interface method returned unexpected error"},
      {"disconnect", {2, "bus gone"}, 2, "Callback interface failure: bus gone"},
      {"write_joints",
       {1, be32(9) + be32(0)},
       2,
       "Callback interface error could not be read: Invalid TeleopError enum value: 9"},
      {"write_joints", {1, driver_error}, 1, driver_error},
      {"write_joints", {2, "raised"}, 2, "raised"},
      {"descriptor",
       {0, ""},
       2,
       "Callback interface failure: not enough bytes remaining in buffer (0 < 4)"},
      {"descriptor", {1, driver_error}, 2, "Callback interface method returned unexpected error"},
      {"telemetry", {0, "\x02"}, 2, "Callback interface failure: unexpected tag byte for Option"},
      {"telemetry", {0, std::string("\x00", 1)}, 0, ""},
  };
  for (const auto& c : cases) {
    {
      // Released before the library is called, because the callbacks lock the same non-recursive
      // mutex and would deadlock.
      std::lock_guard lock(g_mu);
      g_replies[c.method] = c.reply;
      g_released.clear();
    }
    Status st{};
    const std::string name = kNs + "fn_method_armcallbacks_" + c.method;
    Buf result{0, 0, nullptr};
    // The three shapes need three signatures: write_joints takes an extra buffer, here a map with
    // a count of 0, disconnect returns nothing, and the rest return a buffer.
    if (std::string(c.method) == "write_joints") {
      lib().fn<void(std::uint64_t, Buf, Status*)>(name)(41, make(be32(0)), &st);
    } else if (std::string(c.method) == "disconnect") {
      lib().fn<void(std::uint64_t, Status*)>(name)(41, &st);
    } else {
      result = lib().fn<Buf(std::uint64_t, Status*)>(name)(41, &st);
    }
    EXPECT_EQ(st.code, c.code) << c.method << " " << int(c.reply.code);
    if (c.code != 0) {
      EXPECT_EQ(take(st.error_buf), c.text) << c.method;
      EXPECT_EQ(result.data, nullptr);  // the zero value
    } else {
      (void)take(result);
    }
    std::lock_guard lock(g_mu);
    // Comparing the whole list catches both a handle that was never released and one released
    // twice, on success and failure alike.
    EXPECT_EQ(g_released, std::vector<std::uint64_t>{41}) << "released once: " << c.method;
  }
  // Clone and free of a host handle go through the table.
  Status st{};
  EXPECT_EQ(lib().fn<std::uint64_t(std::uint64_t, Status*)>(kNs + "fn_clone_armcallbacks")(41, &st),
            43u);
  lib().fn<void(std::uint64_t, Status*)>(kNs + "fn_free_armcallbacks")(43, &st);
  std::lock_guard lock(g_mu);
  // Only the last entry is checked, since the 41 from the final case is still in the list.
  EXPECT_EQ(g_released.back(), 43u);
}

// ---- futures

struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  // Codes received but not yet consumed by the polling loop; guarded by mu.
  std::vector<std::int8_t> calls;
};

// The library hands back the integer it was given, here the address of a Waker on the test's
// stack. Notifying under the lock keeps the waiter from returning before notify_all has finished.
void wake(std::uint64_t data, std::int8_t code) {
  auto* w = reinterpret_cast<Waker*>(data);
  std::lock_guard lock(w->mu);
  w->calls.push_back(code);
  w->cv.notify_all();
}

// Five strings, each with a 4-byte length in front, then one byte for the loopback flag. Fields
// carry no names, so their order is the format.
std::string loopback_config(const std::string& meeting) {
  auto str = [](const std::string& s) { return be32(static_cast<std::uint32_t>(s.size())) + s; };
  return str(meeting) + str("") + str("robot") + str("") + str("") + std::string(1, '\1');
}

TEST_F(BindingHostTest, ConnectAsyncRunsOffTheHostThreadAndCancelGivesCodeThree) {
  using Poll = void(void*, void (*)(std::uint64_t, std::int8_t), std::uint64_t);
  // A future is polled until its callback brings code 0, then completed for its result, then freed
  // once.
  auto* poll = lib().fn<Poll>("ffi_zentrova_teleop_future_poll_void");
  auto* complete = lib().fn<void(void*, Status*)>("ffi_zentrova_teleop_future_complete_void");
  auto* cancel = lib().fn<void(void*)>("ffi_zentrova_teleop_future_cancel_void");
  auto* free_future = lib().fn<void(void*)>("ffi_zentrova_teleop_future_free_void");
  auto* make_leader =
      lib().fn<void*(Buf, Buf, std::uint64_t, Status*)>(kNs + "fn_constructor_leaderhandle_new");
  auto* connect_async = lib().fn<void*(void*)>(kNs + "fn_method_leaderhandle_connect_async");
  auto* clone = lib().fn<void*(void*, Status*)>(kNs + "fn_clone_leaderhandle");
  auto* free_leader = lib().fn<void(void*, Status*)>(kNs + "fn_free_leaderhandle");

  // A non-loopback leader without a token: connect fails with Config, on the pool.
  std::string cfg = loopback_config("binding-host-async");
  // The flag is the last byte, so this turns loopback off and leaves the token empty.
  cfg.back() = '\0';
  // Read purely by position: 44 bytes that must follow the settings record field by field.
  const std::string settings = be32(50) + be32(10) + std::string(8, '\0') + std::string(1, '\0') +
                               std::string(24, '\0') + std::string(1, '\1') + std::string(1, '\0') +
                               std::string(1, '\0');
  Status st{};
  void* leader = make_leader(make(cfg), make(settings), 51, &st);
  ASSERT_EQ(st.code, 0) << take(st.error_buf);
  ASSERT_NE(leader, nullptr);

  // The call uses up the handle it gets, so it is given a clone and leader stays valid for the
  // second round and the final free.
  void* fut = connect_async(clone(leader, &st));
  Waker w;
  for (;;) {
    poll(fut, &wake, reinterpret_cast<std::uint64_t>(&w));
    // Locked only after poll returns, since wake may run inside poll on this very thread. The
    // predicate covers a wake that came before the wait, and the time limit turns a lost one into
    // a failure.
    std::unique_lock lock(w.mu);
    ASSERT_TRUE(w.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !w.calls.empty(); }));
    const auto code = w.calls.back();
    w.calls.clear();
    if (code == 0) break;
  }
  Status done{};
  complete(fut, &done);
  EXPECT_EQ(done.code, 1);
  const std::string no_token = "no token: pass token= or set ZENTROVA_TOKEN";
  // The Config error is tag 2, the length 43, then the text.
  EXPECT_EQ(take(done.error_buf),
            be32(2) + be32(static_cast<std::uint32_t>(no_token.size())) + no_token);
  free_future(fut);

  // Cancelled before its end: complete reports code 3.
  fut = connect_async(clone(leader, &st));
  // Cancelled without a single poll, so code 3 cannot be confused with the code 1 that this same
  // connect gives when it runs to its end.
  cancel(fut);
  Status cancelled{};
  complete(fut, &cancelled);
  EXPECT_EQ(cancelled.code, 3);
  free_future(fut);
  free_leader(leader, &st);
  EXPECT_EQ(st.code, 0);

  // The pool's idle threads leave on their own (and none is left running at exit).
  const auto pool_threads = [] {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "teleop-blocking";
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool_threads() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Counted afresh, so running out of time fails with the number of threads still alive.
  EXPECT_EQ(pool_threads(), 0);
}

}  // namespace
