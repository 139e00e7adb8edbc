/* teleop.h: the C interface of the teleop library, for C and C++ hosts.
 *
 * A host runs the robot side of a session through a CabiFollower (teleop_follower_*) and
 * the operator side through a CabiLeader (teleop_leader_*). Both are built from plain
 * structures and a table of host callbacks, join the room (or the in-process loopback
 * net) on connect, and are driven by the host's own loop:
 *
 *   CSessionConfig cfg = {.meeting_id = "lab", .name = "robot", .loopback = true};
 *   CFollowerSettings fs = {.control_hz = 100, .observation_hz = 30, ...};
 *   CArmCallbacks arm = {.user_data = &bus, .read_joints = read, .write_joints = write};
 *   CabiFollower* robot = teleop_follower_new(&cfg, &fs, arm);
 *   if (!teleop_follower_connect(robot)) puts(teleop_follower_last_error(robot));
 *   for (;;) { CTickSummary s = teleop_follower_tick(robot, now_us); ... }
 *   teleop_follower_free(robot);
 *
 * Conventions shared by every function:
 * - Input text is NUL-terminated UTF-8; NULL reads as "", invalid sequences become U+FFFD.
 *   The library copies every input before the call returns.
 * - Output text belongs to the library. A handle's text results share one slot: each stays
 *   valid until the next text-returning call on the same handle, or until it is freed.
 *   Event texts stay valid until the next successful tick or run on that handle.
 * - Failures return 0 / false / NULL and keep the failure's text as the handle's last error
 *   (teleop_*_last_error). A success does not clear it. A NULL handle returns the failure
 *   value and changes nothing.
 * - Nothing thrown inside the library reaches the host: an internal failure becomes an
 *   ordinary failure result with the last error "panic in the teleop C ABI: ...", and the
 *   session is stopped (a follower e-stops its arm, a leader e-stops the far arm).
 * - Calls on one handle must not overlap; different handles are independent. A host
 *   callback must not call back into the handle whose call is running it.
 * - The frame and REST functions take no handle and may be called from any thread.
 *
 * Layout: every structure below has the x86-64 System V layout checked at the end of this
 * header; sizes and offsets are part of the interface.
 */
#ifndef TELEOP_TELEOP_H
#define TELEOP_TELEOP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The version of this library (the shared object's version). */
#define TELEOP_VERSION_MAJOR 0
#define TELEOP_VERSION_MINOR 1
#define TELEOP_VERSION_PATCH 0
#define TELEOP_VERSION_STRING "0.1.0"
/* The version of this C interface; teleop_abi_version() returns it. */
#define TELEOP_ABI_VERSION 1

#if defined(__GNUC__) || defined(__clang__)
#define TELEOP_API __attribute__((visibility("default")))
#else
#define TELEOP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------
 * Handles (opaque) */

typedef struct CabiFollower CabiFollower;
typedef struct CabiLeader CabiLeader;

/* ---------------------------------------------------------------------------------------
 * Session structures */

/* BEGIN generated from interface.json by tools/gen_binding.py: session structures */

/* Where to join, and as what. */
typedef struct CSessionConfig {
  const char* meeting_id;         /* the room, and the key of the loopback net */
  const char* token;              /* room token; NULL = empty (a real room then fails) */
  const char* name;               /* display name in the room */
  const char* signaling_base_url; /* empty = SIGNALING_BASE_URL, else the default */
  const char* robot_id;           /* the robot this peer belongs to */
  bool loopback;                  /* join the in-process loopback net of meeting_id */
} CSessionConfig;

/* One camera a follower publishes. */
typedef struct CCameraSpec {
  const char* label; /* NULL = empty */
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  bool pushed;        /* the host pushes its frames (teleop_follower_push_frame) */
  const char* device; /* V4L2 path; NULL or empty = no device */
  const char* fourcc; /* NULL or empty = "MJPG" */
} CCameraSpec;

/* on_starvation values */
#define TELEOP_FAILSAFE_HOLD 0u
#define TELEOP_FAILSAFE_TORQUE_OFF 1u

