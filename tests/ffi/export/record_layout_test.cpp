// Every record a host builds against, in one table per interface: the binding's records with
// their fields in order, their types and the bytes each field takes encoded at its smallest
// (an empty string, an absent option, an empty sequence), and the C interface's structures
// with their members in order, offsets and sizes. A member added to, dropped from or moved
// in an exported record fails here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/aggregate.hpp"
#include "ffi/export/elf_exports.hpp"
#include "teleop/teleop.h"

namespace record_layout_test {

// ---------------------------------------------------------------------------
// The binding interface

struct Field {
  const char* name;
  // smallest() matches this text by exact name or by its seq<, map< or option< opening, and the
  // metadata test compares it letter for letter, so spacing counts: map<string,f64> has none.
  const char* type;   // as the interface metadata spells it
  std::size_t bytes;  // encoded at its smallest
  // A null pointer and the text "null" differ: the first means no default is declared, the second
  // a declared default of JSON null, as for video_bitrate.
  const char* dflt;   // the declared default as JSON, or nullptr
};
struct Record {
  const char* name;
  std::vector<Field> fields;
};

// Built on first use and kept for the process, so the pointers find_record() returns stay valid.
// The order of the records is free, that of the fields is not. A nested record's bytes are its own
// smallest size: SafetyFfi takes 8+8+8+4+1+4+1 = 34, the figure given for safety in
// FollowerSettings.
const std::vector<Record>& binding_records() {
  static const std::vector<Record> records = {
      {"SessionConfig",
       {{"meeting_id", "string", 4, nullptr},
        {"token", "string", 4, nullptr},
        {"name", "string", 4, nullptr},
        {"signaling_base_url", "string", 4, nullptr},
        {"robot_id", "string", 4, nullptr},
        {"loopback", "bool", 1, nullptr}}},
      {"FollowerSettings",
       {{"control_hz", "u32", 4, nullptr},
        {"observation_hz", "f64", 8, nullptr},
        {"telemetry_hz", "f64", 8, nullptr},
        {"announce_hz", "f64", 8, nullptr},
        {"stats_hz", "f64", 8, nullptr},
        {"torque_control", "bool", 1, nullptr},
        {"cloud_recording", "bool", 1, nullptr},
        {"cloud_recording_timeout_s", "f64", 8, nullptr},
        {"auto_episode", "bool", 1, nullptr},
        {"host_clock", "bool", 1, nullptr},
        {"cameras", "seq<CameraSpecFfi>", 4, nullptr},
        {"video_bitrate", "option<u32>", 1, "null"},
        {"keyframe_interval_s", "f64", 8, "2.0"},
        {"safety", "SafetyFfi", 34, nullptr}}},
      {"SafetyFfi",
       {{"watchdog_timeout_s", "f64", 8, nullptr},
        {"max_staleness_ms", "f64", 8, nullptr},
        {"slew", "f64", 8, nullptr},
        {"slew_per_joint", "map<string,f64>", 4, nullptr},
        {"require_deadman", "bool", 1, nullptr},
        {"on_starvation", "FailsafeActionFfi", 4, nullptr},
        {"resume_requires_reclaim", "bool", 1, nullptr}}},
      {"CameraSpecFfi",
       {{"label", "string", 4, nullptr},
        {"width", "u32", 4, nullptr},
        {"height", "u32", 4, nullptr},
        {"fps", "u32", 4, nullptr},
        {"pushed", "bool", 1, nullptr},
        {"device", "string", 4, nullptr},
        {"fourcc", "string", 4, nullptr}}},
      {"LeaderSettings",
       {{"publish_hz", "u32", 4, nullptr},
        {"heartbeat_hz", "u32", 4, nullptr},
        {"stats_hz", "f64", 8, nullptr},
        {"max_misalignment", "option<f64>", 1, nullptr},
        {"tol_ms", "f64", 8, nullptr},
        {"max_wait_ms", "f64", 8, nullptr},
        {"hold_ms", "f64", 8, nullptr},
        {"sync_video", "bool", 1, nullptr},
        {"host_clock", "bool", 1, nullptr},
        {"robot_id", "option<string>", 1, "null"}}},
      {"RecorderSettings",
       {{"root", "string", 4, nullptr},
        {"recording_id", "option<string>", 1, nullptr},
        {"tol_ms", "f64", 8, nullptr},
        {"max_wait_ms", "f64", 8, nullptr},
        {"obs_hold_s", "f64", 8, nullptr},
        {"status_period_s", "f64", 8, nullptr}}},
      {"DescriptorFfi",
       {{"robot_id", "string", 4, nullptr},
        {"profile", "string", 4, nullptr},
        {"groups", "seq<GroupFfi>", 4, nullptr},
        {"control_hz", "u32", 4, nullptr},
        {"capabilities", "seq<string>", 4, nullptr}}},
      {"GroupFfi",
       {{"name", "string", 4, nullptr},
        {"names", "seq<string>", 4, nullptr},
        {"space", "SpaceFfi", 4, nullptr},
        {"units", "UnitsFfi", 4, nullptr}}},
      {"TickPlan",
       {{"target", "option<map<string,f64>>", 1, nullptr},
        {"write_ok", "bool", 1, nullptr},
        {"observed", "bool", 1, nullptr},
        {"events", "seq<TeleopEvent>", 4, nullptr}}},
      {"TeleopEvent", {{"kind", "string", 4, nullptr}, {"payload", "string", 4, nullptr}}},
      {"Observation",
       {{"observation_id", "u64", 8, nullptr},
        {"t_capture_us", "u64", 8, nullptr},
        {"capture_ts_ms", "f64", 8, nullptr},
        {"joints", "map<string,f64>", 4, nullptr},
        {"frames", "map<string,u32>", 4, nullptr}}},
      {"SyncedObservation",
       {{"joints", "map<string,f64>", 4, nullptr},
        {"images", "seq<string>", 4, nullptr},
        {"observation_id", "option<u64>", 1, nullptr},
        {"t_capture_us", "option<u64>", 1, nullptr},
        {"capture_ts_ms", "option<f64>", 1, nullptr},
        {"interpolated_ms", "f64", 8, nullptr},
        {"bracketed", "bool", 1, nullptr},
        {"exact", "bool", 1, nullptr},
        {"skew_ms", "f64", 8, nullptr},
        {"missing", "seq<string>", 4, nullptr}}},
      {"SyncQuality",
       {{"rows", "u64", 8, nullptr},
        {"rows_per_s", "f64", 8, nullptr},
        {"skew_p50_ms", "f64", 8, nullptr},
        {"skew_max_ms", "f64", 8, nullptr},
        {"interp_mean_ms", "f64", 8, nullptr},
        {"interp_max_ms", "f64", 8, nullptr},
        {"coverage", "f64", 8, nullptr},
        {"frames_unsynced", "u64", 8, nullptr}}},
      {"StatsReport", {{"json", "string", 4, nullptr}}},
      {"ClosedEpisode", {{"dir", "string", 4, nullptr}, {"meta_json", "string", 4, nullptr}}},
      {"JointLimit",
       {{"joint", "string", 4, nullptr}, {"min", "f64", 8, nullptr}, {"max", "f64", 8, nullptr}}},
      {"Telemetry",
       {{"load", "map<string,f64>", 4, nullptr}, {"temp_c", "map<string,f64>", 4, nullptr}}},
      {"PushedFrame",
       {{"label", "string", 4, nullptr},
        {"data", "bytes", 4, nullptr},
        {"width", "u32", 4, nullptr},
        {"height", "u32", 4, nullptr},
        {"format", "PixelFormat", 4, nullptr},
        {"captured_us_ago", "u64", 8, nullptr}}},
      {"LimitEventFfi",
       {{"joint", "string", 4, nullptr},
        {"requested", "f64", 8, nullptr},
        {"applied", "f64", 8, nullptr},
        {"rule", "string", 4, nullptr}}},
  };
  return records;
}

// Types that encode as a four-byte variant number. An enumeration used by a field but absent from
// this set would be taken for a record and end up as an unknown type.
const std::set<std::string> kEnums = {"SafeStateFfi",
                                      "SafeStateReasonFfi",
                                      "FailsafeActionFfi",
                                      "PixelFormat",
                                      "CloudRecordingState",
                                      "RecorderStateFfi",
                                      "SpaceFfi",
                                      "UnitsFfi",
                                      "Wire"};

// Gives null for a name not in the table, which smallest() relies on to spot an unknown type. The
// tests dereference the result directly, so they ask only for tabled names.
const Record* find_record(const std::string& name) {
  for (const auto& r : binding_records())
    if (name == r.name) return &r;
  return nullptr;
}

// Most significant byte first, the order the binding uses for lengths, counts and variant numbers:
// 1 becomes 00 00 00 01. The braces build a string of exactly four characters, zero bytes
// included.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A value of `type` at its smallest, encoded: zero numbers, empty texts and containers,
// absent options, the first variant of an enumeration.
std::string smallest(const std::string& type) {
  static const std::map<std::string, std::size_t> fixed = {
      {"bool", 1}, {"u32", 4}, {"i32", 4}, {"u64", 8}, {"f64", 8}};
  if (auto it = fixed.find(type); it != fixed.end()) return std::string(it->second, '\0');
  // A container at its smallest is just its zero length or count, so the element type is not
  // looked at and a record inside a seq<> adds nothing.
  if (type == "string" || type == "bytes" || type.rfind("seq<", 0) == 0 ||
      type.rfind("map<", 0) == 0)
    return be32(0);
  // The tag byte alone says absent, whatever the option holds: option<u64> and
  // option<map<string,f64>> both take one byte.
  if (type.rfind("option<", 0) == 0) return std::string(1, '\0');
  if (kEnums.count(type) != 0) return be32(1);
  const Record* r = find_record(type);
  // An unknown spelling comes back as text instead of stopping the run; u16 would give ?u16, four
  // characters where a u16 takes two, and the size check reports it.
  if (r == nullptr) return "?" + type;
  std::string out;
  // Fields follow one another without padding or names. A record nested by value is expanded here
  // in turn, as SafetyFfi is inside FollowerSettings.
  for (const auto& f : r->fields) out += smallest(f.type);
  return out;
}

// Adds up the hand-written byte counts and does not call smallest(), so the two totals can be
// checked against each other. JointLimit gives 4 + 8 + 8 = 20.
std::size_t smallest_size(const Record& r) {
  std::size_t n = 0;
  for (const auto& f : r.fields) n += f.bytes;
  return n;
}

// One record's metadata as the library exports it: its fields' names, types and defaults.
struct MetaField {
  std::string name, type;
  std::optional<std::string> dflt;
};
struct Meta {
  std::string module, name;
  std::vector<MetaField> fields;
  // Stays false until the whole blob has been read with nothing left over, so an early return
  // needs no extra step.
  bool ok = false;
};

// Reads the blob in one pass: a four-byte length, a kind byte, the module and record names, a
// one-byte field count, then for each field its name, type, default flag and perhaps a default,
// and last a doc text. Each text carries a two-byte length. The helpers byte() and text() advance
// a shared position and raise a flag instead of reading past the end, so the outcome is judged
// once at the bottom.
Meta read_record_meta(const unsigned char* p) {
  Meta m;
  // The length leaves out its own four bytes: 00 00 01 2C is 300, so the blob ends at 304.
  const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                          (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  std::size_t at = 4;
  const std::size_t end = 4 + len;
  bool bad = false;
  const auto byte = [&]() -> unsigned {
    // Running out yields 0 and raises a flag that is never lowered, so text() returns empty from
    // then on and the field loop stops.
    if (at >= end) {
      bad = true;
      return 0;
    }
    return p[at++];
  };
  const auto text = [&]() {
    const std::size_t n = (std::size_t{byte()} << 8) | byte();
    // The position never passes the end, so end - at cannot wrap; comparing n with it avoids a sum
    // that might.
    if (bad || n > end - at) {
      bad = true;
      return std::string();
    }
    std::string s(reinterpret_cast<const char*>(p + at), n);
    at += n;
    return s;
  };
  if (byte() != 4) return m;  // a record
  m.module = text();
  m.name = text();
  const unsigned count = byte();
  for (unsigned i = 0; i < count && !bad; ++i) {
    MetaField f;
    f.name = text();
    f.type = text();
    if (byte() == 1) f.dflt = text();
    m.fields.push_back(std::move(f));
  }
  (void)text();  // the doc
  // Leftover bytes fail as well as missing ones, since either means the blob is not laid out the
  // way it was read here.
  m.ok = !bad && at == end;
  return m;
}

// Puts in no separators, so RecorderSettings becomes RECORDERSETTINGS, the form the metadata
// symbols use. The cast to unsigned char matters because toupper is undefined for negative values
// other than EOF.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kMetaRecord = "TELEOP_META_ZENTROVA_TELEOP_FFI_RECORD_";

// The library stays loaded, as a host keeps it: what it holds for the process (its logging,
// its registries) lives as long as the process.
class Library {
 public:
  // A failed load is kept as a null handle, so the tests assert ok() before they look anything up.
  // A second Library for the same file gets the copy already loaded.
  Library() : handle_(::dlopen(TELEOP_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  void* sym(const std::string& name) const { return ::dlsym(handle_, name.c_str()); }
  // F is a plain function type such as Buf(std::uint64_t, Status*), and the pointer is added here.
  // The cast cannot check it, so the spelled signature has to agree with the library's, by-value
  // structures included.
  template <class F>
  F* fn(const std::string& name) const {
    return reinterpret_cast<F*>(sym(name));
  }
  bool ok() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

// Crosses the boundary by value, as argument and as result, so the order and widths of its members
// are part of the calling convention. Its memory comes from the library's allocator and goes back
// through the library's release function.
struct Buf {
  std::uint64_t capacity;
  std::uint64_t length;
  std::uint8_t* data;
};
// Filled in by the callee through a pointer and zeroed by the caller beforehand. The tests expect
// code 0 after success and 2 after an argument that could not be lifted, and read error_buf only
// when the code is not 0.
struct Status {
  std::int8_t code;
  Buf error_buf;
};

// Needs no library: sets the hand-written sizes against those derived from the type names, field
// by field and then for each whole record, nested ones expanded.
TEST(RecordLayout, TheTableIsSelfConsistent) {
  for (const auto& r : binding_records()) {
    for (const auto& f : r.fields)
      EXPECT_EQ(smallest(f.type).size(), f.bytes) << r.name << "." << f.name;
    EXPECT_EQ(smallest(r.name).size(), smallest_size(r)) << r.name;
  }
  // Fixed by the interface: a recorder's settings with no recording id are the root string,
  // one tag byte and four f64 values; the join quality is always 64 bytes.
  EXPECT_EQ(smallest_size(*find_record("RecorderSettings")), 4u + 1u + 32u);
  EXPECT_EQ(smallest_size(*find_record("SyncQuality")), 64u);
}

// Compares both ways: each tabled record is looked up in the loaded library, then the file's
// symbol list is searched for records the table lacks, since dlsym can only confirm names already
// known.
TEST(RecordLayout, TheLibrarysMetadataNamesExactlyTheseRecordsAndFields) {
  static const Library lib;
  ASSERT_TRUE(lib.ok()) << ::dlerror();
  for (const auto& r : binding_records()) {
    SCOPED_TRACE(r.name);
    // The symbol's address is the blob itself, not a function or a pointer to it.
    const auto* p = static_cast<const unsigned char*>(lib.sym(kMetaRecord + upper(r.name)));
    ASSERT_NE(p, nullptr) << "no metadata record";
    const Meta m = read_record_meta(p);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.module, "zentrova_teleop_ffi");
    EXPECT_EQ(m.name, r.name);
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(m.fields.size(), r.fields.size());
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      EXPECT_EQ(m.fields[i].name, r.fields[i].name) << "field " << i;
      EXPECT_EQ(m.fields[i].type, r.fields[i].type) << r.fields[i].name;
      // A null dflt has to become nullopt before the comparison, as a std::string cannot be built
      // from a null pointer.
      EXPECT_EQ(m.fields[i].dflt,
                r.fields[i].dflt ? std::optional<std::string>(r.fields[i].dflt) : std::nullopt)
          << r.fields[i].name;
    }
  }
  // And no record besides them.
  std::string error;
  std::set<std::string> exported;
  // Cutting off the prefix leaves the uppercase record name, which is why the table's names are
  // uppercased below.
  for (const auto& name : teleop::testing::exported_names(TELEOP_SHARED_LIBRARY, error))
    if (name.rfind(kMetaRecord, 0) == 0) exported.insert(name.substr(kMetaRecord.size()));
  ASSERT_TRUE(error.empty()) << error;
  std::set<std::string> tabled;
  for (const auto& r : binding_records()) tabled.insert(upper(r.name));
  EXPECT_EQ(exported, tabled);
}

// The records a host hands in are lifted field by field: the smallest encoding of the table
// is taken whole, one byte less is too short, and one byte more is junk.
TEST(RecordLayout, TheLibraryLiftsTheSettingsRecordsAtExactlyTheirTabledSize) {
  static const Library lib;
  ASSERT_TRUE(lib.ok()) << ::dlerror();
  auto* alloc = lib.fn<Buf(std::uint64_t, Status*)>("ffi_zentrova_teleop_buffer_alloc");
  auto* release = lib.fn<void(Buf, Status*)>("ffi_zentrova_teleop_buffer_free");
  ASSERT_TRUE(alloc && release);
  // Copies the bytes into a buffer from the library's allocator. The constructors get it by value
  // and nothing here releases it afterwards: the test hands ownership over with the call.
  const auto make = [&](const std::string& bytes) {
    Status st{};
    Buf b = alloc(bytes.size(), &st);
    if (!bytes.empty()) std::memcpy(b.data, bytes.data(), bytes.size());
    return b;
  };
  // Copies the content out and then releases the buffer, so a Buf can be taken once only.
  const auto take = [&](Buf b) {
    std::string s(b.data && b.length ? reinterpret_cast<const char*>(b.data) : "", b.length);
    // A status of its own, so that releasing an error message does not overwrite the status it
    // came from.
    Status st{};
    release(b, &st);
    return s;
  };
  const std::string ns = "zentrova_teleop_ffi_fn_";
  struct Object {
    const char* name;
    const char* settings;
    bool callbacks;            // the constructor takes a host callback handle (odd numbers)
    // Bytes left against bytes needed when the last field is read one short: a bool or an option's
    // tag gives 0 < 1, the recorder's closing f64 gives 7 < 8.
    const char* short_by_one;  // the last field's shortfall
  };
  // A follower's settings with one camera, so that the camera record is lifted as well.
  std::string follower = smallest("FollowerSettings");
  // Offset of the cameras count: control_hz, four f64 rates, two flags, the recording timeout and
  // two more flags, which makes 48. A field added or moved ahead of cameras changes this sum.
  const std::size_t cameras_at = 4 + 4 * 8 + 2 + 8 + 2;
  ASSERT_EQ(follower.substr(cameras_at, 4), be32(0));
  // The new count takes the place of the old four bytes, so the size grows by just the camera: 95
  // + 25 = 120.
  follower.replace(cameras_at, 4, be32(1) + smallest("CameraSpecFfi"));
  EXPECT_EQ(follower.size(), smallest_size(*find_record("FollowerSettings")) +
                                 smallest_size(*find_record("CameraSpecFfi")));
  const std::map<std::string, std::string> settings = {
      {"FollowerSettings", follower},
      {"LeaderSettings", smallest("LeaderSettings")},
      {"RecorderSettings", smallest("RecorderSettings")}};
  std::string config = smallest("SessionConfig");
  // This field is the last of the record, so its single byte is the last of the 21.
  config.back() = '\1';  // loopback: no token needed
  for (const Object& o : {Object{"followerhandle", "FollowerSettings", true, "(0 < 1)"},
                          Object{"leaderhandle", "LeaderSettings", true, "(0 < 1)"},
                          Object{"recorderhandle", "RecorderSettings", false, "(7 < 8)"}}) {
    SCOPED_TRACE(o.name);
    const std::string body = settings.at(o.settings);
    const auto construct = [&](const std::string& cfg, const std::string& s, Status* st) {
      // The two shapes of constructor need separate signatures: the callback handle sits before
      // the status pointer, and a wrong argument list would shift that pointer.
      if (o.callbacks) {
        return lib.fn<void*(Buf, Buf, std::uint64_t, Status*)>(ns + "constructor_" + o.name +
                                                               "_new")(make(cfg), make(s), 901, st);
      }
      return lib.fn<void*(Buf, Buf, Status*)>(ns + "constructor_" + o.name + "_new")(make(cfg),
                                                                                     make(s), st);
    };
    const auto free_object = [&](void* h) {
      Status st{};
      lib.fn<void(void*, Status*)>(ns + "free_" + o.name)(h, &st);
    };
    struct Case {
      std::string config, settings;
      std::string failure;  // empty: constructed
    };
    const std::string junk = "junk data left in buffer after lifting (count: 1)";
    // One accepted call and three refusals that differ from it by a single byte, so each message
    // can be pinned to one argument and one cause.
    const std::vector<Case> cases = {
        {config, body, ""},
        {config, body + std::string(1, '\0'), "Failed to convert arg 'settings':\n" + junk},
        {config + std::string(1, '\0'), body, "Failed to convert arg 'config':\n" + junk},
        {config, body.substr(0, body.size() - 1),
         std::string("Failed to convert arg 'settings':\nnot enough bytes remaining in buffer ") +
             o.short_by_one},
    };
    for (const auto& c : cases) {
      Status st{};
      void* h = construct(c.config, c.settings, &st);
      if (c.failure.empty()) {
        EXPECT_EQ(st.code, 0) << (st.code ? take(st.error_buf) : "");
        ASSERT_NE(h, nullptr);
        free_object(h);
      } else {
        EXPECT_EQ(st.code, 2);
        EXPECT_EQ(h, nullptr);
        if (st.code != 0) {
          EXPECT_EQ(take(st.error_buf), c.failure);
        }
        // Should the library construct an object despite the bad input, it is still released once
        // the failed checks have been recorded.
        if (h) free_object(h);
      }
    }
  }

  // A record the library hands out: the join quality of a leader that never connected.
  Status st{};
  void* leader =
      lib.fn<void*(Buf, Buf, std::uint64_t, Status*)>(ns + "constructor_leaderhandle_new")(
          make(config), make(settings.at("LeaderSettings")), 903, &st);
  ASSERT_NE(leader, nullptr);
  auto* clone = lib.fn<void*(void*, Status*)>(ns + "clone_leaderhandle");
  // The call is given a clone and the test frees only the original, treating the clone as used up
  // by the method.
  const Buf q =
      lib.fn<Buf(void*, Status*)>(ns + "method_leaderhandle_quality")(clone(leader, &st), &st);
  // Eight zero values of eight bytes each make 64 zero bytes, for u64 and f64 alike.
  EXPECT_EQ(take(q), std::string(smallest_size(*find_record("SyncQuality")), '\0'));
  lib.fn<void(void*, Status*)>(ns + "free_leaderhandle")(leader, &st);
}

// ---------------------------------------------------------------------------
// The C interface

struct CMember {
  const char* name;
  // Each figure comes in a pair: what the compiler laid out, and what the table demands.
  std::size_t offset, expected_offset;
  std::size_t size, expected_size;
};
struct CRecord {
  const char* name;
  std::size_t size, expected_size;
  // Catches a member the table leaves out even when it fits into padding: a bool at offset 41 of
  // CSessionConfig would leave its size at 48 and the tabled offsets as they are.
  std::size_t members;  // counted from the type
  std::vector<CMember> layout;
};

// A macro because offsetof and the printed name both need the member as a token. A renamed or
// removed member stops the build here instead of failing a check.
#define MEMBER(T, m, off, sz) \
  CMember { #m, offsetof(T, m), off, sizeof(T::m), sz }
// clang-format off
#define RECORD(T, sz, ...) \
  CRecord { #T, sizeof(T), sz, teleop::member_count<T>(), {__VA_ARGS__} }
// clang-format on

TEST(RecordLayout, TheCStructuresHaveExactlyTheirMembersInOrderAtTheirOffsets) {
  // The figures assume eight-byte pointers with matching alignment. Gaps are padding: in
  // CFollowerSettings, host_clock ends at 43 and the next member, eight bytes wide, starts at 48.
  const std::vector<CRecord> records = {
      RECORD(CSessionConfig, 48, MEMBER(CSessionConfig, meeting_id, 0, 8),
             MEMBER(CSessionConfig, token, 8, 8), MEMBER(CSessionConfig, name, 16, 8),
             MEMBER(CSessionConfig, signaling_base_url, 24, 8),
             MEMBER(CSessionConfig, robot_id, 32, 8), MEMBER(CSessionConfig, loopback, 40, 1)),
      RECORD(
          CFollowerSettings, 120, MEMBER(CFollowerSettings, control_hz, 0, 4),
          MEMBER(CFollowerSettings, observation_hz, 8, 8),
          MEMBER(CFollowerSettings, telemetry_hz, 16, 8),
          MEMBER(CFollowerSettings, announce_hz, 24, 8), MEMBER(CFollowerSettings, stats_hz, 32, 8),
          MEMBER(CFollowerSettings, torque_control, 40, 1),
          MEMBER(CFollowerSettings, auto_episode, 41, 1),
          MEMBER(CFollowerSettings, host_clock, 42, 1),
          MEMBER(CFollowerSettings, watchdog_timeout_s, 48, 8),
          MEMBER(CFollowerSettings, max_staleness_ms, 56, 8),
          MEMBER(CFollowerSettings, slew, 64, 8), MEMBER(CFollowerSettings, require_deadman, 72, 1),
          MEMBER(CFollowerSettings, on_starvation, 76, 4),
          MEMBER(CFollowerSettings, resume_requires_reclaim, 80, 1),
          MEMBER(CFollowerSettings, cameras, 88, 8), MEMBER(CFollowerSettings, camera_count, 96, 8),
          MEMBER(CFollowerSettings, video_bitrate, 104, 4),
          MEMBER(CFollowerSettings, keyframe_interval_s, 112, 8)),
      RECORD(CCameraSpec, 40, MEMBER(CCameraSpec, label, 0, 8), MEMBER(CCameraSpec, width, 8, 4),
             MEMBER(CCameraSpec, height, 12, 4), MEMBER(CCameraSpec, fps, 16, 4),
             MEMBER(CCameraSpec, pushed, 20, 1), MEMBER(CCameraSpec, device, 24, 8),
             MEMBER(CCameraSpec, fourcc, 32, 8)),
      RECORD(CLeaderSettings, 48, MEMBER(CLeaderSettings, publish_hz, 0, 4),
             MEMBER(CLeaderSettings, heartbeat_hz, 4, 4), MEMBER(CLeaderSettings, stats_hz, 8, 8),
             MEMBER(CLeaderSettings, max_misalignment, 16, 8),
             MEMBER(CLeaderSettings, tol_ms, 24, 8), MEMBER(CLeaderSettings, sync_video, 32, 1),
             MEMBER(CLeaderSettings, host_clock, 33, 1), MEMBER(CLeaderSettings, robot_id, 40, 8)),
      RECORD(CArmCallbacks, 64, MEMBER(CArmCallbacks, user_data, 0, 8),
             MEMBER(CArmCallbacks, descriptor, 8, 8), MEMBER(CArmCallbacks, limits, 16, 8),
             MEMBER(CArmCallbacks, read_joints, 24, 8), MEMBER(CArmCallbacks, write_joints, 32, 8),
             MEMBER(CArmCallbacks, torque_enable, 40, 8), MEMBER(CArmCallbacks, connect, 48, 8),
             MEMBER(CArmCallbacks, disconnect, 56, 8)),
      RECORD(COperatorCallbacks, 24, MEMBER(COperatorCallbacks, user_data, 0, 8),
             MEMBER(COperatorCallbacks, descriptor, 8, 8),
             MEMBER(COperatorCallbacks, read_joints, 16, 8)),
      RECORD(CDescriptor, 40, MEMBER(CDescriptor, robot_id, 0, 8),
             MEMBER(CDescriptor, profile, 8, 8), MEMBER(CDescriptor, groups, 16, 8),
             MEMBER(CDescriptor, group_count, 24, 8), MEMBER(CDescriptor, control_hz, 32, 4)),
      RECORD(CGroup, 40, MEMBER(CGroup, name, 0, 8), MEMBER(CGroup, names, 8, 8),
             MEMBER(CGroup, name_count, 16, 8), MEMBER(CGroup, space, 24, 8),
             MEMBER(CGroup, units, 32, 8)),
      RECORD(CJointArray, 24, MEMBER(CJointArray, names, 0, 8), MEMBER(CJointArray, values, 8, 8),
             MEMBER(CJointArray, count, 16, 8)),
      RECORD(CJointLimit, 24, MEMBER(CJointLimit, joint, 0, 8), MEMBER(CJointLimit, min, 8, 8),
             MEMBER(CJointLimit, max, 16, 8)),
      RECORD(CSyncQuality, 64, MEMBER(CSyncQuality, rows, 0, 8),
             MEMBER(CSyncQuality, rows_per_s, 8, 8), MEMBER(CSyncQuality, skew_p50_ms, 16, 8),
             MEMBER(CSyncQuality, skew_max_ms, 24, 8), MEMBER(CSyncQuality, interp_mean_ms, 32, 8),
             MEMBER(CSyncQuality, interp_max_ms, 40, 8), MEMBER(CSyncQuality, coverage, 48, 8),
             MEMBER(CSyncQuality, frames_unsynced, 56, 8)),
      RECORD(CFrameView, 56, MEMBER(CFrameView, data, 0, 8), MEMBER(CFrameView, len, 8, 8),
             MEMBER(CFrameView, width, 16, 4), MEMBER(CFrameView, height, 20, 4),
             MEMBER(CFrameView, stride, 24, 4), MEMBER(CFrameView, format, 28, 4),
             MEMBER(CFrameView, t_capture_us, 32, 8), MEMBER(CFrameView, id, 40, 4),
             MEMBER(CFrameView, token, 48, 8)),
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.size, r.expected_size);
    EXPECT_EQ(r.members, r.layout.size()) << "a member was added or dropped";
    std::size_t previous_end = 0;
    for (const auto& m : r.layout) {
      EXPECT_EQ(m.offset, m.expected_offset) << m.name;
      EXPECT_EQ(m.size, m.expected_size) << m.name;
      // Holds the table itself to declaration order: each member must start at or after the end of
      // the one before. Padding passes, as in CFrameView where id ends at 44 and token starts at
      // 48; two swapped entries do not.
      EXPECT_GE(m.offset, previous_end) << m.name << " is out of order";
      previous_end = m.offset + m.size;
    }
  }
}

#undef MEMBER
#undef RECORD

}  // namespace record_layout_test
