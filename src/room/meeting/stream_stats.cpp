/*
 * Turns the cumulative counters of the transports' tracks into interval figures and adds what the
 * peer registry knows of each track. The registry is process-wide and keyed by join_key; setters
 * fill it and the enrichment step reads it under the same key. room_stream_stats fetches the
 * entries, enriches them, then runs them through the link's StatsHistory, which holds the previous
 * sample per ssrc. The registry and the history each sit behind their own guard.
 */
#include "room/meeting/stream_stats.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "room/meeting/room_link.hpp"

namespace teleop::room {

namespace {

// entries and born hold the same keys, so whatever adds or erases a key in one must do so in the
// other.
struct Registry {
  std::map<std::string, PeerEntry, std::less<>> entries;
  std::map<std::string, std::uint64_t, std::less<>> born;  // insertion order per key
  std::uint64_t next_birth = 0;
};

// Allocated on first use and not deleted, so code running during static destruction can still
// reach it.
Guarded<Registry>& registry() {
  // Process-wide, kept until the process ends.
  static auto* r = new Guarded<Registry>("peer registry poisoned");
  return *r;
}

// The entry of `key`, created when missing (the oldest entry goes when the table is full).
// Called with the registry's lock held.
PeerEntry& entry_locked(Registry& r, const std::string& key) {
  // Finding an existing entry does not renew its age: eviction goes by creation order, not by last
  // use.
  auto it = r.entries.find(key);
  if (it != r.entries.end()) return it->second;
  if (r.entries.size() >= kPeerRegistryCapacity) {
    auto oldest = std::min_element(r.born.begin(), r.born.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    if (oldest != r.born.end()) {
      r.entries.erase(oldest->first);
      r.born.erase(oldest);
    }
  }
  // A key that was evicted and comes back gets a new, higher number and so counts as the youngest.
  r.born[key] = r.next_birth++;
  return r.entries[key];
}

// A counter that went backwards gives 0 instead of wrapping to a huge unsigned value: now 5,
// before 8 gives 0.
std::uint64_t saturating_diff(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

// StatsHistory::apply with the history's lock held.
void apply_to(std::map<std::uint32_t, TrackStatsEntry>& last,
              std::vector<TrackStatsEntry>& entries) {
  // Staleness is measured against the newest timestamp of this batch, not a clock; an empty batch
  // leaves 0 here, so positive stored timestamps do not count as stale.
  double newest = 0.0;
  for (auto& entry : entries) {
    newest = std::max(newest, entry.timestamp_ms);
    const auto it = last.find(entry.ssrc);
    // A first sample has nothing to be compared with: it becomes the base, and its interval
    // figures stay as they came in.
    if (it == last.end()) {
      last.emplace(entry.ssrc, entry);
      continue;
    }
    const TrackStatsEntry& previous = it->second;
    const double dt = entry.timestamp_ms - previous.timestamp_ms;
    if (dt < kStatsMinIntervalMs) {
      // Too close to the stored sample to measure: repeat its figures and keep it as the
      // base, so the next sample measures over the whole interval.
      entry.bitrate = previous.bitrate;
      entry.packets_lost = previous.packets_lost;
      entry.total_packets = previous.total_packets;
      if (entry.size && previous.size) entry.size->framerate = previous.size->framerate;
      continue;
    }
    // Bytes times 8 over milliseconds is kbit/s: 125000 bytes in 1000 ms give 1000.
    entry.bitrate =
        static_cast<double>(saturating_diff(entry.bytes_total, previous.bytes_total)) * 8.0 / dt;
    entry.total_packets = saturating_diff(entry.packets_total, previous.packets_total);
    entry.packets_lost = saturating_diff(entry.lost_total, previous.lost_total);
    // The factor 1000 turns frames per millisecond into frames per second: 60 frames in 2000 ms
    // give 30.
    if (entry.size) {
      entry.size->framerate =
          static_cast<double>(saturating_diff(entry.frames_total, previous.frames_total)) * 1000.0 /
          dt;
    }
    // Stored after the figures are computed, because the too-close branch above repeats them from
    // this copy.
    it->second = entry;
  }
  // Streams that stopped reporting are forgotten; the table never outgrows its bound.
  std::erase_if(last,
                [&](const auto& kv) { return newest - kv.second.timestamp_ms > kStatsStaleMs; });
  while (last.size() > kStatsHistoryCapacity) {
    auto oldest = std::min_element(last.begin(), last.end(), [](const auto& a, const auto& b) {
      return a.second.timestamp_ms < b.second.timestamp_ms;
    });
    last.erase(oldest);
  }
}

}  // namespace

// Without a second part the key has no colon: "t1" and "" give "t1", while "t1" and "h" give
// "t1:h".
std::string join_key(std::string_view first, std::string_view second) {
  if (second.empty()) return std::string(first);
  return fmt::format("{}:{}", first, second);
}

void peer_registry_set_share(const std::string& key, bool is_share) {
  if (key.empty()) return;
  (void)registry().with([&](Registry& r) { entry_locked(r, key).is_share = is_share; });
}

void peer_registry_set_layers(const std::string& key, const std::string& first_rid,
                              const std::vector<EncodingLimit>& layers) {
  if (key.empty()) return;
  (void)registry().with([&](Registry& r) {
    auto& entry = entry_locked(r, key);
    if (!entry.first_rid || *entry.first_rid != first_rid) entry.first_rid = first_rid;
    // An empty list leaves the stored layers in place, and a list of the same length does not
    // replace them.
    if (!layers.empty() && (!entry.layers || entry.layers->size() != layers.size()))
      entry.layers = layers;
  });
}

std::optional<PeerEntry> peer_registry_snapshot(const std::string& key) {
  // A missing key and a guarded access that yields no value look the same to the caller: both give
  // nullopt.
  return registry()
      .with([&](const Registry& r) -> std::optional<PeerEntry> {
        const auto it = r.entries.find(key);
        if (it == r.entries.end()) return std::nullopt;
        return it->second;
      })
      .value_or(std::nullopt);
}

std::size_t peer_registry_remove(const std::string& key) {
  if (key.empty()) return 0;
  const std::string prefix = key + ":";
  return registry()
      .with([&](Registry& r) {
        std::size_t removed = 0;
        for (auto it = r.entries.lower_bound(key); it != r.entries.end();) {
          if (it->first != key && it->first.compare(0, prefix.size(), prefix) != 0) break;
          r.born.erase(it->first);
          it = r.entries.erase(it);
          ++removed;
        }
        return removed;
      })
      .value_or(0);
}

std::size_t peer_registry_size() {
  return registry().with([](const Registry& r) { return r.entries.size(); }).value_or(0);
}

// next_birth keeps counting, since the creation order only needs numbers that grow.
void peer_registry_clear_for_tests() {
  (void)registry().with([](Registry& r) {
    r.entries.clear();
    r.born.clear();
  });
}

void enrich_from_peer_registry(std::vector<TrackStatsEntry>& entries) {
  for (auto& entry : entries) {
    // The key is built before a missing rid is filled in, so an entry without one is looked up
    // under its bare track id.
    const auto snapshot = peer_registry_snapshot(join_key(entry.track_id, entry.rid.value_or("")));
    if (!snapshot) continue;
    if (!entry.rid && snapshot->first_rid) entry.rid = snapshot->first_rid;
    if (snapshot->layers) entry.preferred_layers = snapshot->layers;
    entry.registry_flag = snapshot->is_share;
  }
}

void StatsHistory::apply(std::vector<TrackStatsEntry>& entries) {
  (void)last_.with([&](auto& last) { apply_to(last, entries); });
}

std::size_t StatsHistory::size() const {
  return last_.with([](const auto& last) { return last.size(); }).value_or(0);
}

Task<std::vector<TrackStatsEntry>> room_stream_stats(RoomClientLink& room_client) {
  auto entries = co_await room_client.transport_track_stats();
  // Enriching first means the samples stored in the history carry the registry's fields too.
  enrich_from_peer_registry(entries);
  room_client.stats_history().apply(entries);
  co_return entries;
}

}  // namespace teleop::room