/* Rates and policy of one follower. */
typedef struct CFollowerSettings {
  uint32_t control_hz;
  double observation_hz;
  double telemetry_hz;
  double announce_hz;
  double stats_hz; /* 0 disables publishing */
  bool torque_control;
  bool auto_episode;
  bool host_clock; /* the session clock is the now_us handed to tick */
  double watchdog_timeout_s;
  double max_staleness_ms;
  double slew;
  bool require_deadman;
  uint32_t on_starvation; /* TELEOP_FAILSAFE_TORQUE_OFF; any other value holds */
  bool resume_requires_reclaim;
  const CCameraSpec* cameras; /* camera_count entries, the first is the display master */
  size_t camera_count;
  uint32_t video_bitrate;     /* bits per second over all cameras; 0 = none */
  double keyframe_interval_s; /* 0, negative or NaN = 2.0 */
} CFollowerSettings;

/* Rates and sync tuning of one operator. */
typedef struct CLeaderSettings {
  uint32_t publish_hz;
  uint32_t heartbeat_hz;
  double stats_hz;         /* 0 disables publishing */
  double max_misalignment; /* negative = no alignment check before the deadman arms */
  double tol_ms;
  bool sync_video;
  bool host_clock;
  const char* robot_id; /* the only robot to adopt; NULL or empty = the first to announce */
} CLeaderSettings;

/* END generated: session structures */

/* ---------------------------------------------------------------------------------------
 * Structures exchanged with host callbacks */

/* BEGIN generated from interface.json by tools/gen_binding.py: callback structures */

/* A set of named joint values; names and values are parallel arrays of count entries. */
typedef struct CJointArray {
  const char* const* names;
  const double* values;
  size_t count;
} CJointArray;

/* One joint's mechanical envelope, in the descriptor's units. */
typedef struct CJointLimit {
  const char* joint;
  double min;
  double max;
} CJointLimit;

/* One named group of joints. */
typedef struct CGroup {
  const char* name;
  const char* const* names; /* name_count joint names in wire order */
  size_t name_count;
  const char* space; /* "velocity", "effort"; anything else = position */
  const char* units; /* "rad", "m", "norm"; anything else = degrees */
} CGroup;

/* The joint schema of an arm or an operator device. */
typedef struct CDescriptor {
  const char* robot_id;
  const char* profile;
  const CGroup* groups; /* group_count groups in wire order */
  size_t group_count;
  uint32_t control_hz; /* the rate the arm expects to be driven at */
} CDescriptor;

/* The follower's servo bus. Every entry may be NULL:
 * descriptor: robot id "follower", 50 Hz, no groups; limits: none (unbounded);
 * read_joints, write_joints, torque_enable: the driver error "no read_joints", ...;
 * connect: success; disconnect: nothing. Callbacks run on the thread inside the teleop_*
 * call that needed them (the stall watchdog's torque cut excepted: see torque_enable). */
typedef struct CArmCallbacks {
  void* user_data;
  CDescriptor (*descriptor)(void* user_data);
  /* Writes up to capacity entries into buf (zeroed) and returns how many joints there are;
   * a larger answer is asked again with a bigger buffer (up to 4096 entries). */
  size_t (*limits)(void* user_data, CJointLimit* buf, size_t capacity);
  /* *out is zeroed on entry; fill it with data valid until the enclosing call returns. */
  bool (*read_joints)(void* user_data, CJointArray* out);
  /* The clamped target; the arrays are valid during the call only. */
  bool (*write_joints)(void* user_data, const CJointArray* joints);
  /* The stall watchdog's cut, torque_enable(user_data, false), comes on the follower's
   * "teleop-stall" thread and does not wait for the other callbacks: it may run while
   * write_joints or read_joints is still under way on the host's thread (a
   * bus that hangs must not keep the arm powered), never beside another torque_enable,
   * connect or disconnect. Make it get through while a write is blocked (user_data is
   * shared by both threads then). When a write returns after such a cut succeeded, the
   * library cuts once more from the host's thread, so the cut is the last thing the bus
   * hears. */
  bool (*torque_enable)(void* user_data, bool on);
  bool (*connect)(void* user_data);
  void (*disconnect)(void* user_data);
} CArmCallbacks;

/* The operator's arm or input device. NULL descriptor: robot id "operator". */
typedef struct COperatorCallbacks {
  void* user_data;
  CDescriptor (*descriptor)(void* user_data);
  bool (*read_joints)(void* user_data, CJointArray* out);
} COperatorCallbacks;

