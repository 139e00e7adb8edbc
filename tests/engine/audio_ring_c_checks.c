/* The audio ring driven from C11: each check returns 0 or the line that failed. */
#include <stdint.h>
#include <stdlib.h>

#include "engine/audio_ring.h"

/* Expects a local named result and a label named done in the calling function. The do/while makes
   it a single statement, usable as a loop body. */
#define CHECK(cond)      \
  do {                   \
    if (!(cond)) {       \
      result = __LINE__; \
      goto done;         \
    }                    \
  } while (0)

int audio_ring_c_checks(void) {
  int result = 0;
  int16_t* block = malloc(10000 * sizeof(int16_t));
  int16_t* out = malloc(10000 * sizeof(int16_t));
  AudioRingBuffer* b = NULL;
  if (block == NULL || out == NULL) {
    result = __LINE__;
    goto done;
  }
  for (int i = 0; i < 10000; ++i) block[i] = (int16_t)(i - 5000);

  /* 48000 * 2 * 20 / 1000 is 1920 samples, which is raised to the minimum of 4096. */
  b = zntr_audio_buffer_create(48000, 2, 20);
  CHECK(b != NULL && zntr_audio_buffer_capacity(b) == 4096);
  zntr_audio_buffer_push(b, block, 4096);
  CHECK(zntr_audio_buffer_available(b) == 4096);
  /* Sample 4097 overruns the unread data, so only the newest half ring, 2048 samples, is kept. */
  zntr_audio_buffer_push(b, block, 1);
  CHECK(zntr_audio_buffer_available(b) == 2048);
  /* b is assigned again before the next CHECK can jump to done, so the old ring is not destroyed
     twice. */
  zntr_audio_buffer_destroy(b);

  b = zntr_audio_buffer_create(8000, 1, 1);
  zntr_audio_buffer_push(b, block, 10000);
  CHECK(zntr_audio_buffer_available(b) == 2048);
  CHECK(zntr_audio_buffer_pop(b, out, 2048));
  for (int i = 0; i < 2048; ++i) CHECK(out[i] == block[10000 - 2048 + i]);
  CHECK(zntr_audio_buffer_available(b) == 0);
  zntr_audio_buffer_push(b, block, 9);
  /* A pop that asks for too much takes nothing: the 9 samples are still there for the next call. */
  CHECK(!zntr_audio_buffer_pop(b, out, 10));
  CHECK(zntr_audio_buffer_pop(b, out, 9));
  for (int i = 0; i < 9; ++i) CHECK(out[i] == block[i]);
  CHECK(zntr_audio_buffer_pop(b, out, 0));
  CHECK(!zntr_audio_buffer_pop(b, NULL, 1));
  zntr_audio_buffer_push(b, NULL, 5);
  CHECK(zntr_audio_buffer_available(b) == 0);

  zntr_audio_buffer_push(NULL, block, 5);
  CHECK(!zntr_audio_buffer_pop(NULL, out, 1));
  CHECK(zntr_audio_buffer_available(NULL) == 0);
  zntr_audio_buffer_destroy(NULL);

  /* Absurd sizes are refused with NULL instead of ending the process. */
  CHECK(zntr_audio_buffer_create(UINT32_MAX, UINT32_MAX, UINT32_MAX) == NULL);

done:
  zntr_audio_buffer_destroy(b);
  free(block);
  free(out);
  return result;
}
