/* The C interface as a C11 host sees it: structure layout, handles over the loopback net,
 * borrowed frames, RPC, action chunks and the last-error rules. */
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "teleop/teleop.h"

/* ---- layout: every size and offset of the interface */
#define LAYOUT(type, member, off) _Static_assert(offsetof(type, member) == (off), #type "." #member)

/* The layout asserts are settled at compile time, so a mismatch stops the build before any test
   runs. The numbers assume 8-byte pointers: here five pointers fill bytes 0 to 39, the flag sits
   at 40, and padding brings the size to 48. */
_Static_assert(sizeof(CSessionConfig) == 48, "CSessionConfig");
LAYOUT(CSessionConfig, meeting_id, 0);
LAYOUT(CSessionConfig, token, 8);
LAYOUT(CSessionConfig, name, 16);
LAYOUT(CSessionConfig, signaling_base_url, 24);
LAYOUT(CSessionConfig, robot_id, 32);
LAYOUT(CSessionConfig, loopback, 40);

/* Small members are packed next to each other and then padded up to the next wide one: three
   one-byte flags take 40, 41 and 42, and the timeout after them starts at 48. Inserting a member
   can therefore move every offset below it. */
_Static_assert(sizeof(CFollowerSettings) == 120, "CFollowerSettings");
LAYOUT(CFollowerSettings, control_hz, 0);
LAYOUT(CFollowerSettings, observation_hz, 8);
LAYOUT(CFollowerSettings, telemetry_hz, 16);
LAYOUT(CFollowerSettings, announce_hz, 24);
LAYOUT(CFollowerSettings, stats_hz, 32);
LAYOUT(CFollowerSettings, torque_control, 40);
LAYOUT(CFollowerSettings, auto_episode, 41);
LAYOUT(CFollowerSettings, host_clock, 42);
LAYOUT(CFollowerSettings, watchdog_timeout_s, 48);
LAYOUT(CFollowerSettings, max_staleness_ms, 56);
LAYOUT(CFollowerSettings, slew, 64);
LAYOUT(CFollowerSettings, require_deadman, 72);
LAYOUT(CFollowerSettings, on_starvation, 76);
LAYOUT(CFollowerSettings, resume_requires_reclaim, 80);
LAYOUT(CFollowerSettings, cameras, 88);
LAYOUT(CFollowerSettings, camera_count, 96);
LAYOUT(CFollowerSettings, video_bitrate, 104);
LAYOUT(CFollowerSettings, keyframe_interval_s, 112);

_Static_assert(sizeof(CCameraSpec) == 40, "CCameraSpec");
LAYOUT(CCameraSpec, label, 0);
LAYOUT(CCameraSpec, width, 8);
LAYOUT(CCameraSpec, height, 12);
LAYOUT(CCameraSpec, fps, 16);
LAYOUT(CCameraSpec, pushed, 20);
LAYOUT(CCameraSpec, device, 24);
LAYOUT(CCameraSpec, fourcc, 32);

/* The first two rates are 4 bytes wide, while the ones from offset 8 on take 8 bytes. The two
   flags at 32 and 33 are followed by padding, since the pointer after them has to start at 40. */
_Static_assert(sizeof(CLeaderSettings) == 48, "CLeaderSettings");
LAYOUT(CLeaderSettings, publish_hz, 0);
LAYOUT(CLeaderSettings, heartbeat_hz, 4);
LAYOUT(CLeaderSettings, stats_hz, 8);
LAYOUT(CLeaderSettings, max_misalignment, 16);
LAYOUT(CLeaderSettings, tol_ms, 24);
LAYOUT(CLeaderSettings, sync_video, 32);
LAYOUT(CLeaderSettings, host_clock, 33);
LAYOUT(CLeaderSettings, robot_id, 40);

/* Eight pointers with no gaps. The tests below fill this table by position, so a reordering here
   would pair callbacks with the wrong slots. */
_Static_assert(sizeof(CArmCallbacks) == 64, "CArmCallbacks");
LAYOUT(CArmCallbacks, user_data, 0);
LAYOUT(CArmCallbacks, descriptor, 8);
LAYOUT(CArmCallbacks, limits, 16);
LAYOUT(CArmCallbacks, read_joints, 24);
LAYOUT(CArmCallbacks, write_joints, 32);
LAYOUT(CArmCallbacks, torque_enable, 40);
LAYOUT(CArmCallbacks, connect, 48);
LAYOUT(CArmCallbacks, disconnect, 56);

_Static_assert(sizeof(COperatorCallbacks) == 24, "COperatorCallbacks");
LAYOUT(COperatorCallbacks, user_data, 0);
LAYOUT(COperatorCallbacks, descriptor, 8);
LAYOUT(COperatorCallbacks, read_joints, 16);

_Static_assert(sizeof(CDescriptor) == 40, "CDescriptor");
LAYOUT(CDescriptor, robot_id, 0);
LAYOUT(CDescriptor, profile, 8);
LAYOUT(CDescriptor, groups, 16);
LAYOUT(CDescriptor, group_count, 24);
LAYOUT(CDescriptor, control_hz, 32);

_Static_assert(sizeof(CGroup) == 40, "CGroup");
LAYOUT(CGroup, name, 0);
LAYOUT(CGroup, names, 8);
LAYOUT(CGroup, name_count, 16);
LAYOUT(CGroup, space, 24);
LAYOUT(CGroup, units, 32);

_Static_assert(sizeof(CJointArray) == 24, "CJointArray");
LAYOUT(CJointArray, names, 0);
LAYOUT(CJointArray, values, 8);
LAYOUT(CJointArray, count, 16);

_Static_assert(sizeof(CJointLimit) == 24, "CJointLimit");
LAYOUT(CJointLimit, joint, 0);
LAYOUT(CJointLimit, min, 8);
LAYOUT(CJointLimit, max, 16);

_Static_assert(sizeof(CSyncQuality) == 64, "CSyncQuality");
LAYOUT(CSyncQuality, rows, 0);
LAYOUT(CSyncQuality, rows_per_s, 8);
LAYOUT(CSyncQuality, skew_p50_ms, 16);
LAYOUT(CSyncQuality, skew_max_ms, 24);
LAYOUT(CSyncQuality, interp_mean_ms, 32);
LAYOUT(CSyncQuality, interp_max_ms, 40);
LAYOUT(CSyncQuality, coverage, 48);
LAYOUT(CSyncQuality, frames_unsynced, 56);