/* END generated: callback structures */

/* An RPC handler. *out_json is NULL on entry; the handler may point it at text it owns
 * (valid until the tick that ran the handler returns). true: the text is the JSON answer;
 * false: the text is the failure message (NULL or empty = "rpc handler failed"). */
typedef bool (*CRpcHandlerFn)(void* user_data, const char* method, const char* payload_json,
                              char** out_json);

/* ---------------------------------------------------------------------------------------
 * Results */

/* teleop_follower_tick's packed result. */
typedef uint64_t CTickSummary;
#define TELEOP_TICK_WROTE(s) ((unsigned)((s)&0xffu))              /* a target went to the bus */
#define TELEOP_TICK_WRITE_OK(s) ((unsigned)(((s) >> 8) & 0xffu))  /* and the write succeeded */
#define TELEOP_TICK_OBSERVED(s) ((unsigned)(((s) >> 16) & 0xffu)) /* an observation minted */
#define TELEOP_TICK_EVENTS(s) ((uint32_t)((s) >> 32))             /* events of the tick */

/* BEGIN generated from interface.json by tools/gen_binding.py: result structures */

/* The leader's join quality. */
typedef struct CSyncQuality {
  uint64_t rows;
  double rows_per_s;
  double skew_p50_ms;
  double skew_max_ms;
  double interp_mean_ms;
  double interp_max_ms;
  double coverage;
  uint64_t frames_unsynced;
} CSyncQuality;

/* Frame formats */
#define TELEOP_FORMAT_JPEG 0u
#define TELEOP_FORMAT_I420 1u
#define TELEOP_FORMAT_RGB 2u /* pushing only */
#define TELEOP_FORMAT_BGR 3u /* pushing only */

/* A borrowed frame: data points into the library's buffer (no copy) and stays valid until
 * teleop_frame_release, whatever happens to the session meanwhile. */
typedef struct CFrameView {
  const uint8_t* data;
  size_t len;
  uint32_t width;
  uint32_t height;
  uint32_t stride;       /* luma row bytes: width for I420, 0 for JPEG */
  uint32_t format;       /* TELEOP_FORMAT_JPEG or TELEOP_FORMAT_I420 */
  uint64_t t_capture_us; /* robot session clock; 0 when unknown */
  uint32_t id;
  void* token; /* the library's release token */
} CFrameView;

/* END generated: result structures */

/* ---------------------------------------------------------------------------------------
 * Common */

/* The version of this C interface: TELEOP_ABI_VERSION (1). */
TELEOP_API uint32_t teleop_abi_version(void);

/* ---------------------------------------------------------------------------------------
 * Follower (robot side) */

/* NULL config or settings: NULL. Touches no network, bus or thread. */
TELEOP_API CabiFollower* teleop_follower_new(const CSessionConfig* config,
                                             const CFollowerSettings* settings, CArmCallbacks arm);
/* Disconnects (lease released, recording closed, threads joined, room left) and frees. */
TELEOP_API void teleop_follower_free(CabiFollower* follower);
TELEOP_API const char* teleop_follower_last_error(const CabiFollower* follower);

TELEOP_API bool teleop_follower_connect(CabiFollower* follower);
/* Asks for a real-time priority (SCHED_FIFO, 1 to 99; 0 none) for the thread inside
 * teleop_follower_run and for the stall watchdog, and for the process's memory locked into
 * RAM, from the next teleop_follower_connect on (CFollowerSettings has no room for them).
 * teleop_follower_tick runs on the host's thread, whose priority the host sets. Where the
 * host does not permit either, connect or run logs a warning and goes on without. 0 with
 * the last error set while connected or for a priority above 99. */
TELEOP_API bool teleop_follower_set_realtime(CabiFollower* follower, uint32_t priority,
                                             bool lock_memory);
/* How many threads the recordings started from the next teleop_follower_connect on encode
 * camera pictures with, the recorder's writer included: 1 to 8, 3 unless asked (CFollowerSettings
 * has no room for it). 1 suits a small machine; more spreads a burst of pictures over spare
 * cores. 0 with the last error set while connected, from inside a callback of this follower,
 * or for a number outside 1..8. */
