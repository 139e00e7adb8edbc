// The C interface's handle records, its text rules and the guard that keeps every failure
// inside the library.
//
// A record (CabiFollower, CabiLeader) owns the texts it hands out: the event list of the
// last successful tick, the last error and the one slot shared by every text result. It
// has no lock: calls on one record must not overlap.
//
// Everything here is header-only so the record and guard rules can be tested from C++
// without going through the shared library's exported symbols.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "ffi/adapters.hpp"
#include "ffi/follower_handle.hpp"
#include "ffi/leader_handle.hpp"
#include "ffi/records.hpp"
#include "ffi/teleop_error.hpp"
#include "teleop/teleop.h"

namespace teleop::cabi {

inline constexpr std::string_view kTarget = "zentrova_teleop_ffi::cabi";

// The payload's C text is written on its first read (calls on a record never overlap).
struct CabiEvent {
  std::string kind;
  EventPayload source;
  mutable std::optional<std::string> payload;
};

// What both records keep, in the same place, so one body serves both record types.
struct RecordTexts {
  std::vector<CabiEvent> events;
  std::optional<std::string> last_error;
  std::optional<std::string> last_string;

  void fail(const TeleopError& e) { last_error = to_c_string(e.message()); }
  void fail_text(std::string_view text) { last_error = to_c_string(text); }
  const char* keep(std::string_view text) {
    last_string = to_c_string(text);
    return last_string->c_str();
  }
  // Refills the list in place: a steady run of periods reuses its entries and their texts.
  void replace_events(const std::vector<TeleopEvent>& from) {
    events.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      CabiEvent& e = events[i];
      e.kind.assign(from[i].kind);  // the library's own ASCII words, safe as C text
      e.source = from[i].payload;
      e.payload.reset();
    }
  }
  const char* event_field(std::uint32_t index, bool kind) const {
    if (index >= events.size()) return nullptr;
    const CabiEvent& e = events[index];
    if (kind) return e.kind.c_str();
    if (!e.payload) e.payload = to_c_string(e.source.str());
    return e.payload->c_str();
  }
};

// ---------------------------------------------------------------------------
// Input text

// NULL reads as empty; invalid UTF-8 becomes U+FFFD.
inline std::string in_text(const char* p) { return p ? utf8_lossy(std::string_view(p)) : ""; }

// ---------------------------------------------------------------------------
// Failure containment

// The text of the failure being handled: a std::exception's what(), a thrown text, or
// "<non-string payload>".
inline std::string panic_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<non-string payload>";
  } catch (...) {
    return "<non-string payload>";
  }
}

inline void log_contained(const std::string& text) noexcept {
  try {
    TLOG_ERROR(kTarget, "something went wrong inside the teleop library ({})", text);
  } catch (...) {
  }
}

// Runs `body`; a failure escaping it is logged and `failure` returned. For the functions
// that have no handle record.
template <class R, class F>
R contained(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    log_contained(panic_text());
    return failure;
  }
}

template <class F>
void contained_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    log_contained(panic_text());
  }
}

}  // namespace teleop::cabi

struct CabiFollower : teleop::cabi::RecordTexts {
  std::shared_ptr<teleop::FollowerHandle> handle;
  teleop::TickPlan plan;  // refilled by every period

  // Stores the panic text as the last error and stops the arm; nothing escapes.
  void fail_with_panic(const std::string& text) noexcept;
};

struct CabiLeader : teleop::cabi::RecordTexts {
  std::shared_ptr<teleop::LeaderHandle> handle;

  // Stores the panic text as the last error and e-stops the far arm; nothing escapes.
  void fail_with_panic(const std::string& text) noexcept;
};

namespace teleop::cabi {

template <class Record>
void record_panic(Record& record, const std::string& text) noexcept {
  try {
    record.last_error = to_c_string("panic in the teleop C ABI: " + text);
    TLOG_ERROR(kTarget,
               "something went wrong inside the teleop library ({}); the session has been stopped",
               text);
    TLOG_DEBUG(kTarget, "{}", *record.last_error);
  } catch (...) {
  }
}

// Runs `body(record)` for a function that takes a handle record: NULL gives `failure`
// at once; a failure escaping the body stops the session and gives `failure`.
template <class Record, class R, class F>
R with_record(Record* record, R failure, F&& body) noexcept {
  if (!record) return failure;
  try {
    return body(*record);
  } catch (...) {
    record->fail_with_panic(panic_text());
    return failure;
  }
}

// A handle's status as a function of the C interface answers it: true, or false with the
// error kept as the record's last error.
template <class Record, class Status>
bool succeeded(Record& record, const Status& status) {
  if (status.ok()) return true;
  record.fail(status.error());
  return false;
}

template <class Record, class F>
void with_record_void(Record* record, F&& body) noexcept {
  if (!record) return;
  try {
    body(*record);
  } catch (...) {
    record->fail_with_panic(panic_text());
  }
}

}  // namespace teleop::cabi

inline void CabiFollower::fail_with_panic(const std::string& text) noexcept {
  teleop::cabi::record_panic(*this, text);
  try {
    if (handle) (void)handle->estop("panic");
  } catch (...) {
  }
}

inline void CabiLeader::fail_with_panic(const std::string& text) noexcept {
  teleop::cabi::record_panic(*this, text);
  try {
    if (handle) (void)handle->estop();
  } catch (...) {
  }
}
