/*
 * Keeps samples in a circular array addressed by two running totals, the samples ever written and
 * the samples ever read. A total modulo the capacity is an array position, and write minus read is
 * the number of unread samples. Push brings that difference back to at most the capacity before it
 * returns, and pop and available rely on this.
 */
#include "engine/audio_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

struct AudioRingBuffer {
  int16_t* storage;
  uint64_t capacity;
  uint64_t write;
  uint64_t read;
};

extern "C" {

AudioRingBuffer* zntr_audio_buffer_create(uint32_t sample_rate, uint32_t channels,
                                          uint32_t duration_ms) {
  // The product of three 32-bit factors can exceed 64 bits: divide first where needed.
  const unsigned __int128 product =
      static_cast<unsigned __int128>(sample_rate) * channels * duration_ms;
  const unsigned __int128 wanted = product / 1000;
  if (wanted > ZNTR_AUDIO_BUFFER_MAX_SAMPLES) return nullptr;
  // 48000 Hz, 2 channels and 100 ms give 9600 samples; 16000 Hz mono for 100 ms gives 1600, raised
  // to 4096.
  const uint64_t capacity = std::max<uint64_t>(static_cast<uint64_t>(wanted), 4096);
  auto* storage = new (std::nothrow) int16_t[capacity]();
  if (storage == nullptr) return nullptr;
  auto* buffer = new (std::nothrow) AudioRingBuffer{storage, capacity, 0, 0};
  if (buffer == nullptr) {
    delete[] storage;
    return nullptr;
  }
  return buffer;
}

void zntr_audio_buffer_push(AudioRingBuffer* b, const int16_t* samples, uint32_t count) {
  if (b == nullptr || samples == nullptr) return;
  // Only the last `capacity` samples of an over-long block can survive.
  uint64_t skip = count > b->capacity ? count - b->capacity : 0;
  uint64_t pos = (b->write + skip) % b->capacity;
  uint64_t left = count - skip;
  const int16_t* src = samples + skip;
  // Runs at most twice: up to the end of the array, then on from position 0.
  while (left > 0) {
    const uint64_t n = std::min(left, b->capacity - pos);
    std::memcpy(b->storage + pos, src, n * sizeof(int16_t));
    src += n;
    left -= n;
    pos = 0;
  }
  // Skipped samples count too, so the total still matches the positions just filled.
  b->write += count;
  // With capacity 4096, read 0 and write grown to 4200, read jumps to 2152, leaving the newest
  // 2048 samples.
  if (b->write > b->read + b->capacity) b->read = b->write - b->capacity / 2;
}

bool zntr_audio_buffer_pop(AudioRingBuffer* b, int16_t* out, uint32_t count) {
  if (b == nullptr || out == nullptr) return false;
  if (b->write - b->read < count) return false;
  uint64_t pos = b->read % b->capacity;
  uint64_t left = count;
  int16_t* dst = out;
  while (left > 0) {
    const uint64_t n = std::min(left, b->capacity - pos);
    std::memcpy(dst, b->storage + pos, n * sizeof(int16_t));
    dst += n;
    left -= n;
    pos = 0;
  }
  b->read += count;
  return true;
}

uint32_t zntr_audio_buffer_available(const AudioRingBuffer* b) {
  if (b == nullptr) return 0;
  // The cast loses nothing, as the difference never exceeds 2^28.
  return static_cast<uint32_t>(b->write - b->read);
}

uint64_t zntr_audio_buffer_capacity(const AudioRingBuffer* b) {
  return b == nullptr ? 0 : b->capacity;
}

void zntr_audio_buffer_destroy(AudioRingBuffer* b) {
  if (b == nullptr) return;
  delete[] b->storage;
  delete b;
}

}  // extern "C"