TELEOP_API bool teleop_follower_set_image_encoders(CabiFollower* follower, uint32_t encoders);
/* One control period; its events replace the event list. 0 on failure (and for a tick
 * that did nothing). */
TELEOP_API CTickSummary teleop_follower_tick(CabiFollower* follower, uint64_t now_us);
/* n periods paced at hz on the calling thread; returns the number of events. */
TELEOP_API size_t teleop_follower_run(CabiFollower* follower, uint32_t hz, uint64_t n);
/* Entry `index` of the event list; NULL out of range. */
TELEOP_API const char* teleop_follower_event_kind(const CabiFollower* follower, uint32_t index);
TELEOP_API const char* teleop_follower_event_payload(const CabiFollower* follower, uint32_t index);

TELEOP_API void teleop_follower_estop(CabiFollower* follower, const char* source);
TELEOP_API void teleop_follower_clear_estop(CabiFollower* follower);
/* "disconnected", "holding", "active", "estopped" or "torque_off". */
TELEOP_API const char* teleop_follower_state(CabiFollower* follower);
/* Whether the link to the room is up (false without a session or for NULL); while it is
 * not, the arm is held and a "disconnected" event says why. */
TELEOP_API bool teleop_follower_link_up(CabiFollower* follower);
/* Why the link was lost last ("" if it never was; NULL for NULL). */
TELEOP_API const char* teleop_follower_link_lost_reason(CabiFollower* follower);
TELEOP_API const char* teleop_follower_stats_json(CabiFollower* follower);
TELEOP_API bool teleop_follower_start_recording(CabiFollower* follower, const char* root);
TELEOP_API void teleop_follower_stop_recording(CabiFollower* follower);
/* Hands control to that participant; NULL or "" clears (first come, first served). */
TELEOP_API void teleop_follower_set_active_operator(CabiFollower* follower, const char* identity);
/* "" when nobody is named. */
TELEOP_API const char* teleop_follower_active_operator(CabiFollower* follower);
/* Installs handler for method in the connected session (replacing an earlier one). Nothing
 * is installed for a NULL handler, before connect, after disconnect, or from inside a
 * callback of this handle. */
TELEOP_API void teleop_follower_register_rpc(CabiFollower* follower, const char* method,
                                             void* user_data, CRpcHandlerFn handler);
/* The id of this follower's frame slot and push target (at least 1); 0 for NULL. */
TELEOP_API uint64_t teleop_follower_frame_handle(const CabiFollower* follower);
/* Hands the follower registered under frame_handle a frame the host captured
 * (TELEOP_FORMAT_*; other values are taken as JPEG), captured_us_ago microseconds ago.
 * The bytes are copied or converted before returning. 0 for a NULL label or data, len 0,
 * a label that is not UTF-8, or no follower under the handle. */
TELEOP_API bool teleop_follower_push_frame(uint64_t frame_handle, const char* label,
                                           const uint8_t* data, size_t len, uint32_t width,
                                           uint32_t height, uint32_t format,
                                           uint64_t captured_us_ago);

/* ---------------------------------------------------------------------------------------
 * Leader (operator side) */

TELEOP_API CabiLeader* teleop_leader_new(const CSessionConfig* config,
                                         const CLeaderSettings* settings,
                                         COperatorCallbacks source);
TELEOP_API void teleop_leader_free(CabiLeader* leader);
TELEOP_API const char* teleop_leader_last_error(const CabiLeader* leader);

TELEOP_API bool teleop_leader_connect(CabiLeader* leader);
/* Asks for the process's memory locked into RAM from the next teleop_leader_connect on, and
 * a real-time priority (SCHED_FIFO, 1 to 99; 0 none) for periods the library paces itself
 * (CLeaderSettings has no room for them). teleop_leader_tick runs on the host's thread,
 * whose priority the host sets. 0 with the last error set while connected or for a
 * priority above 99. */
TELEOP_API bool teleop_leader_set_realtime(CabiLeader* leader, uint32_t priority, bool lock_memory);
/* How many threads the recordings started from the next teleop_leader_connect on encode camera
 * pictures with, the recorder's writer included: 1 to 8, 3 unless asked (CLeaderSettings has no
 * room for it). 0 with the last error set while connected, from inside a callback of this
 * leader, or for a number outside 1..8. */
