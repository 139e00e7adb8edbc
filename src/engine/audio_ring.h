/* A fixed-size ring of signed 16-bit audio samples for a producer and a consumer that run
 * at different paces. The consumer pops exactly the number it asks for, or nothing. When
 * the producer gets more than a whole ring ahead, the oldest unread samples are given up
 * and the consumer resumes half a ring behind the producer.
 *
 * No entry point locks: calls on one buffer must not overlap. NULL buffers are accepted
 * everywhere (push does nothing, pop fails, available is 0, destroy does nothing). */
#ifndef TELEOP_ENGINE_AUDIO_RING_H
#define TELEOP_ENGINE_AUDIO_RING_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AudioRingBuffer AudioRingBuffer;

/* Largest ring: 2^28 samples (512 MiB). */
#define ZNTR_AUDIO_BUFFER_MAX_SAMPLES (UINT64_C(1) << 28)

/* capacity = sample_rate × channels × duration_ms / 1000 samples, at least 4096. Returns
 * NULL when that exceeds ZNTR_AUDIO_BUFFER_MAX_SAMPLES or memory runs out. */
AudioRingBuffer* zntr_audio_buffer_create(uint32_t sample_rate, uint32_t channels,
                                          uint32_t duration_ms);
void zntr_audio_buffer_push(AudioRingBuffer* buffer, const int16_t* samples, uint32_t count);
bool zntr_audio_buffer_pop(AudioRingBuffer* buffer, int16_t* out, uint32_t count);
uint32_t zntr_audio_buffer_available(const AudioRingBuffer* buffer);
void zntr_audio_buffer_destroy(AudioRingBuffer* buffer);
/* The ring's size in samples; 0 for NULL. */
uint64_t zntr_audio_buffer_capacity(const AudioRingBuffer* buffer);

#ifdef __cplusplus
}
#endif

#endif
