// The call frame of the binding interface, shared by every export.
//
// Compound values cross the boundary in ByteBuffers (owned byte arrays, freed by
// whoever receives them, always through this library's allocator). Every export
// takes a CallStatus last and reports through it: 0 success (the record untouched),
// 1 the declared error (a TeleopError in its buffer form), 2 an internal failure (its
// text), 3 a cancelled future. Nothing thrown inside an export reaches the host.
//
// Values are written (lowered) and read (lifted) by Codec<T>: big-endian numbers,
// length-prefixed strings, tagged options, counted sequences and maps, records field
// by field, enumerations as their 1-based index.
//
// Objects handed to the host live in reference-counted cells: the host's handle
// points at the payload, the strong count is the word 16 bytes before it and the
// weak count the word 8 bytes before it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/teleop_error.hpp"

#define TELEOP_EXPORT extern "C" __attribute__((visibility("default")))

namespace teleop::binding {

struct ByteBuffer {
  std::uint64_t capacity;
  std::uint64_t length;
  std::uint8_t* data;
};
static_assert(sizeof(ByteBuffer) == 24);

struct ForeignBytes {
  std::int32_t len;
  const std::uint8_t* data;
};
static_assert(sizeof(ForeignBytes) == 16);

struct CallStatus {
  std::int8_t code;
  ByteBuffer error_buf;
};
static_assert(sizeof(CallStatus) == 32);

inline constexpr std::int8_t kCallOk = 0;
inline constexpr std::int8_t kCallError = 1;
inline constexpr std::int8_t kCallInternal = 2;
inline constexpr std::int8_t kCallCancelled = 3;

inline constexpr std::uint32_t kContractVersion = 30;

std::uint32_t wire_version() noexcept;

// ---------------------------------------------------------------------------
// Failures inside an export

// A value that cannot be read; its detail is the whole message.
struct LiftError {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
};

// An argument that could not be lifted: "Failed to convert arg '{name}':\n{detail}".
struct ArgError {
  std::string name;
  std::string detail;

  std::string message() const { return "Failed to convert arg '" + name + "':\n" + detail; }
};

// An internal failure with a message (the library's panic).
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Buffers: malloc'd, so the host frees what the library made and the other way round.

ByteBuffer buffer_alloc(std::uint64_t size);  // zero-filled; throws Panic when out of range
ByteBuffer buffer_copy(const void* data, std::size_t len);
ByteBuffer buffer_from_string(std::string_view text);
void buffer_release(ByteBuffer b) noexcept;
// Throws Panic for a buffer that breaks the invariants (null data with a non-zero
// capacity or length, length above capacity).
void validate_buffer(const ByteBuffer& b);
std::string_view buffer_view(const ByteBuffer& b) noexcept;

// An argument buffer taken over by an export: released on every path (unless it
// was malformed, which the library cannot release).
class OwnedBuffer {
 public:
  explicit OwnedBuffer(ByteBuffer b) noexcept : b_(b) {}
  ~OwnedBuffer() {
    if (release_) buffer_release(b_);
  }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  // Validates; a malformed buffer is an internal failure and stays unreleased.
  const ByteBuffer& checked() {
    try {
      validate_buffer(b_);
    } catch (...) {
      release_ = false;
      throw;
    }
    return b_;
  }

 private:
  ByteBuffer b_;
  bool release_ = true;
};

// ---------------------------------------------------------------------------
// Reading and writing the nested encoding

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t len) noexcept : p_(data), left_(len) {}
  explicit Reader(const ByteBuffer& b) noexcept : p_(b.data), left_(b.length) {}

  void need(std::size_t n) const;
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  double f64();
  bool boolean();
  bool option_tag();
  std::size_t count();  // an i32 length or count; negative fails
  std::string text();   // a nested string, UTF-8 checked
  std::size_t left() const noexcept { return left_; }
  // Fails with the junk text when bytes are left over.
  void finish() const;

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

