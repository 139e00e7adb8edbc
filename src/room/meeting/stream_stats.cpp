#include "room/meeting/stream_stats.hpp"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "room/meeting/room_link.hpp"

namespace teleop::room {

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, PeerEntry, std::less<>> entries;
  std::map<std::string, std::uint64_t, std::less<>> born;  // insertion order per key
  std::uint64_t next_birth = 0;
};

Registry& registry() {
  static Registry* r = new Registry();  // process-wide, kept until the process ends
  return *r;
}

// The entry of `key`, created when missing (the oldest entry goes when the table is full).
// Called with the write lock held.
PeerEntry& entry_locked(Registry& r, const std::string& key) {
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
  r.born[key] = r.next_birth++;
  return r.entries[key];
}

std::uint64_t saturating_diff(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

}  // namespace

std::string join_key(std::string_view first, std::string_view second) {
  if (second.empty()) return std::string(first);
  return fmt::format("{}:{}", first, second);
}

void peer_registry_set_share(const std::string& key, bool is_share) {
  if (key.empty()) return;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  entry_locked(r, key).is_share = is_share;
}

void peer_registry_set_layers(const std::string& key, const std::string& first_rid,
                              const std::vector<EncodingLimit>& layers) {
  if (key.empty()) return;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto& entry = entry_locked(r, key);
  if (!entry.first_rid || *entry.first_rid != first_rid) entry.first_rid = first_rid;
  if (!layers.empty() && (!entry.layers || entry.layers->size() != layers.size()))
    entry.layers = layers;
}

std::optional<PeerEntry> peer_registry_snapshot(const std::string& key) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  const auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

std::size_t peer_registry_remove(const std::string& key) {
  if (key.empty()) return 0;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  std::size_t removed = 0;
  const std::string prefix = key + ":";
  for (auto it = r.entries.lower_bound(key); it != r.entries.end();) {
    if (it->first != key && it->first.compare(0, prefix.size(), prefix) != 0) break;
    r.born.erase(it->first);
    it = r.entries.erase(it);
    ++removed;
  }
  return removed;
}

std::size_t peer_registry_size() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.entries.size();
}

void peer_registry_clear_for_tests() {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.entries.clear();
  r.born.clear();
}

void enrich_from_peer_registry(std::vector<TrackStatsEntry>& entries) {
  for (auto& entry : entries) {
    const auto snapshot = peer_registry_snapshot(join_key(entry.track_id, entry.rid.value_or("")));
    if (!snapshot) continue;
    if (!entry.rid && snapshot->first_rid) entry.rid = snapshot->first_rid;
    if (snapshot->layers) entry.preferred_layers = snapshot->layers;
    entry.registry_flag = snapshot->is_share;
  }
}

void StatsHistory::apply(std::vector<TrackStatsEntry>& entries) {
  std::lock_guard lock(mutex_);
  double newest = 0.0;
  for (auto& entry : entries) {
    newest = std::max(newest, entry.timestamp_ms);
    const auto it = last_.find(entry.ssrc);
    if (it == last_.end()) {
      last_.emplace(entry.ssrc, entry);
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
    entry.bitrate =
        static_cast<double>(saturating_diff(entry.bytes_total, previous.bytes_total)) * 8.0 / dt;
    entry.total_packets = saturating_diff(entry.packets_total, previous.packets_total);
    entry.packets_lost = saturating_diff(entry.lost_total, previous.lost_total);
    if (entry.size) {
      entry.size->framerate =
          static_cast<double>(saturating_diff(entry.frames_total, previous.frames_total)) * 1000.0 /
          dt;
    }
    it->second = entry;
  }
  // Streams that stopped reporting are forgotten; the table never outgrows its bound.
  std::erase_if(last_,
                [&](const auto& kv) { return newest - kv.second.timestamp_ms > kStatsStaleMs; });
  while (last_.size() > kStatsHistoryCapacity) {
    auto oldest = std::min_element(last_.begin(), last_.end(), [](const auto& a, const auto& b) {
      return a.second.timestamp_ms < b.second.timestamp_ms;
    });
    last_.erase(oldest);
  }
}

std::size_t StatsHistory::size() const {
  std::lock_guard lock(mutex_);
  return last_.size();
}

Task<std::vector<TrackStatsEntry>> room_stream_stats(RoomClientLink& room_client) {
  auto entries = co_await room_client.transport_track_stats();
  enrich_from_peer_registry(entries);
  room_client.stats_history().apply(entries);
  co_return entries;
}

}  // namespace teleop::room
