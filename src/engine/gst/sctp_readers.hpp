// The data channels that read their messages where the SCTP decoder hands them out, by
// stream.
//
// The engine delivers a received message through a chain of its own: the decoder's thread
// hands it to the channel, which passes it to the engine's signalling thread, which then
// emits the message signal. A channel registered here takes its message on the decoder's
// thread instead (a probe on the decoder's pad of the stream), sparing that hand-off; the
// probe drops what a reader took, so that the engine's chain never sees it twice.
// Everything a reader does not take (the channel-establishment protocol, the deprecated
// partial messages, a stream nobody registered) goes the engine's way as before.
//
// Shared by the channels (which register and unregister from any thread) and the decoder's
// streaming threads, behind one lock held only to look a reader up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "core/guarded.hpp"

namespace teleop::engine::gst {

// Payload protocol identifiers of data channel messages.
inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinaryPartial = 52;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringPartial = 54;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

class SctpReaders {
 public:
  // Takes one message of the stream (its payload protocol identifier and bytes); true when
  // it took it, false to leave it to the engine.
  using Reader = std::function<bool(std::uint32_t ppid, std::span<const std::uint8_t>)>;

  // `owner` is the registering channel: a later channel on the same stream replaces the
  // entry, and a channel's remove() leaves another's entry alone.
  void set(std::uint16_t stream, const void* owner, std::shared_ptr<const Reader> reader) {
    std::shared_ptr<const Reader> replaced;  // let go outside the lock
    (void)entries_.with([&](Map& m) {
      Entry& e = m[stream];
      e.owner = owner;
      replaced = std::exchange(e.reader, std::move(reader));
    });
  }
  void remove(std::uint16_t stream, const void* owner) {
    std::shared_ptr<const Reader> gone;  // let go outside the lock
    (void)entries_.with([&](Map& m) {
      const auto it = m.find(stream);
      if (it == m.end() || it->second.owner != owner) return;
      gone = std::move(it->second.reader);
      m.erase(it);
    });
  }
  // Whoever reads `stream`: a channel the far end announced on it replaces every channel
  // that had it before.
  void clear(std::uint16_t stream) {
    std::shared_ptr<const Reader> gone;  // let go outside the lock
    (void)entries_.with([&](Map& m) {
      const auto it = m.find(stream);
      if (it == m.end()) return;
      gone = std::move(it->second.reader);
      m.erase(it);
    });
  }
  std::shared_ptr<const Reader> find(std::uint16_t stream) const {
    return entries_
        .with([&](const Map& m) -> std::shared_ptr<const Reader> {
          const auto it = m.find(stream);
          return it == m.end() ? nullptr : it->second.reader;
        })
        .value_or(nullptr);
  }

 private:
  struct Entry {
    const void* owner = nullptr;
    std::shared_ptr<const Reader> reader;
  };
  using Map = std::map<std::uint16_t, Entry>;
  mutable Guarded<Map> entries_{"SCTP readers poisoned"};
};

}  // namespace teleop::engine::gst