class Writer {
 public:
  Writer() = default;
  ~Writer() { std::free(data_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void bytes(const void* data, std::size_t n);
  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void f64(double v);
  void count(std::size_t n);  // above i32 range: Panic
  void text(std::string_view s);
  // Hands the bytes out as a buffer owned by the receiver.
  ByteBuffer release() noexcept;

 private:
  void grow(std::size_t need);
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// ---------------------------------------------------------------------------
// Codec<T>: the nested encoding of one C++ type. Records and enumerations are
// specialised by the generated code.

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.u8(v ? 1 : 0); }
  static bool read(Reader& r) { return r.boolean(); }
};
template <>
struct Codec<std::uint8_t> {
  static void write(Writer& w, std::uint8_t v) { w.u8(v); }
  static std::uint8_t read(Reader& r) { return r.u8(); }
};
template <>
struct Codec<std::uint32_t> {
  static void write(Writer& w, std::uint32_t v) { w.u32(v); }
  static std::uint32_t read(Reader& r) { return r.u32(); }
};
template <>
struct Codec<std::int32_t> {
  static void write(Writer& w, std::int32_t v) { w.u32(static_cast<std::uint32_t>(v)); }
  static std::int32_t read(Reader& r) { return static_cast<std::int32_t>(r.u32()); }
};
template <>
struct Codec<std::uint64_t> {
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static std::uint64_t read(Reader& r) { return r.u64(); }
};
template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.f64(v); }
  static double read(Reader& r) { return r.f64(); }
};
template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.text(v); }
  static std::string read(Reader& r) { return r.text(); }
};
template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
  static std::optional<T> read(Reader& r) {
    if (!r.option_tag()) return std::nullopt;
    return Codec<T>::read(r);
  }
};
template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.count(v.size());
    for (const auto& e : v) Codec<T>::write(w, e);
  }
  static std::vector<T> read(Reader& r) {
    const auto n = r.count();
    std::vector<T> out;
    out.reserve(std::min<std::size_t>(n, r.left()));
    for (std::size_t i = 0; i < n; ++i) out.push_back(Codec<T>::read(r));
    return out;
  }
};
template <class K, class V, class C>
struct Codec<std::map<K, V, C>> {
  static void write(Writer& w, const std::map<K, V, C>& m) {
    w.count(m.size());
    for (const auto& [k, v] : m) {
      Codec<K>::write(w, k);
      Codec<V>::write(w, v);
    }
  }
  static std::map<K, V, C> read(Reader& r) {
    const auto n = r.count();
    std::map<K, V, C> out;
    for (std::size_t i = 0; i < n; ++i) {
      K k = Codec<K>::read(r);
      out.insert_or_assign(std::move(k), Codec<V>::read(r));  // a repeated key: the later wins
    }
    return out;
  }
};
template <>
struct Codec<TeleopError> {
  static void write(Writer& w, const TeleopError& e);
  static TeleopError read(Reader& r);
};

// A whole nested value in a fresh buffer.
template <class T>
ByteBuffer lower(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.release();
}

// A whole nested value from a buffer's bytes; left-over bytes fail.
template <class T>
T lift_bytes(const std::uint8_t* data, std::size_t len) {
  Reader r(data, len);
  T v = Codec<T>::read(r);
  r.finish();
  return v;
}

// ---------------------------------------------------------------------------
// Arguments

template <class T>
T lift_arg(const char* name, OwnedBuffer& owned) {
  const auto& b = owned.checked();
  try {
    return lift_bytes<T>(b.data, b.length);
  } catch (const LiftError& e) {
    throw ArgError{name, e.detail};
  }
}

// A top-level string argument: the buffer's bytes, unchecked.
std::string lift_string_arg(OwnedBuffer& owned);
bool lift_bool_arg(const char* name, std::int8_t v);

// ---------------------------------------------------------------------------
// The frame

void set_internal(CallStatus* st, std::string_view text) noexcept;
void set_declared(CallStatus* st, const TeleopError& e) noexcept;
// Reports the exception being handled on `st`.
void report_current_exception(CallStatus* st) noexcept;

template <class R>
R zero_value() {
  if constexpr (std::is_same_v<R, ByteBuffer>) {
    return ByteBuffer{0, 0, nullptr};
  } else if constexpr (std::is_void_v<R>) {
    return;
  } else {
    return R{};
  }
}

// Runs `body` (which returns the export's result) with every failure captured.
template <class F>
auto call_frame(CallStatus* st, F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    report_current_exception(st);
  }
  return zero_value<R>();
}

