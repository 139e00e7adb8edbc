/* A C host with both sides of a session in one process, on the in-process loopback net:
 * a simulated two-joint arm (the robot) and an operator's leader arm that the arm follows.
 * It first passes a few blocks of audio through the library's audio ring buffer.
 *
 *   cc -std=c11 teleop_example.c $(pkg-config --cflags --libs teleop) -o teleop_example
 */
#define _POSIX_C_SOURCE 200809L

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <teleop/teleop.h>

/* Runs a robot and an operator from one loop until the simulated arm reaches the operator's fixed
   pose, and returns 0 only if it does. The library reaches both arms through callbacks that share
   this joint table. Main checks the audio ring, creates and connects both sides, then ticks them
   in turn while it claims control and holds the deadman. Robot writes land in the bus, which the
   same loop compares with the hand pose. */
static const char* const kJoints[2] = {"shoulder", "elbow"};
static const CGroup kGroup = {"arm", kJoints, 2, "position", "rad"};

/* The robot's servo bus: it goes wherever it is told. */
typedef struct Bus {
  double position[2];
  int writes;
} Bus;

static CDescriptor describe(void* user_data) {
  (void)user_data;
  /* The group is passed by pointer, so it must outlive this call; kGroup is static, while a local
     group would dangle. */
  CDescriptor d = {"example-arm", "sim", &kGroup, 1, 100};
  return d;
}

static bool bus_read(void* user_data, CJointArray* out) {
  Bus* bus = user_data;
  out->names = kJoints;
  /* This hands out the bus's own storage, not a copy, so the bus must outlive the robot handle. */
  out->values = bus->position;
  out->count = 2;
  return true;
}

static bool bus_write(void* user_data, const CJointArray* target) {
  Bus* bus = user_data;
  for (size_t i = 0; i < target->count; ++i) {
    for (int j = 0; j < 2; ++j) {
      /* Matching by name keeps the write independent of the target's order; a joint the target
         leaves out keeps its position, and an unknown name changes nothing. */
      if (strcmp(target->names[i], kJoints[j]) == 0) bus->position[j] = target->values[i];
    }
  }
  ++bus->writes;
  return true;
}

/* The operator's leader arm. */
static double hand[2] = {0.25, -0.5};

static bool hand_read(void* user_data, CJointArray* out) {
  (void)user_data;
  out->names = kJoints;
  out->values = hand;
  out->count = 2;
  return true;
}

static double distance(double a, double b) { return a > b ? a - b : b - a; }

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
  /* Takes 0 to 999 ms, since tv_nsec must stay below one second; 2 ms becomes 2000000. */
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, NULL);
}

/* 10 ms blocks of 48 kHz stereo through a 100 ms ring: what goes in comes out, in order. */
static bool audio_through_ring(void) {
  /* A block is 480 frames of two samples, 960 in all, and four blocks hold 40 ms, which fits the
     100 ms ring. */
  enum { kBlock = 960, kBlocks = 4 };
  AudioRingBuffer* ring = zntr_audio_buffer_create(48000, 2, 100);
  if (!ring) return false;
  int16_t block[kBlock];
  int16_t out[kBlock];
  bool same = true;
  for (int b = 0; b < kBlocks; ++b) {
    /* The ramp runs on across blocks, from 0 to 3839, so each sample is unique and still fits
       int16_t; a lost or swapped block shows as a mismatch. */
    for (int i = 0; i < kBlock; ++i) block[i] = (int16_t)(b * kBlock + i);
    zntr_audio_buffer_push(ring, block, kBlock);
  }
  int popped = 0;
  while (zntr_audio_buffer_pop(ring, out, kBlock)) {
    for (int i = 0; i < kBlock; ++i) same = same && out[i] == (int16_t)(popped * kBlock + i);
    ++popped;
  }
  same = same && popped == kBlocks && zntr_audio_buffer_available(ring) == 0;
  zntr_audio_buffer_destroy(ring);
  printf("audio ring: %d blocks of %d samples passed through\n", popped, kBlock);
  return same;
}

int main(void) {
  printf("teleop %s, C interface %u\n", TELEOP_VERSION_STRING, teleop_abi_version());
  if (!audio_through_ring()) {
    fprintf(stderr, "the audio ring lost or reordered samples\n");
    return 1;
  }

  Bus bus = {{0.0, 0.0}, 0};
  const CSessionConfig robot_cfg = {"example", NULL, "robot", NULL, "example-arm", true};
  const CSessionConfig op_cfg = {"example", NULL, "operator", NULL, "operator", true};
  const CFollowerSettings fs = {.control_hz = 100,
                                .observation_hz = 30.0,
                                .telemetry_hz = 1.0,
                                .announce_hz = 2.0,
                                .stats_hz = 1.0,
                                .watchdog_timeout_s = 1.0,
                                .max_staleness_ms = 500.0,
                                .slew = 1.0,
                                .require_deadman = true};
  const CLeaderSettings ls = {.publish_hz = 100,
                              .heartbeat_hz = 20,
                              .stats_hz = 1.0,
                              .max_misalignment = -1.0,
                              .tol_ms = 20.0};
  const CArmCallbacks arm = {.user_data = &bus,
                             .descriptor = describe,
                             .read_joints = bus_read,
                             .write_joints = bus_write};
  const COperatorCallbacks source = {.descriptor = describe, .read_joints = hand_read};

  CabiFollower* robot = teleop_follower_new(&robot_cfg, &fs, arm);
  CabiLeader* op = teleop_leader_new(&op_cfg, &ls, source);
  if (!robot || !op || !teleop_follower_connect(robot) || !teleop_leader_connect(op)) {
    fprintf(stderr, "could not start: %s / %s\n", robot ? teleop_follower_last_error(robot) : "",
            op ? teleop_leader_last_error(op) : "");
    teleop_leader_free(op);
    teleop_follower_free(robot);
    return 1;
  }

  int status = 1;
  bool holding = false;
  const double deadline = now_s() + 10.0;
  while (now_s() < deadline) {
    (void)teleop_follower_tick(robot, 0);
    (void)teleop_leader_tick(op, 0);
    /* The && order matters: control is claimed only once a robot peer is known, and the deadman is
       held only after the claim succeeds. A failed step leaves holding false, so the next pass
       tries again. */
    if (!holding && teleop_leader_robot_peer(op)[0] != '\0' &&
        teleop_leader_claim_control(op, 0.02)) {
      holding = teleop_leader_hold_deadman(op, true);
      if (!holding) fprintf(stderr, "deadman: %s\n", teleop_leader_last_error(op));
    }
    /* The bus starts at 0, 0, which is 0.25 and 0.5 away from the hand, so this passes only after
       writes have moved both joints. */
    if (holding && distance(bus.position[0], hand[0]) < 1e-9 &&
        distance(bus.position[1], hand[1]) < 1e-9) {
      status = 0;
      break;
    }
    pause_ms(2);
  }

  /* The summary reads from both handles, so it has to come before they are freed. */
  printf("robot %s after %d writes: shoulder %.2f elbow %.2f; operator sent %llu commands\n",
         teleop_follower_state(robot), bus.writes, bus.position[0], bus.position[1],
         (unsigned long long)teleop_leader_commands_sent(op));
  teleop_leader_free(op); /* releases the lease */
  teleop_follower_free(robot);
  teleop_reset_loopback("example");
  if (status != 0) fprintf(stderr, "the arm did not reach the operator's pose\n");
  return status;
}