TELEOP_API bool teleop_leader_set_image_encoders(CabiLeader* leader, uint32_t encoders);
/* One publish period; its events replace the event list; returns their number. */
TELEOP_API uint32_t teleop_leader_tick(CabiLeader* leader, uint64_t now_us);
TELEOP_API const char* teleop_leader_event_kind(const CabiLeader* leader, uint32_t index);
TELEOP_API const char* teleop_leader_event_payload(const CabiLeader* leader, uint32_t index);

/* Latches an e-stop on the far arm. */
TELEOP_API void teleop_leader_estop(CabiLeader* leader);
/* Asks for the lease and waits up to timeout_s; true when held. */
TELEOP_API bool teleop_leader_claim_control(CabiLeader* leader, double timeout_s);
TELEOP_API bool teleop_leader_hold_deadman(CabiLeader* leader, bool held);
TELEOP_API void teleop_leader_set_active_operator(CabiLeader* leader, const char* identity);
TELEOP_API const char* teleop_leader_active_operator(CabiLeader* leader);
/* The last sequence the robot reported applying; -1 before its first state and for NULL. */
TELEOP_API int32_t teleop_leader_applied_seq(CabiLeader* leader);
/* Whether the link to the room is up (false without a session or for NULL). A loss stops
 * commanding, drops the lease and deadman, closes the open episode as not successful and
 * comes as a "disconnected" event; back again ("reconnected"), control is claimed afresh. */
TELEOP_API bool teleop_leader_link_up(CabiLeader* leader);
/* Why the link was lost last ("" if it never was; NULL for NULL). */
TELEOP_API const char* teleop_leader_link_lost_reason(CabiLeader* leader);
TELEOP_API uint64_t teleop_leader_commands_sent(CabiLeader* leader);
/* The newest synced row as a JSON object with sorted keys ("bracketed", "capture_ts_ms",
 * "exact", "images", "interpolated_ms", "joints", "missing", "observation_id", "skew_ms",
 * "t_capture_us"); arms the echo. On failure the text "null" and the last error. */
TELEOP_API const char* teleop_leader_observation_json(CabiLeader* leader);
TELEOP_API const char* teleop_leader_peer_id(CabiLeader* leader);
TELEOP_API const char* teleop_leader_robot_peer(CabiLeader* leader);
TELEOP_API const char* teleop_leader_remote_stats_json(CabiLeader* leader);
/* Calls method on peer and blocks up to timeout_s; NULL or empty payload sends null.
 * The answer's JSON text, or NULL with the last error. */
TELEOP_API const char* teleop_leader_perform_rpc(CabiLeader* leader, const char* peer,
                                                 const char* method, const char* payload_json,
                                                 double timeout_s);
TELEOP_API bool teleop_leader_quality(CabiLeader* leader, CSyncQuality* out);
/* n_rows rows of joint targets, row_dt_us apart (0 = 1); in_reply_to 0 = none. */
TELEOP_API bool teleop_leader_send_action_chunk(CabiLeader* leader, const CJointArray* rows,
                                                size_t n_rows, uint32_t row_dt_us,
                                                uint64_t in_reply_to);
TELEOP_API uint64_t teleop_leader_frame_handle(const CabiLeader* leader);

/* ---------------------------------------------------------------------------------------
 * Frames */

/* Borrows the newest frame of camera `label` from the slot named by frame_handle; false
 * (and *out untouched) when there is none. Release every successful acquire exactly once. */
TELEOP_API bool teleop_frame_acquire(uint64_t frame_handle, const char* label, CFrameView* out);
/* NULL view or a NULL token: nothing. */
TELEOP_API void teleop_frame_release(CFrameView* view);

/* ---------------------------------------------------------------------------------------
 * Platform REST calls: blocking, per-thread results. NULL arguments select the defaults
 * (ZENTROVA_TOKEN, ZENTROVA_API_BASE). The text returned stays valid until the next
 * successful teleop_api_* call on the same thread; on failure NULL and the thread's
 * teleop_api_last_error. */

TELEOP_API const char* teleop_api_create_room(const char* token, const char* base,
                                              double timeout_s);