_Static_assert(sizeof(CFrameView) == 56, "CFrameView");
LAYOUT(CFrameView, data, 0);
LAYOUT(CFrameView, len, 8);
LAYOUT(CFrameView, width, 16);
LAYOUT(CFrameView, height, 20);
LAYOUT(CFrameView, stride, 24);
LAYOUT(CFrameView, format, 28);
LAYOUT(CFrameView, t_capture_us, 32);
LAYOUT(CFrameView, id, 40);
LAYOUT(CFrameView, token, 48);

/* The summary has no members to place: the tests treat it as an integer, comparing it with 0 and
   shifting it, so its size is the whole layout. */
_Static_assert(sizeof(CTickSummary) == 8, "CTickSummary");

/* ---- a minimal harness */
static int failures = 0;
/* Counts the failure and goes on, so one run reports as much as it can. The counter is a plain
   int, so this belongs on the main thread; the thread functions and device callbacks below report
   through their own fields instead. The do/while makes it a single statement, usable after an
   unbraced if. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)
/* Evaluates the actual expression once and keeps the pointer, so a call that returns borrowed text
   is not repeated for the message. NULL counts as a mismatch and is printed as "(null)" instead of
   being passed to strcmp. */
#define CHECK_STR(actual, expected)                                                          \
  do {                                                                                       \
    const char* a_ = (actual);                                                               \
    if (!a_ || strcmp(a_, (expected)) != 0) {                                                \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual, \
              a_ ? a_ : "(null)", (expected));                                               \
      ++failures;                                                                            \
    }                                                                                        \
  } while (0)
/* Ends the process at once with status 1. It is meant for conditions that later steps build on,
   such as a handle or a connection, where going on would only produce a crash or a trail of false
   failures. */
#define REQUIRE(cond)                                                            \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: REQUIRE(%s) failed\n", __FILE__, __LINE__, #cond); \
      exit(1);                                                                   \
    }                                                                            \
  } while (0)

/* nanosleep wants the nanosecond part below one second, hence the split: 1500 ms becomes 1 s and
   500000000 ns. A signal can cut the sleep short; the callers are polling loops, so a short nap
   does no harm. */
