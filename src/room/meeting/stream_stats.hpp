// Per-track statistics of a room client's transports, and the peer registry that tells
// them which remote video tracks are screen shares and which simulcast layers their
// producers declared.
//
// The peer registry is one table per process, keyed by remote track id (or
// join_key(track id, rid)). It is bounded: entries of tracks that went away are removed
// by the meeting (peer_registry_remove) and, past kPeerRegistryCapacity entries, the
// oldest entry is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "room/meeting/stream.hpp"
#include "room/records/written.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

class RoomClientLink;

inline constexpr std::size_t kPeerRegistryCapacity = 4096;

// What the registry knows of one remote track.
struct PeerEntry {
  bool is_share = false;
  std::optional<std::string> first_rid;
  std::optional<std::vector<EncodingLimit>> layers;
};

// `first` when `second` is empty, else "{first}:{second}".
std::string join_key(std::string_view first, std::string_view second);

// Records the share flag of a track; an empty key does nothing.
void peer_registry_set_share(const std::string& key, bool is_share);
// Records the first layer's rid (replacing a different one) and, when `layers` is not
// empty, the layer list (replacing a list of another length only). An empty key does
// nothing.
void peer_registry_set_layers(const std::string& key, const std::string& first_rid,
                              const std::vector<EncodingLimit>& layers);
// A copy of the entry, or none.
std::optional<PeerEntry> peer_registry_snapshot(const std::string& key);
// Forgets the entry of `key` and every "{key}:{rid}" entry; gives how many went.
std::size_t peer_registry_remove(const std::string& key);
std::size_t peer_registry_size();
// Tests only: forget every entry.
void peer_registry_clear_for_tests();

// The previous sample of every RTP stream of one room client, by stream number, from
// which the interval figures of the next sample are computed.
//
// A sample taken less than kStatsMinIntervalMs after the stored one repeats the stored
// figures and leaves the stored sample in place, so that frequent polling still measures
// over at least that interval. Streams not sampled for kStatsStaleMs are forgotten, and
// at most kStatsHistoryCapacity streams are kept.
inline constexpr double kStatsMinIntervalMs = 250.0;
inline constexpr double kStatsStaleMs = 60000.0;
inline constexpr std::size_t kStatsHistoryCapacity = 1024;

class StatsHistory {
 public:
  // Completes each entry's interval figures (bitrate in kbit/s, packets and lost packets
  // of the interval, the frame rate of entries with a size) from the previous sample of
  // its stream, and stores the new samples.
  void apply(std::vector<TrackStatsEntry>& entries);
  std::size_t size() const;

 private:
  mutable Guarded<std::map<std::uint32_t, TrackStatsEntry>> last_{"stream statistics poisoned"};
};

// Fills in what the peer registry knows of each entry: a rid-less entry gains the
// track's first rid, the declared layers and the share flag.
void enrich_from_peer_registry(std::vector<TrackStatsEntry>& entries);

// The room client's per-track statistics: the send transport's entries, then the receive
// transport's, enriched from the peer registry, with interval figures computed against
// the room client's history. Never fails; a transport that cannot answer gives nothing.
Task<std::vector<TrackStatsEntry>> room_stream_stats(RoomClientLink& room_client);

}  // namespace teleop::room