TELEOP_API const char* teleop_api_start_cloud_recording(const char* token, const char* base,
                                                        const char* room_id,
                                                        const char* dataset_json, double timeout_s);
TELEOP_API const char* teleop_api_end_cloud_recording(const char* token, const char* base,
                                                      const char* room_id, double timeout_s);
TELEOP_API const char* teleop_api_start_conversion(const char* token, const char* base,
                                                   const char* recording_id,
                                                   const char* dataset_json, double timeout_s);
TELEOP_API const char* teleop_api_list_conversions(const char* token, const char* base,
                                                   const char* recording_id, double timeout_s);
/* The calling thread's last REST failure; NULL after a success. */
TELEOP_API const char* teleop_api_last_error(void);

/* ---------------------------------------------------------------------------------------
 * Audio ring buffer
 *
 * A fixed-size ring of signed 16-bit samples between a producer and a consumer that run at
 * different paces: the producer pushes blocks, the consumer pops exactly the number it
 * asks for or nothing. When the producer gets more than a whole ring ahead, the oldest
 * unread samples are given up and the consumer resumes half a ring behind the producer.
 * Multi-channel audio is stored interleaved, as pushed; the ring counts samples.
 *
 * No entry point locks: calls on one buffer must not overlap (a producer thread and a
 * consumer thread serialise their calls themselves); different buffers are independent.
 * NULL is accepted everywhere: push does nothing, pop returns false, available returns 0,
 * destroy does nothing. */

typedef struct AudioRingBuffer AudioRingBuffer;

/* A ring of sample_rate x channels x duration_ms / 1000 samples, at least 4096, zero-filled.
 * NULL when that is more than 2^28 samples (512 MiB) or memory runs out. Free it with
 * zntr_audio_buffer_destroy. */
TELEOP_API AudioRingBuffer* zntr_audio_buffer_create(uint32_t sample_rate, uint32_t channels,
                                                     uint32_t duration_ms);
/* Appends count samples; of a block longer than the ring only its last samples remain. */
TELEOP_API void zntr_audio_buffer_push(AudioRingBuffer* buffer, const int16_t* samples,
                                       uint32_t count);
/* Copies the next count samples to out and consumes them; false (nothing copied or
 * consumed) when fewer are available. A count of 0 succeeds. */
TELEOP_API bool zntr_audio_buffer_pop(AudioRingBuffer* buffer, int16_t* out, uint32_t count);
/* Samples ready to pop. */
TELEOP_API uint32_t zntr_audio_buffer_available(const AudioRingBuffer* buffer);
/* Frees the buffer; the pointer must not be used afterwards. */
TELEOP_API void zntr_audio_buffer_destroy(AudioRingBuffer* buffer);

/* ---------------------------------------------------------------------------------------
 * Loopback net */

/* Drops the in-process loopback net of meeting_id (NULL = ""): the next join starts a
 * fresh one. */
TELEOP_API void teleop_reset_loopback(const char* meeting_id);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---------------------------------------------------------------------------------------
 * Layout checks */

#ifdef __cplusplus
#define TELEOP_LAYOUT_CHECK(cond, what) static_assert(cond, what)
#else
#define TELEOP_LAYOUT_CHECK(cond, what) _Static_assert(cond, what)
#endif

TELEOP_LAYOUT_CHECK(sizeof(bool) == 1 && sizeof(void*) == 8 && sizeof(size_t) == 8,
                    "the teleop C interface needs a 64-bit platform with one-byte bool");