static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* The monotonic clock keeps the polling deadlines from jumping when the wall clock is set. */
static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* A NULL string gives false, so a last-error result can be passed in without a check first. */
static bool starts_with(const char* s, const char* prefix) {
  return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

/* ---- the host's devices: a two-joint arm and an operator's leader arm */
static const char* const kJoints[2] = {"j1", "j2"};
/* Static because the descriptors below are returned by value but carry a pointer to this group,
   which has to remain valid after the callback returns. */
static const CGroup kArmGroup = {"arm", kJoints, 2, "position", "rad"};

/* The mutex covers the joints and the write count, because the robot may be ticked from a second
   thread. The limit count is outside it: the main thread reads it once, right after connect. */
typedef struct Arm {
  pthread_mutex_t mu;
  double joints[2];
  int writes;
  int limit_calls;
} Arm;

static CDescriptor arm_descriptor(void* user_data) {
  (void)user_data;
  CDescriptor d = {"c-arm", "sim", &kArmGroup, 1, 100};
  return d;
}

/* Fills no more than the capacity but returns the full number of joints. With a capacity of 1 it
   writes j1 and still returns 2, which tells the caller that the buffer was too small. */
static size_t arm_limits(void* user_data, CJointLimit* buf, size_t capacity) {
  Arm* arm = user_data;
  ++arm->limit_calls;
  for (size_t i = 0; i < 2 && i < capacity; ++i) {
    buf[i].joint = kJoints[i];
    buf[i].min = -3.0;
    buf[i].max = 3.0;
  }
  return 2;
}

/* The read callback hands out a pointer, so the values need storage that outlives the call. Only
   the copy into it is locked; the next read overwrites the same two numbers, for whichever arm
   asks. */
static double arm_snapshot[2];
static bool arm_read(void* user_data, CJointArray* out) {
  Arm* arm = user_data;
  pthread_mutex_lock(&arm->mu);
  arm_snapshot[0] = arm->joints[0];
  arm_snapshot[1] = arm->joints[1];
  pthread_mutex_unlock(&arm->mu);
  out->names = kJoints;
  out->values = arm_snapshot;
  out->count = 2;
  return true;
}

/* Joints are matched by name, not by position, so a target listing j2 before j1 still lands
   correctly. A name the arm does not have is passed over, and a joint missing from the target
   keeps its old value. */
static bool arm_write(void* user_data, const CJointArray* target) {
  Arm* arm = user_data;
  pthread_mutex_lock(&arm->mu);
  for (size_t i = 0; i < target->count; ++i) {
    for (int j = 0; j < 2; ++j) {
      if (strcmp(target->names[i], kJoints[j]) == 0) arm->joints[j] = target->values[i];
    }
  }
  ++arm->writes;
  pthread_mutex_unlock(&arm->mu);
  return true;
}

/* Reads one joint under the lock. Two calls in a row are two separate reads, and a write may fall
   between them. */
static double arm_joint(Arm* arm, int j) {
  pthread_mutex_lock(&arm->mu);
  const double v = arm->joints[j];
  pthread_mutex_unlock(&arm->mu);
  return v;
}

/* Has no lock, unlike the arm: the main thread sets these joints between its own calls. */
typedef struct Operator {
  double joints[2];
} Operator;

static CDescriptor operator_descriptor(void* user_data) {
  (void)user_data;
  CDescriptor d = {"c-arm", "sim", &kArmGroup, 1, 100};
  return d;
}

static bool operator_read(void* user_data, CJointArray* out) {
  Operator* op = user_data;
  out->names = kJoints;
  /* Hands out the live array, not a snapshot, so the pointer shows whatever the test stores in the
     joints later. */
  out->values = op->joints;
  out->count = 2;
  return true;
}

/* ---- RPC handlers */
typedef struct RpcLog {
  /* The handler stores the payload first and increments this afterwards, so a thread that sees the
     new count also sees the text that goes with it. */
  atomic_int calls;
  char payload[64];
} RpcLog;

static bool rpc_park(void* user_data, const char* method, const char* payload_json,
                     char** out_json) {
  /* Static, so the pointer stays valid after the return, and an array instead of a literal because
     the out parameter takes a non-const char pointer. It does not come from malloc, so it must not
     be freed. */
  static char answer[] = "{\"parked\":true}";
  RpcLog* log = user_data;
  (void)method;
  /* The copy is cut to 63 characters plus the terminator. The one payload the test compares,
     "null", fits easily. */
  snprintf(log->payload, sizeof log->payload, "%s", payload_json);
  atomic_fetch_add(&log->calls, 1);
  *out_json = answer;
  return true;
}

/* Reports success without setting an answer. The caller is expected to get NULL and an error
   saying that the handler returned non-JSON. */
static bool rpc_silent(void* user_data, const char* method, const char* payload_json,
                       char** out_json) {
  (void)user_data;
  (void)method;
  (void)payload_json;
  (void)out_json;
  return true;
}

/* Reports failure, which has to reach the caller as NULL with "rpc handler failed" in the leader's
   error text. */
static bool rpc_refuse(void* user_data, const char* method, const char* payload_json,
                       char** out_json) {
  (void)user_data;
  (void)method;
  (void)payload_json;
  (void)out_json;
  return false;
}

/* A thread that keeps the follower ticking while the operator blocks in an RPC. */
typedef struct Ticker {
  /* While this thread runs, the main thread makes no calls on the robot's handle; it uses it again
     only after the join. */
  CabiFollower* robot;
  atomic_bool stop;
} Ticker;

/* The flag is looked at between ticks, so a stop request lets the current tick finish. The join
   may therefore take one tick and one nap longer. */
static void* tick_loop(void* arg) {
  Ticker* t = arg;
  while (!atomic_load(&t->stop)) {
    (void)teleop_follower_tick(t->robot, 0);
    sleep_ms(2);
  }
  return NULL;
}

/* ---- the parts */

static const char* kMeeting = "c-interface-test";

/* Every entry point called here has to survive a NULL handle and return its neutral value: NULL,
   false, 0, or -1 for the applied sequence. The zeroed structs exist so that each constructor call
   has exactly one NULL pointer argument to object to. */
static void null_handles_and_arguments(void) {
  CHECK(teleop_abi_version() == 1);
  CHECK(teleop_abi_version() == TELEOP_ABI_VERSION);

  CSessionConfig cfg = {0};
  CFollowerSettings fs = {0};
  CLeaderSettings ls = {0};
  CArmCallbacks arm = {0};
  COperatorCallbacks op = {0};
  CHECK(teleop_follower_new(NULL, &fs, arm) == NULL);
  CHECK(teleop_follower_new(&cfg, NULL, arm) == NULL);
  CHECK(teleop_leader_new(NULL, &ls, op) == NULL);
  CHECK(teleop_leader_new(&cfg, NULL, op) == NULL);

  teleop_follower_free(NULL);
  teleop_leader_free(NULL);
  CHECK(teleop_follower_last_error(NULL) == NULL);
  CHECK(teleop_leader_last_error(NULL) == NULL);
  CHECK(teleop_follower_connect(NULL) == false);
  CHECK(teleop_follower_tick(NULL, 0) == 0);
  CHECK(teleop_follower_run(NULL, 10, 1) == 0);
  CHECK(teleop_follower_event_kind(NULL, 0) == NULL);
  CHECK(teleop_follower_event_payload(NULL, 0) == NULL);
  CHECK(teleop_follower_state(NULL) == NULL);
  CHECK(teleop_follower_link_up(NULL) == false);
  CHECK(teleop_follower_link_lost_reason(NULL) == NULL);
  CHECK(teleop_follower_frame_handle(NULL) == 0);
  CHECK(teleop_follower_set_realtime(NULL, 10, true) == false);
  CHECK(teleop_leader_set_realtime(NULL, 10, true) == false);
  CHECK(teleop_follower_set_image_encoders(NULL, 1) == false);
  CHECK(teleop_leader_set_image_encoders(NULL, 1) == false);
  /* These two return nothing, so the test is simply that the calls come back. */
  teleop_follower_estop(NULL, "x");
  teleop_follower_register_rpc(NULL, "m", NULL, rpc_park);
  CHECK(teleop_leader_applied_seq(NULL) == -1);
  CHECK(teleop_leader_link_up(NULL) == false);
  CHECK(teleop_leader_link_lost_reason(NULL) == NULL);
  CHECK(teleop_leader_commands_sent(NULL) == 0);
  CHECK(teleop_leader_observation_json(NULL) == NULL);
  CHECK(teleop_leader_frame_handle(NULL) == 0);
  CSyncQuality q;
  CHECK(teleop_leader_quality(NULL, &q) == false);

  CFrameView v;
  memset(&v, 0x5a, sizeof v);
  CHECK(teleop_frame_acquire(0, "wrist", &v) == false);
  CHECK(teleop_frame_acquire(0, NULL, &v) == false);
  CHECK(teleop_frame_acquire(1, "wrist", NULL) == false);
  teleop_frame_release(NULL);
  /* A zeroed view has a NULL token, so releasing it must do nothing, just like releasing NULL. */
  CFrameView zero = {0};
  teleop_frame_release(&zero);

  teleop_reset_loopback(NULL);
}

/* The audio ring from the shared library: the lapping rule on a 4096-sample ring, an
 * all-or-nothing pop, and NULL everywhere. */
static void audio_ring(void) {
  static int16_t samples[10000];
  static int16_t out[10000];
  /* The values run from -5000 to 4999, which fits 16 bits and makes every sample different, so a
     result shifted by even one sample fails the comparison. */
  for (int i = 0; i < 10000; ++i) samples[i] = (int16_t)(i - 5000);

  /* 48000 samples a second on 2 channels for 20 ms gives 48000 * 2 * 20 / 1000 = 1920. */
  AudioRingBuffer* ring = zntr_audio_buffer_create(48000, 2, 20); /* 1920: raised to 4096 */
  REQUIRE(ring != NULL);
  /* Exactly one full ring is still readable in full; only the sample after it causes the reader to
     skip ahead. */
  zntr_audio_buffer_push(ring, samples, 4096);
  CHECK(zntr_audio_buffer_available(ring) == 4096);
  zntr_audio_buffer_push(ring, samples + 4096, 1); /* one past a whole ring ahead */
  /* After 4097 samples the unread span is longer than the ring, so the reader jumps forward and
     keeps the newest half, 2048 samples. They begin at 4097 - 2048 = 2049, the index compared
     below. */
  CHECK(zntr_audio_buffer_available(ring) == 2048);
  CHECK(zntr_audio_buffer_pop(ring, out, 2048));
  CHECK(memcmp(out, samples + 2049, 2048 * sizeof(int16_t)) == 0);

  zntr_audio_buffer_push(ring, samples, 9);
  /* Ten are asked for with nine available. The pop must fail without consuming any, which the next
     pop proves by getting all nine. */
  CHECK(!zntr_audio_buffer_pop(ring, out, 10));
  CHECK(zntr_audio_buffer_pop(ring, out, 9));
  CHECK(memcmp(out, samples, 9 * sizeof(int16_t)) == 0);
  /* The ring is empty here, yet a pop of zero samples succeeds. With a NULL output the same
     request fails, as checked further down. */
  CHECK(zntr_audio_buffer_pop(ring, out, 0));

  /* The same rule applies within a single push: of 10000 samples only the last 2048 are left,
     starting at index 7952. */
  zntr_audio_buffer_push(ring, samples, 10000); /* longer than the ring */
  CHECK(zntr_audio_buffer_available(ring) == 2048);
  CHECK(zntr_audio_buffer_pop(ring, out, 2048));
  CHECK(memcmp(out, samples + 10000 - 2048, 2048 * sizeof(int16_t)) == 0);
  /* A push from NULL has to leave the ring as it was, so the count below is still 0. */
  zntr_audio_buffer_push(ring, NULL, 5);
  CHECK(!zntr_audio_buffer_pop(ring, NULL, 0));
  CHECK(zntr_audio_buffer_available(ring) == 0);
  zntr_audio_buffer_destroy(ring);

  zntr_audio_buffer_push(NULL, samples, 5);
  CHECK(!zntr_audio_buffer_pop(NULL, out, 0));
  CHECK(zntr_audio_buffer_available(NULL) == 0);
  zntr_audio_buffer_destroy(NULL);
}

/* Leader last-error rules before a session exists: a failure sets the text, a success leaves
 * it, the next failure replaces it. */
static void leader_errors_before_connect(CabiLeader* op) {
  /* Needs a handle on which nothing has failed yet, so this function has to be the first to
     provoke errors on the leader. */
  CHECK(teleop_leader_last_error(op) == NULL);
  CHECK(teleop_leader_tick(op, 0) == 0);
  CHECK_STR(teleop_leader_last_error(op), "call connect() before tick()");
  CHECK_STR(teleop_leader_peer_id(op), "");
  CHECK_STR(teleop_leader_last_error(op), "call connect() before tick()");
  CHECK(teleop_leader_send_action_chunk(op, NULL, 5, 20000, 0) == false);
  CHECK_STR(teleop_leader_last_error(op), "an action chunk needs at least one row");
  /* The values pointer is NULL on purpose: with a row count of 0 the call has to be refused before
     any row is read. */
  CJointArray row = {kJoints, NULL, 2};
  CHECK(teleop_leader_send_action_chunk(op, &row, 0, 20000, 0) == false);
  CHECK_STR(teleop_leader_last_error(op), "an action chunk needs at least one row");
  /* Returns the text "null" instead of a NULL pointer, yet counts as a failure: the line below
     expects the tick error to have replaced the chunk error. */
  CHECK_STR(teleop_leader_observation_json(op), "null");
  CHECK_STR(teleop_leader_last_error(op), "call connect() before tick()");
  CHECK(teleop_leader_applied_seq(op) == -1);
  CHECK(teleop_leader_link_up(op) == false);
  CHECK_STR(teleop_leader_link_lost_reason(op), "");
  CHECK(teleop_leader_claim_control(op, 0.0) == false);
  CHECK(teleop_leader_hold_deadman(op, true) == false);
  CSyncQuality q;
  /* Filled with a non-zero pattern so that the zeros checked below must have been written by the
     call, not left over from the stack. */
  memset(&q, 0x7f, sizeof q);
  CHECK(teleop_leader_quality(op, &q) == true);
  CHECK(q.rows == 0 && q.frames_unsynced == 0 && q.coverage == 0.0);
  CHECK(teleop_leader_quality(op, NULL) == false);
}

/* Real-time priority and locked memory by call: checked, and only before connect. The
 * priority set last (0, none) is the one the session gets. */
static void realtime_before_connect(CabiFollower* robot, CabiLeader* op) {
  /* 100 is the first value above the range. The leader gets the largest 32-bit unsigned value,
     which must be printed as it is and not as -1. */
  CHECK(teleop_follower_set_realtime(robot, 100, false) == false);
  CHECK_STR(teleop_follower_last_error(robot),
            "config: realtime_priority must be 0 (none) to 99, not 100");
  CHECK(teleop_leader_set_realtime(op, 4294967295u, true) == false);
  CHECK_STR(teleop_leader_last_error(op),
            "config: realtime_priority must be 0 (none) to 99, not 4294967295");
  /* The upper bound is accepted, then replaced by 0 before connect. Leaving 99 in place would make
     the session ask for a real-time priority, which an ordinary test account often may not have. */
  CHECK(teleop_follower_set_realtime(robot, 99, false) == true);
  CHECK(teleop_follower_set_realtime(robot, 0, false) == true);
  CHECK(teleop_leader_set_realtime(op, 0, false) == true);
}

/* The priority of 10 is within the range, so the refusal can only come from the session being
   connected. */
static void realtime_after_connect(CabiFollower* robot, CabiLeader* op) {
  static const char* const kTooLate =
      "set_realtime() takes effect at connect(): call it before connect() or after disconnect()";
  CHECK(teleop_follower_set_realtime(robot, 10, false) == false);
  CHECK_STR(teleop_follower_last_error(robot), kTooLate);
  CHECK(teleop_leader_set_realtime(op, 10, false) == false);
  CHECK_STR(teleop_leader_last_error(op), kTooLate);
}

/* The image encoders of the recordings by call: 1 to 8, and only before connect. */
static void image_encoders_before_connect(CabiFollower* robot, CabiLeader* op) {
  /* 0 and 9 are the values just outside the range, 8 and 1 its two ends. Both handles are left at
     one encoder for the session that follows. */
  CHECK(teleop_follower_set_image_encoders(robot, 0) == false);
  CHECK_STR(teleop_follower_last_error(robot), "config: image_encoders must be 1 to 8, not 0");
  CHECK(teleop_leader_set_image_encoders(op, 9) == false);
  CHECK_STR(teleop_leader_last_error(op), "config: image_encoders must be 1 to 8, not 9");
  CHECK(teleop_follower_set_image_encoders(robot, 8) == true);
  CHECK(teleop_follower_set_image_encoders(robot, 1) == true);
  CHECK(teleop_leader_set_image_encoders(op, 1) == true);
}

/* Two encoders would be accepted before connect, so the error has to be about the timing and not
   about the number. */
static void image_encoders_after_connect(CabiFollower* robot, CabiLeader* op) {
  static const char* const kTooLate =
      "set_image_encoders() takes effect at connect(): call it before connect() or after "
      "disconnect()";
  CHECK(teleop_follower_set_image_encoders(robot, 2) == false);
  CHECK_STR(teleop_follower_last_error(robot), kTooLate);
  CHECK(teleop_leader_set_image_encoders(op, 2) == false);
  CHECK_STR(teleop_leader_last_error(op), kTooLate);
}

static void follower_errors_before_connect(CabiFollower* robot, RpcLog* early) {
  CHECK(teleop_follower_tick(robot, 0) == 0);
  CHECK_STR(teleop_follower_last_error(robot), "call connect() before tick()");
  /* A tick that fails for want of a session leaves no events to read. */
  CHECK(teleop_follower_event_kind(robot, 0) == NULL);
  CHECK(teleop_follower_run(robot, 50, 1) == 0);
  CHECK(teleop_follower_start_recording(robot, "/tmp/never") == false);
  CHECK_STR(teleop_follower_state(robot), "disconnected");
  CHECK_STR(teleop_follower_active_operator(robot), "");
  CHECK_STR(teleop_follower_stats_json(robot), "[]");
  /* Registered without a session: dropped. */
  teleop_follower_register_rpc(robot, "early", early, rpc_park);
  /* The frame handle already exists before connect. It is at least 1 because 0 is what a NULL
     handle returns. */
  CHECK(teleop_follower_frame_handle(robot) >= 1);
}

/* Walks the indexes from 0 until the kind is NULL; with two events it reads 0 and 1 and stops at
   2, where the payload must be NULL as well. Each payload must open as a JSON object. Call it
   before the next tick, since the result is compared with that tick's own count. */
static int count_events(const CabiFollower* robot) {
  int n = 0;
  while (teleop_follower_event_kind(robot, (uint32_t)n)) {
    CHECK(teleop_follower_event_payload(robot, (uint32_t)n) != NULL);
    CHECK(teleop_follower_event_payload(robot, (uint32_t)n)[0] == '{');
    ++n;
  }
  CHECK(teleop_follower_event_payload(robot, (uint32_t)n) == NULL);
  return n;
}

/* Pushes an RGB frame of one shade for the "front" camera. */
static void push_front(uint64_t frame_handle, unsigned char shade) {
  /* 64 * 48 pixels at 3 bytes each make 9216 bytes, the length that goes with the width and height
     in the push. */
  static unsigned char rgb[64 * 48 * 3];
  memset(rgb, shade, sizeof rgb);
  CHECK(teleop_follower_push_frame(frame_handle, "front", rgb, sizeof rgb, 64, 48,
                                   TELEOP_FORMAT_RGB, 0));
}

/* Each push breaks one rule: a leader's handle on the follower's call, a length of 0, NULL data, a
   NULL label, and a label that is not UTF-8, as the byte 0xff cannot occur there. */
static void frame_argument_rules(uint64_t robot_frames, uint64_t op_frames) {
  static const unsigned char bytes[16] = {0};
  CHECK(teleop_follower_push_frame(op_frames, "front", bytes, sizeof bytes, 4, 4, 1, 0) == false);
  CHECK(teleop_follower_push_frame(robot_frames, "front", bytes, 0, 4, 4, 1, 0) == false);
  CHECK(teleop_follower_push_frame(robot_frames, "front", NULL, 16, 4, 4, 1, 0) == false);
  CHECK(teleop_follower_push_frame(robot_frames, NULL, bytes, 16, 4, 4, 1, 0) == false);
  CHECK(teleop_follower_push_frame(robot_frames, "bad\xff", bytes, 16, 4, 4, 1, 0) == false);

  CFrameView v;
  /* The pattern and its copy show that a failed acquire leaves the caller's view as it was, both
     for an unknown label and for a malformed one. */
  memset(&v, 0x5a, sizeof v);
  CFrameView before = v;
  CHECK(teleop_frame_acquire(robot_frames, "nope", &v) == false);
  CHECK(memcmp(&v, &before, sizeof v) == 0);
  CHECK(teleop_frame_acquire(robot_frames, "bad\xff", &v) == false);
  CHECK(memcmp(&v, &before, sizeof v) == 0);
}

#ifndef TELEOP_TEST_NO_REST
/* REST results and errors are the calling thread's own. These calls fail on their dataset
 * before any request is made. */
typedef struct RestCase {
  const char* dataset;
  const char* expected_prefix;
  /* Set only once all rounds have passed, and read by the main thread after the join, so it needs
     no atomic. */
  bool matched;
} RestCase;

/* Two of these run side by side and provoke different errors 20 times each. If the error text were
   shared between threads, one of them would sooner or later read the other's prefix and return
   with the flag still false. */
static void* rest_thread(void* arg) {
  RestCase* c = arg;
  for (int i = 0; i < 20; ++i) {
    if (teleop_api_start_conversion(NULL, NULL, "rec-1", c->dataset, 1.0) != NULL) return NULL;
    if (!starts_with(teleop_api_last_error(), c->expected_prefix)) return NULL;
  }
  c->matched = true;
  return NULL;
}

static void rest_errors_per_thread(void) {
  /* The first dataset fails to parse. The second is valid JSON but holds nothing to convert, so it
     is refused one step later with a different text. */
  RestCase cases[2] = {{"not json", "config: dataset is not JSON: ", false},
                       {"[]", "config: a conversion needs a dataset", false}};
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i)
    REQUIRE(pthread_create(&threads[i], NULL, rest_thread, &cases[i]) == 0);
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  CHECK(cases[0].matched && cases[1].matched);
  /* Holds only as long as the main thread has had no failing REST call before this point. */
  CHECK(teleop_api_last_error() == NULL); /* this thread made no call */
}
#endif

