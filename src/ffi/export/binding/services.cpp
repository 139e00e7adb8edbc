// The runtime's own exports: buffer services, future services and the contract version.
#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime.hpp"

using namespace teleop::binding;  // NOLINT(google-build-using-namespace)

// Takes no CallStatus and skips call_frame, because returning a constant cannot fail.
TELEOP_EXPORT std::uint32_t ffi_zentrova_teleop_contract_version() { return kContractVersion; }

// The size goes to buffer_alloc unchanged, so a size it refuses is refused inside call_frame and
// not out in the host's code.
TELEOP_EXPORT ByteBuffer ffi_zentrova_teleop_buffer_alloc(std::uint64_t size, CallStatus* status) {
  return call_frame(status, [&] { return buffer_alloc(size); });
}

TELEOP_EXPORT ByteBuffer ffi_zentrova_teleop_buffer_from_bytes(ForeignBytes bytes,
                                                               CallStatus* status) {
  return call_frame(status, [&] {
    // Must come before the cast below: converted to std::size_t, a length of -1 would become the
    // largest possible size.
    if (bytes.len < 0) throw Panic("negative byte count: " + std::to_string(bytes.len));
    // A null pointer is accepted together with length 0, so an empty input needs no storage behind
    // it.
    if (bytes.len > 0 && bytes.data == nullptr) throw Panic("null data with a non-zero length");
    return buffer_copy(bytes.data, static_cast<std::size_t>(bytes.len));
  });
}

TELEOP_EXPORT void ffi_zentrova_teleop_buffer_free(ByteBuffer buf, CallStatus* status) {
  call_frame(status, [&] {
    // The check runs first, so buffer_release is not reached if validation throws.
    validate_buffer(buf);
    buffer_release(buf);
  });
}

// Consumes the buffer it is given: the result is either that same buffer or a larger one that
// replaces it. After a successful call the host must go on with the returned value only, since the
// old storage may be gone.
TELEOP_EXPORT ByteBuffer ffi_zentrova_teleop_buffer_reserve(ByteBuffer buf,
                                                            std::uint64_t additional,
                                                            CallStatus* status) {
  return call_frame(status, [&] {
    validate_buffer(buf);
    // Compares by subtraction because the sum could wrap. With length 10 the largest additional
    // accepted is 2^63 - 11, which makes want exactly the int64 maximum.
    if (additional >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - buf.length)
      throw Panic("buffer size out of range");
    const auto want = buf.length + additional;
    // With length 10 and capacity 64, asking for 54 more gives want 64 and returns the same
    // buffer, while 55 more moves on to a new allocation.
    if (want <= buf.capacity) return buf;
    // Allocated before the old buffer is released, so a throw here leaves buf as it was.
    auto grown = buffer_alloc(want);
    // An empty buffer may have no data pointer, and memcpy must not be given null even for zero
    // bytes.
    if (buf.length) std::memcpy(grown.data, buf.data, buf.length);
    // The length counts bytes in use, so it stays at the old value; the requested extra is spare
    // capacity.
    grown.length = buf.length;
    buffer_release(buf);
    return grown;
  });
}

// One set of future services per result kind. The interface's futures all have a
// void result; the other kinds complete with their zero value.
#define TELEOP_FUTURE_SERVICES(kind, type)                                                         \
  TELEOP_EXPORT void ffi_zentrova_teleop_future_poll_##kind(void* handle, FutureContinuation cont, \
                                                            std::uint64_t data) {                  \
    future_poll(handle, cont, data);                                                               \
  }                                                                                                \
  TELEOP_EXPORT void ffi_zentrova_teleop_future_cancel_##kind(void* handle) {                      \
    future_cancel(handle);                                                                         \
  }                                                                                                \
  TELEOP_EXPORT type ffi_zentrova_teleop_future_complete_##kind(void* handle,                      \
                                                                CallStatus* status) {              \
    future_complete(handle, status);                                                               \
    return zero_value<type>();                                                                     \
  }                                                                                                \
  TELEOP_EXPORT void ffi_zentrova_teleop_future_free_##kind(void* handle) { future_free(handle); }

// Each line expands to four exports (poll, cancel, complete and free) with the kind pasted into
// their names. Poll, cancel and free do not depend on the type; it only sets what complete returns
// after future_complete has dealt with the status. The void line works because C++ lets a void
// function return a void expression.
TELEOP_FUTURE_SERVICES(u8, std::uint8_t)
TELEOP_FUTURE_SERVICES(i8, std::int8_t)
TELEOP_FUTURE_SERVICES(u16, std::uint16_t)
TELEOP_FUTURE_SERVICES(i16, std::int16_t)
TELEOP_FUTURE_SERVICES(u32, std::uint32_t)
TELEOP_FUTURE_SERVICES(i32, std::int32_t)
TELEOP_FUTURE_SERVICES(u64, std::uint64_t)
TELEOP_FUTURE_SERVICES(i64, std::int64_t)
TELEOP_FUTURE_SERVICES(f32, float)
TELEOP_FUTURE_SERVICES(f64, double)
TELEOP_FUTURE_SERVICES(buffer, ByteBuffer)
TELEOP_FUTURE_SERVICES(void, void)