/* BEGIN generated from interface.json by tools/gen_binding.py: layout */
TELEOP_LAYOUT_CHECK(sizeof(CSessionConfig) == 48, "CSessionConfig is 48 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CSessionConfig, meeting_id) == 0, "CSessionConfig.meeting_id");
TELEOP_LAYOUT_CHECK(offsetof(CSessionConfig, token) == 8, "CSessionConfig.token");
TELEOP_LAYOUT_CHECK(offsetof(CSessionConfig, name) == 16, "CSessionConfig.name");
TELEOP_LAYOUT_CHECK(offsetof(CSessionConfig, signaling_base_url) == 24,
                    "CSessionConfig.signaling_base_url");
TELEOP_LAYOUT_CHECK(offsetof(CSessionConfig, robot_id) == 32, "CSessionConfig.robot_id");
TELEOP_LAYOUT_CHECK(offsetof(CSessionConfig, loopback) == 40, "CSessionConfig.loopback");
TELEOP_LAYOUT_CHECK(sizeof(CCameraSpec) == 40, "CCameraSpec is 40 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CCameraSpec, label) == 0, "CCameraSpec.label");
TELEOP_LAYOUT_CHECK(offsetof(CCameraSpec, width) == 8, "CCameraSpec.width");
TELEOP_LAYOUT_CHECK(offsetof(CCameraSpec, height) == 12, "CCameraSpec.height");
TELEOP_LAYOUT_CHECK(offsetof(CCameraSpec, fps) == 16, "CCameraSpec.fps");
TELEOP_LAYOUT_CHECK(offsetof(CCameraSpec, pushed) == 20, "CCameraSpec.pushed");
TELEOP_LAYOUT_CHECK(offsetof(CCameraSpec, device) == 24, "CCameraSpec.device");
TELEOP_LAYOUT_CHECK(offsetof(CCameraSpec, fourcc) == 32, "CCameraSpec.fourcc");
TELEOP_LAYOUT_CHECK(sizeof(CFollowerSettings) == 120, "CFollowerSettings is 120 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, control_hz) == 0, "CFollowerSettings.control_hz");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, observation_hz) == 8,
                    "CFollowerSettings.observation_hz");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, telemetry_hz) == 16,
                    "CFollowerSettings.telemetry_hz");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, announce_hz) == 24,
                    "CFollowerSettings.announce_hz");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, stats_hz) == 32, "CFollowerSettings.stats_hz");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, torque_control) == 40,
                    "CFollowerSettings.torque_control");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, auto_episode) == 41,
                    "CFollowerSettings.auto_episode");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, host_clock) == 42, "CFollowerSettings.host_clock");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, watchdog_timeout_s) == 48,
                    "CFollowerSettings.watchdog_timeout_s");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, max_staleness_ms) == 56,
                    "CFollowerSettings.max_staleness_ms");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, slew) == 64, "CFollowerSettings.slew");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, require_deadman) == 72,
                    "CFollowerSettings.require_deadman");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, on_starvation) == 76,
                    "CFollowerSettings.on_starvation");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, resume_requires_reclaim) == 80,
                    "CFollowerSettings.resume_requires_reclaim");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, cameras) == 88, "CFollowerSettings.cameras");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, camera_count) == 96,
                    "CFollowerSettings.camera_count");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, video_bitrate) == 104,
                    "CFollowerSettings.video_bitrate");
TELEOP_LAYOUT_CHECK(offsetof(CFollowerSettings, keyframe_interval_s) == 112,
                    "CFollowerSettings.keyframe_interval_s");
TELEOP_LAYOUT_CHECK(sizeof(CLeaderSettings) == 48, "CLeaderSettings is 48 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, publish_hz) == 0, "CLeaderSettings.publish_hz");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, heartbeat_hz) == 4, "CLeaderSettings.heartbeat_hz");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, stats_hz) == 8, "CLeaderSettings.stats_hz");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, max_misalignment) == 16,
                    "CLeaderSettings.max_misalignment");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, tol_ms) == 24, "CLeaderSettings.tol_ms");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, sync_video) == 32, "CLeaderSettings.sync_video");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, host_clock) == 33, "CLeaderSettings.host_clock");