/* Kept outside the arm because the callback ignores its user data. Each round of the test below
   sets it back to 0. */
static atomic_int descriptor_calls;
static CDescriptor counted_descriptor(void* user_data) {
  (void)user_data;
  atomic_fetch_add(&descriptor_calls, 1);
  CDescriptor d = {"counted-arm", "sim", &kArmGroup, 1, 100};
  return d;
}

/* The arm is asked for its descriptor while the runtime is built, and once before that for
 * the robot id when the session names none. */
static void descriptor_asked_by_connect(void) {
  /* A separate meeting name keeps these short sessions away from the loopback net of the main
     test. */
  static const char* kOwnMeeting = "c-interface-descriptor";
  const CFollowerSettings fs = {.control_hz = 50,
                                .observation_hz = 10.0,
                                .telemetry_hz = 1.0,
                                .announce_hz = 1.0,
                                .watchdog_timeout_s = 1.0,
                                .max_staleness_ms = 100.0,
                                .slew = 1.0};
  const char* robot_ids[2] = {NULL, "named-arm"};
  /* Without a robot id in the session, connect asks twice: once for the id and once while building
     the runtime. With "named-arm" given, only the second is left. */
  const int expected[2] = {2, 1};
  for (int i = 0; i < 2; ++i) {
    teleop_reset_loopback(kOwnMeeting);
    atomic_store(&descriptor_calls, 0);
    const CSessionConfig cfg = {kOwnMeeting, NULL, "robot", NULL, robot_ids[i], true};
    Arm arm = {PTHREAD_MUTEX_INITIALIZER, {0.0, 0.0}, 0, 0};
    const CArmCallbacks table = {
        &arm, counted_descriptor, arm_limits, arm_read, arm_write, NULL, NULL, NULL};
    CabiFollower* robot = teleop_follower_new(&cfg, &fs, table);
    REQUIRE(robot);
    CHECK(atomic_load(&descriptor_calls) == 0); /* construction asks nothing */
    CHECK(teleop_follower_connect(robot));
    CHECK(atomic_load(&descriptor_calls) == expected[i]);
    /* Freed inside the loop because the callback table holds the address of this round's arm,
       which goes out of scope at the closing brace. */
    teleop_follower_free(robot);
  }
  teleop_reset_loopback(kOwnMeeting);
}