// Thrown by an export body to end with code 1.
struct DeclaredError {
  TeleopError error;
};

template <class T>
T take_declared(TeleopResult<T>&& r) {
  if (!r.ok()) throw DeclaredError{std::move(r).error()};
  return std::move(r).value();
}
inline void take_declared(TeleopStatus&& r) {
  if (!r.ok()) throw DeclaredError{std::move(r).error()};
}

// ---------------------------------------------------------------------------
// Reference-counted cells

inline constexpr std::size_t kCellHeader = 16;

inline std::atomic<std::int64_t>& strong_count(void* payload) noexcept {
  return *reinterpret_cast<std::atomic<std::int64_t>*>(static_cast<char*>(payload) - 16);
}
inline std::atomic<std::int64_t>& weak_count(void* payload) noexcept {
  return *reinterpret_cast<std::atomic<std::int64_t>*>(static_cast<char*>(payload) - 8);
}

// Adds one strong count; aborts the process when the count would overflow.
void cell_acquire(void* payload) noexcept;

template <class T>
struct Cell {
  static constexpr std::size_t kAlign = alignof(T) > 16 ? alignof(T) : 16;
  static_assert(alignof(T) <= 16, "payload must sit 16 bytes after the counts");

  template <class... A>
  static void* make(A&&... args) {
    void* mem = ::operator new (kCellHeader + sizeof(T), std::align_val_t{kAlign});
    auto* base = static_cast<char*>(mem);
    new (base) std::atomic<std::int64_t>(1);
    new (base + 8) std::atomic<std::int64_t>(1);  // the strong counts' own weak count
    try {
      new (base + kCellHeader) T(std::forward<A>(args)...);
    } catch (...) {
      ::operator delete (mem, std::align_val_t{kAlign});
      throw;
    }
    return base + kCellHeader;
  }
  static T& get(void* payload) noexcept { return *static_cast<T*>(payload); }
  // Gives one strong count back; the last one destroys the payload.
  static void release(void* payload) noexcept {
    if (strong_count(payload).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    static_cast<T*>(payload)->~T();
    if (weak_count(payload).fetch_sub(1, std::memory_order_acq_rel) == 1)
      ::operator delete (static_cast<char*>(payload) - kCellHeader, std::align_val_t{kAlign});
  }
};

// One strong count of an object taken over from the host for one call.
template <class T>
class CellRef {
 public:
  explicit CellRef(void* payload) noexcept : p_(payload) {}
  ~CellRef() {
    if (p_) Cell<T>::release(p_);
  }
  CellRef(const CellRef&) = delete;
  CellRef& operator=(const CellRef&) = delete;
  T& operator*() const noexcept { return Cell<T>::get(p_); }
  T* operator->() const noexcept { return &Cell<T>::get(p_); }
  void* get() const noexcept { return p_; }

 private:
  void* p_;
};

// ---------------------------------------------------------------------------
// Callback tables and host objects

enum class CallbackKind : std::uint8_t { Arm = 0, Operator = 1, Rpc = 2, Cloud = 3 };

void install_table(CallbackKind kind, const void* table) noexcept;
const void* installed_table(CallbackKind kind) noexcept;
const char* callback_interface_name(CallbackKind kind) noexcept;
// The installed table; Panic (before any host code runs) when none is installed.
const void* table_or_panic(CallbackKind kind);

// The first two entries of every host table.
struct TableHead {
  void (*release)(std::uint64_t handle);
  std::uint64_t (*clone)(std::uint64_t handle);
};

// The host object behind an odd handle: releases it exactly once when the last
// library reference goes.
class HostObject {
 public:
  HostObject(CallbackKind kind, std::uint64_t handle) noexcept : kind_(kind), handle_(handle) {}
  ~HostObject();
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  std::uint64_t handle() const noexcept { return handle_; }
  const void* table() const { return table_or_panic(kind_); }