TELEOP_LAYOUT_CHECK(offsetof(CLeaderSettings, robot_id) == 40, "CLeaderSettings.robot_id");
TELEOP_LAYOUT_CHECK(sizeof(CJointArray) == 24, "CJointArray is 24 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CJointArray, names) == 0, "CJointArray.names");
TELEOP_LAYOUT_CHECK(offsetof(CJointArray, values) == 8, "CJointArray.values");
TELEOP_LAYOUT_CHECK(offsetof(CJointArray, count) == 16, "CJointArray.count");
TELEOP_LAYOUT_CHECK(sizeof(CJointLimit) == 24, "CJointLimit is 24 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CJointLimit, joint) == 0, "CJointLimit.joint");
TELEOP_LAYOUT_CHECK(offsetof(CJointLimit, min) == 8, "CJointLimit.min");
TELEOP_LAYOUT_CHECK(offsetof(CJointLimit, max) == 16, "CJointLimit.max");
TELEOP_LAYOUT_CHECK(sizeof(CGroup) == 40, "CGroup is 40 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CGroup, name) == 0, "CGroup.name");
TELEOP_LAYOUT_CHECK(offsetof(CGroup, names) == 8, "CGroup.names");
TELEOP_LAYOUT_CHECK(offsetof(CGroup, name_count) == 16, "CGroup.name_count");
TELEOP_LAYOUT_CHECK(offsetof(CGroup, space) == 24, "CGroup.space");
TELEOP_LAYOUT_CHECK(offsetof(CGroup, units) == 32, "CGroup.units");
TELEOP_LAYOUT_CHECK(sizeof(CDescriptor) == 40, "CDescriptor is 40 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CDescriptor, robot_id) == 0, "CDescriptor.robot_id");
TELEOP_LAYOUT_CHECK(offsetof(CDescriptor, profile) == 8, "CDescriptor.profile");
TELEOP_LAYOUT_CHECK(offsetof(CDescriptor, groups) == 16, "CDescriptor.groups");
TELEOP_LAYOUT_CHECK(offsetof(CDescriptor, group_count) == 24, "CDescriptor.group_count");
TELEOP_LAYOUT_CHECK(offsetof(CDescriptor, control_hz) == 32, "CDescriptor.control_hz");
TELEOP_LAYOUT_CHECK(sizeof(CArmCallbacks) == 64, "CArmCallbacks is 64 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, user_data) == 0, "CArmCallbacks.user_data");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, descriptor) == 8, "CArmCallbacks.descriptor");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, limits) == 16, "CArmCallbacks.limits");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, read_joints) == 24, "CArmCallbacks.read_joints");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, write_joints) == 32, "CArmCallbacks.write_joints");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, torque_enable) == 40, "CArmCallbacks.torque_enable");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, connect) == 48, "CArmCallbacks.connect");
TELEOP_LAYOUT_CHECK(offsetof(CArmCallbacks, disconnect) == 56, "CArmCallbacks.disconnect");
TELEOP_LAYOUT_CHECK(sizeof(COperatorCallbacks) == 24, "COperatorCallbacks is 24 bytes");
TELEOP_LAYOUT_CHECK(offsetof(COperatorCallbacks, user_data) == 0, "COperatorCallbacks.user_data");
TELEOP_LAYOUT_CHECK(offsetof(COperatorCallbacks, descriptor) == 8, "COperatorCallbacks.descriptor");
TELEOP_LAYOUT_CHECK(offsetof(COperatorCallbacks, read_joints) == 16,
                    "COperatorCallbacks.read_joints");
TELEOP_LAYOUT_CHECK(sizeof(CSyncQuality) == 64, "CSyncQuality is 64 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, rows) == 0, "CSyncQuality.rows");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, rows_per_s) == 8, "CSyncQuality.rows_per_s");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, skew_p50_ms) == 16, "CSyncQuality.skew_p50_ms");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, skew_max_ms) == 24, "CSyncQuality.skew_max_ms");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, interp_mean_ms) == 32, "CSyncQuality.interp_mean_ms");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, interp_max_ms) == 40, "CSyncQuality.interp_max_ms");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, coverage) == 48, "CSyncQuality.coverage");
TELEOP_LAYOUT_CHECK(offsetof(CSyncQuality, frames_unsynced) == 56, "CSyncQuality.frames_unsynced");
TELEOP_LAYOUT_CHECK(sizeof(CFrameView) == 56, "CFrameView is 56 bytes");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, data) == 0, "CFrameView.data");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, len) == 8, "CFrameView.len");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, width) == 16, "CFrameView.width");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, height) == 20, "CFrameView.height");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, stride) == 24, "CFrameView.stride");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, format) == 28, "CFrameView.format");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, t_capture_us) == 32, "CFrameView.t_capture_us");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, id) == 40, "CFrameView.id");
TELEOP_LAYOUT_CHECK(offsetof(CFrameView, token) == 48, "CFrameView.token");
/* END generated: layout */

#undef TELEOP_LAYOUT_CHECK

#endif /* TELEOP_TELEOP_H */