/* The order matters: the error checks before connect need fresh handles, the later blocks need an
   active robot, and the final block needs both handles freed. The devices and logs are locals here
   because the handles keep pointers to them until they are freed. */
int main(void) {
  null_handles_and_arguments();
  descriptor_asked_by_connect();
  audio_ring();
#ifndef TELEOP_TEST_NO_REST
  rest_errors_per_thread();
#endif
  teleop_reset_loopback(kMeeting);

  Arm arm = {PTHREAD_MUTEX_INITIALIZER, {0.0, 0.0}, 0, 0};
  Operator op_dev = {{0.0, 0.0}};
  RpcLog park_log = {0};
  RpcLog early_log = {0};

  /* A pushed camera with no device: its pictures come only from the test's own pushes, so the
     loops that wait for video have to keep pushing. */
  const CCameraSpec cameras[1] = {{"front", 64, 48, 10, true, NULL, NULL}};
  /* Members that are not named here are zero. The deadman is required, so claiming control is not
     enough for the arm to move; it must also be held, as done further down. */
  const CFollowerSettings fs = {.control_hz = 100,
                                .observation_hz = 20.0,
                                .telemetry_hz = 1.0,
                                .announce_hz = 2.0,
                                .stats_hz = 1.0,
                                .auto_episode = false,
                                .watchdog_timeout_s = 2.0,
                                .max_staleness_ms = 1000.0,
                                .slew = 10.0,
                                .require_deadman = true,
                                .on_starvation = TELEOP_FAILSAFE_HOLD,
                                .cameras = cameras,
                                .camera_count = 1,
                                .keyframe_interval_s = 0.0};
  const CLeaderSettings ls = {.publish_hz = 100,
                              .heartbeat_hz = 20,
                              .stats_hz = 1.0,
                              .max_misalignment = -1.0,
                              .tol_ms = 50.0,
                              .sync_video = true};
  const CSessionConfig robot_cfg = {kMeeting, NULL, "robot", NULL, "c-arm", true};
  const CSessionConfig op_cfg = {kMeeting, NULL, "op", NULL, "op", true};
  const CArmCallbacks arm_table = {&arm,      arm_descriptor, arm_limits, arm_read,
                                   arm_write, NULL,           NULL,       NULL};
  const COperatorCallbacks op_table = {&op_dev, operator_descriptor, operator_read};

  CabiFollower* robot = teleop_follower_new(&robot_cfg, &fs, arm_table);
  CabiLeader* op = teleop_leader_new(&op_cfg, &ls, op_table);
  REQUIRE(robot && op);
  /* The number is kept in a variable because it is used once more after the robot has been freed. */
  const uint64_t robot_frames = teleop_follower_frame_handle(robot);
  const uint64_t op_frames = teleop_leader_frame_handle(op);
  CHECK(robot_frames >= 1 && op_frames >= 1 && robot_frames != op_frames);

  leader_errors_before_connect(op);
  follower_errors_before_connect(robot, &early_log);
  realtime_before_connect(robot, op);
  image_encoders_before_connect(robot, op);

  REQUIRE(teleop_follower_connect(robot));
  REQUIRE(teleop_leader_connect(op));
  realtime_after_connect(robot, op);
  image_encoders_after_connect(robot, op);
  /* Limits are fetched exactly once while connecting. */
  CHECK(arm.limit_calls == 1);
  /* A connected robot without an operator starts out holding. */
  CHECK_STR(teleop_follower_state(robot), "holding");
  frame_argument_rules(robot_frames, op_frames);

  teleop_follower_register_rpc(robot, "park", &park_log, rpc_park);
  teleop_follower_register_rpc(robot, "park", &park_log, NULL); /* keeps the handler above */
  teleop_follower_register_rpc(robot, "refuse", NULL, rpc_refuse);
  teleop_follower_register_rpc(robot, "silent", NULL, rpc_silent);

  /* The operator adopts the robot from its announce, then claims the lease. */
  unsigned char shade = 0;
  /* Each wait below is a poll with a limit of ten seconds: a fault ends in a failed check instead
     of a hung test. */
  double deadline = now_s() + 10.0;
  while (teleop_leader_robot_peer(op)[0] == '\0' && now_s() < deadline) {
    /* The shade changes with every push, so consecutive frames differ; after 255 it wraps to 0. */
    push_front(robot_frames, shade++);
    (void)teleop_follower_tick(robot, 0);
    (void)teleop_leader_tick(op, 0);
    sleep_ms(2);
  }
  /* Copied because the returned text is replaced by the next text result on this handle, and the
     name is needed much later for the RPC calls. */
  char robot_peer[128];
  snprintf(robot_peer, sizeof robot_peer, "%s", teleop_leader_robot_peer(op));
  REQUIRE(robot_peer[0] != '\0');

  bool held = false;
  deadline = now_s() + 10.0;
  while (!held && now_s() < deadline) {
    (void)teleop_follower_tick(robot, 0);
    /* The claim gets only a short time per round, because this same thread also has to tick the
       robot that grants it. One long blocking claim would leave the robot without ticks. */
    held = teleop_leader_claim_control(op, 0.02);
    (void)teleop_leader_tick(op, 0);
  }
  REQUIRE(held);
  REQUIRE(teleop_leader_hold_deadman(op, true));

  /* Commands flow until the arm stands where the operator's arm is. */
  op_dev.joints[0] = 0.3;
  /* Both targets lie well within the arm's limits of -3 to 3 and differ in size and sign, so
     swapped joints would show. */
  op_dev.joints[1] = -0.2;
  /* A write and an observation may come in different ticks, so these flags stay set once seen. The
     arrival flag is worked out again on every pass. */
  bool wrote = false, observed = false, moved = false;
  deadline = now_s() + 10.0;
  while (!(moved && wrote && observed) && now_s() < deadline) {
    push_front(robot_frames, shade++);
    const CTickSummary s = teleop_follower_tick(robot, 0);
    /* Bits 24 to 31 of the summary carry nothing and must stay zero. */
    CHECK(((s >> 24) & 0xffu) == 0);
    /* Has to come straight after the tick: the number packed into the summary must match the
       events that can be read from the handle now. */
    CHECK(TELEOP_TICK_EVENTS(s) == (uint32_t)count_events(robot));
    if (TELEOP_TICK_WROTE(s)) {
      wrote = true;
      CHECK(TELEOP_TICK_WRITE_OK(s) == 1);
    }
    if (TELEOP_TICK_OBSERVED(s)) observed = true;
    (void)teleop_leader_tick(op, 0);
    (void)teleop_leader_observation_json(op);
    /* The second target is -0.2, so adding 0.2 gives the distance to it. The applied sequence must
       also be above 0, which shows that the leader has heard back about its commands and not just
       that the arm moved. */
    moved = fabs(arm_joint(&arm, 0) - 0.3) < 1e-6 && fabs(arm_joint(&arm, 1) + 0.2) < 1e-6 &&
            teleop_leader_applied_seq(op) > 0;
    sleep_ms(1);
  }
  CHECK(moved && wrote && observed);
  CHECK_STR(teleop_follower_state(robot), "active");
  CHECK(teleop_leader_link_up(op) == true && teleop_follower_link_up(robot) == true);
  CHECK(teleop_leader_commands_sent(op) > 0);
  CHECK(starts_with(teleop_follower_stats_json(robot), "["));
  CHECK(starts_with(teleop_leader_remote_stats_json(op), "["));
  /* Both texts are expected to be empty even though the lease is held and commands are flowing. */
  CHECK_STR(teleop_follower_active_operator(robot), "");
  CHECK_STR(teleop_leader_active_operator(op), "");

  /* The operator's synced rows carry the robot's video; their frames are borrowed from the
   * leader's own frame slot. */
  {
    bool synced = false;
    deadline = now_s() + 10.0;
    while (!synced && now_s() < deadline) {
      push_front(robot_frames, shade++);
      (void)teleop_follower_tick(robot, 0);
      (void)teleop_leader_tick(op, 0);
      const char* obs = teleop_leader_observation_json(op);
      /* Looks for the exact compact spelling, without spaces, so a change in how the JSON is
         written would make this loop run into its deadline. */
      synced = obs && strstr(obs, "\"images\":[\"front\"]") != NULL;
      sleep_ms(2);
    }
    CHECK(synced);
    CFrameView lv;
    memset(&lv, 0, sizeof lv);
    /* If no synced row came, the acquire is not tried and nothing is borrowed, so there is nothing
       to release in the other branch. */
    if (synced && teleop_frame_acquire(op_frames, "front", &lv)) {
      CHECK(lv.data != NULL && lv.len > 0 && lv.token != NULL);
      CHECK(lv.format == TELEOP_FORMAT_I420 || lv.format == TELEOP_FORMAT_JPEG);
      /* An I420 picture gives the width as its stride, while a compressed one has no rows in
         memory and gives 0. */
      CHECK(lv.stride == (lv.format == TELEOP_FORMAT_I420 ? lv.width : 0u));
      teleop_frame_release(&lv);
    } else {
      /* A negated string literal is false, so this is an unconditional failure whose message is
         the sentence itself. */
      CHECK(!"the leader's frame slot holds the synced row's frame");
    }
  }

  /* The observation's keys in byte order. */
  {
    const char* obs = teleop_leader_observation_json(op);
    REQUIRE(obs != NULL);
    CHECK(starts_with(obs, "{\"bracketed\":"));
    static const char* const keys[] = {"\"bracketed\"",   "\"capture_ts_ms\"",   "\"exact\"",
                                       "\"images\"",      "\"interpolated_ms\"", "\"joints\"",
                                       "\"missing\"",     "\"observation_id\"",  "\"skew_ms\"",
                                       "\"t_capture_us\""};
    /* Each search starts where the previous key was found, so a key that comes too early is not
       seen and fails. If one is missing, the position stays put and the remaining keys are still
       checked. */
    const char* at = obs;
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
      const char* found = strstr(at, keys[i]);
      CHECK(found != NULL);
      if (found) at = found;
    }
    CHECK(strstr(obs, "\"joints\":{\"j1\":") != NULL);
  }

  /* A returned string is replaced by the next text result on the same handle only. */
  {
    /* The call in between is on the leader's handle, so the robot's text has to remain readable. */
    const char* state = teleop_follower_state(robot);
    (void)teleop_leader_peer_id(op);
    CHECK_STR(state, "active");
  }

  /* Borrow the robot's newest frame; it must outlive the session. */
  CFrameView view;
  memset(&view, 0, sizeof view);
  REQUIRE(teleop_frame_acquire(robot_frames, "front", &view));
  CHECK(view.format == TELEOP_FORMAT_I420);
  CHECK(view.width == 64 && view.height == 48 && view.stride == 64);
  /* I420 has one full plane and two quarter planes: 3072 + 768 + 768 = 4608 bytes, whereas the RGB
     picture pushed in was 9216. */
  CHECK(view.len == 64 * 48 * 3 / 2);
  CHECK(view.data != NULL && view.token != NULL);
  /* A private copy to compare with the borrowed bytes once both sessions are gone. */
  unsigned char* copy = malloc(view.len);
  REQUIRE(copy != NULL);
  memcpy(copy, view.data, view.len);
  CFrameView second;
  /* The same frame slot can be borrowed again while the first view is held. Releasing the second
     must leave the first usable, as the comparison at the end relies on it. */
  REQUIRE(teleop_frame_acquire(robot_frames, "front", &second));
  teleop_frame_release(&second);

  /* Remote procedure calls while a second thread ticks the robot. */
  {
    /* An RPC blocks the main thread, and the robot has to be ticked meanwhile, hence the second
       thread. Nothing in this block may call the robot's handle until that thread is joined. */
    Ticker ticker = {robot, false};
    pthread_t thread;
    REQUIRE(pthread_create(&thread, NULL, tick_loop, &ticker) == 0);
    /* A NULL payload reaches the handler as the JSON text "null", which the log confirms below. */
    const char* answer = teleop_leader_perform_rpc(op, robot_peer, "park", NULL, 10.0);
    CHECK_STR(answer, "{\"parked\":true}");
    CHECK(teleop_leader_perform_rpc(op, robot_peer, "refuse", "{}", 10.0) == NULL);
    const char* refused = teleop_leader_last_error(op);
    CHECK(refused != NULL && strstr(refused, "rpc handler failed") != NULL);
    CHECK(teleop_leader_perform_rpc(op, robot_peer, "silent", "{}", 10.0) == NULL);
    const char* silent = teleop_leader_last_error(op);
    CHECK(silent != NULL && strstr(silent, "handler returned non-JSON: ") != NULL);
    /* This handler was registered before connect and dropped, so the call finds none and its log
       stays at 0. */
    CHECK(teleop_leader_perform_rpc(op, robot_peer, "early", "{}", 10.0) == NULL);
    /* A payload that is not JSON is refused as a configuration error. The count of 1 below shows
       that it did not reach the handler. */
    CHECK(teleop_leader_perform_rpc(op, robot_peer, "park", "not json", 10.0) == NULL);
    CHECK(starts_with(teleop_leader_last_error(op), "config: payload is not JSON"));
    /* Stop and join come before the logs are read, so the plain payload buffer cannot be written
       at the same time. */
    atomic_store(&ticker.stop, true);
    pthread_join(thread, NULL);
    CHECK(atomic_load(&park_log.calls) == 1);
    CHECK_STR(park_log.payload, "null");
    CHECK(atomic_load(&early_log.calls) == 0);
  }

  /* Action chunks: every joint in every row, else refused with the runtime's text. */
  {
    const double row_a[2] = {0.1, 0.1};
    const double row_b[2] = {0.2, 0.0};
    const CJointArray rows[2] = {{kJoints, row_a, 2}, {kJoints, row_b, 2}};
    CHECK(teleop_leader_send_action_chunk(op, rows, 2, 20000, 0));
    /* A count of 1 exposes only j1, so the row lacks j2 and the whole chunk is refused. */
    const CJointArray partial = {kJoints, row_a, 1};
    CHECK(teleop_leader_send_action_chunk(op, &partial, 1, 0, 0) == false);
    CHECK(starts_with(teleop_leader_last_error(op), "row is missing joints: "));
  }

  CSyncQuality quality;
  CHECK(teleop_leader_quality(op, &quality));

  /* A batch of zero periods succeeds with no events. */
  (void)teleop_follower_tick(robot, 0);
  /* The tick just before may have left events of its own. The empty batch has to clear them,
     otherwise the check for index 0 below would fail. */
  CHECK(teleop_follower_run(robot, 50, 0) == 0);
  CHECK(teleop_follower_event_kind(robot, 0) == NULL);

  /* E-stop from the host, and the way out. */
  teleop_follower_estop(robot, "c-host");
  /* The state has to change within the call itself, as there is no tick in between. */
  CHECK_STR(teleop_follower_state(robot), "estopped");
  teleop_follower_clear_estop(robot);
  /* Checks only that the robot has left the stop, not which state it moves to. */
  CHECK(strcmp(teleop_follower_state(robot), "estopped") != 0);

  /* An unknown format is taken as JPEG; the push is accepted whatever becomes of it. */
  {
    static const unsigned char not_quite_jpeg[4] = {0xff, 0xd8, 0xff, 0xd9};
    CHECK(teleop_follower_push_frame(robot_frames, "front", not_quite_jpeg, sizeof not_quite_jpeg,
                                     4, 4, 9, 0));
  }

  /* Both handles go before the function returns, while the arm, the operator and the logs they
     point to still exist. The borrowed view is deliberately still held. */
  teleop_leader_free(op);
  teleop_follower_free(robot);

  /* The borrowed bytes are intact after the session ended; the slot itself is gone. */
  CHECK(memcmp(copy, view.data, view.len) == 0);
  /* Released only after the comparison, because the view's data may not be used once its token is
     given back. */
  teleop_frame_release(&view);
  free(copy);
  CFrameView after;
  /* The handle is a plain number, so one kept past the robot's life must be refused by both
     acquire and push instead of reaching freed memory. */
  CHECK(teleop_frame_acquire(robot_frames, "front", &after) == false);
  CHECK(teleop_follower_push_frame(robot_frames, "front", (const uint8_t*)"x", 1, 1, 1, 0, 0) ==
        false);

  teleop_reset_loopback(kMeeting);
  /* The counted failures turn into exit status 1 only here, after everything has run. */
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("c interface: all checks passed");
  return 0;
}