 private:
  CallbackKind kind_;
  std::uint64_t handle_;
};

// Outcome of one host call (the status and result slot after the host returned).
struct HostReply {
  CallStatus status{0, {0, 0, nullptr}};
  ByteBuffer result{0, 0, nullptr};
  ~HostReply() {
    buffer_release(status.error_buf);
    buffer_release(result);
  }
};

// Settling a reply, by the method's declared shape; every other outcome panics.
// A value, no error declared:
template <class T>
T settle_value(HostReply& reply);
// Nothing, no error declared:
void settle_unit(HostReply& reply);
// A TeleopError from a code-1 reply (a reply that cannot be read panics).
TeleopError settle_error(HostReply& reply);
// The panic for a reply with another code: its text is the error buffer's bytes.
[[noreturn]] void settle_failure(HostReply& reply);

template <class T>
T settle_value(HostReply& reply) {
  if (reply.status.code == kCallOk) {
    try {
      validate_buffer(reply.result);
      return lift_bytes<T>(reply.result.data, reply.result.length);
    } catch (const LiftError& e) {
      throw Panic("Callback interface failure: " + e.message());
    }
  }
  if (reply.status.code == kCallError)
    throw Panic("Callback interface method returned unexpected error");
  validate_buffer(reply.status.error_buf);
  throw Panic("Callback interface failure: " + std::string(buffer_view(reply.status.error_buf)));
}

// A value or the declared error (read_joints, call).
template <class T, class Lift>
TeleopResult<T> settle_result(HostReply& reply, Lift&& lift) {
  if (reply.status.code == kCallOk) {
    validate_buffer(reply.result);
    try {
      return lift(reply.result);
    } catch (const LiftError& e) {
      throw Panic(e.message());
    }
  }
  if (reply.status.code == kCallError) return err(settle_error(reply));
  settle_failure(reply);
}

TeleopStatus settle_status(HostReply& reply);

// Lifting a callback handle: an odd value becomes a proxy over the host's table; an
// even one is a cell holding a library-side implementation (its count is consumed).
template <class I, class Proxy>
std::shared_ptr<I> lift_callback(const char* name, std::uint64_t handle) {
  if (handle == 0) throw ArgError{name, "null callback handle"};
  if (handle & 1) return std::make_shared<Proxy>(handle);
  void* cell = reinterpret_cast<void*>(handle);
  auto impl = Cell<std::shared_ptr<I>>::get(cell);
  Cell<std::shared_ptr<I>>::release(cell);
  return impl;
}

// Clone and free of a callback handle: a host object goes through its table, a
// library-side cell through its counts.
template <class I>
std::uint64_t clone_callback(CallbackKind kind, std::uint64_t handle) {
  if (handle == 0) throw Panic("null callback handle");
  if (handle & 1) {
    return static_cast<const TableHead*>(table_or_panic(kind))->clone(handle);
  }
  cell_acquire(reinterpret_cast<void*>(handle));
  return handle;
}
template <class I>
void free_callback(CallbackKind kind, std::uint64_t handle) {
  if (handle == 0) return;
  if (handle & 1) {
    static_cast<const TableHead*>(table_or_panic(kind))->release(handle);
    return;
  }
  Cell<std::shared_ptr<I>>::release(reinterpret_cast<void*>(handle));
}

// ---------------------------------------------------------------------------
// Futures (connect_async, disconnect_async)

using FutureContinuation = void (*)(std::uint64_t data, std::int8_t poll_result);
inline constexpr std::int8_t kPollReady = 0;
inline constexpr std::int8_t kPollWake = 1;

// A future object for the host. `job` runs once on a pool thread, submitted by the
// first poll; a future freed before its first poll never runs it. A job that throws
// ends a connect with State "task {} panicked with message {}"; a disconnect's
// outcome is always success.
void* make_future(std::function<TeleopStatus()> job, bool is_connect);

void future_poll(void* handle, FutureContinuation cont, std::uint64_t data);
void future_cancel(void* handle);
void future_complete(void* handle, CallStatus* st);
void future_free(void* handle);

// The future of an object method: holds the host's count of the object until the
// future is freed, and the job holds its own while it runs. Returns null (the count
// given back) when no future can be made.
template <class T, class Op>
void* make_object_future(void* payload, bool is_connect, Op op) noexcept {
  try {
    std::shared_ptr<void> holder(payload, [](void* p) { Cell<T>::release(p); });
    return make_future([holder, op]() -> TeleopStatus { return op(Cell<T>::get(holder.get())); },
                       is_connect);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace teleop::binding
