/*
 * Connects transports of one process through shared nets, delivering by direct handler calls on
 * the sender's thread. join_loopback finds or makes the net of a meeting id and joins it; a member
 * receives once set_event_handler has run. Data goes through route(), which can lose, double or
 * hold back payloads by count, while control, record, statistics and video go straight to the
 * handlers. The net's state is locked only to read or change it and handlers run outside that
 * lock, so they can call back in. A `left` flag shared by transport, member entry and camera
 * writers ends delivery.
 */
#include "teleop/transport/loopback.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace teleop {

namespace {

constexpr const char* kLoopbackLogTarget = "zentrova_teleop::loopback";

// Join numbers count across every net of the process, starting at 1, and never reset.
std::atomic<std::uint64_t> g_join_number{0};

// An interval of 0 switches the damage off; 3 hits payloads 3, 6, 9 and so on.
bool multiple_of(std::uint64_t n, std::uint32_t every) noexcept {
  return every != 0 && n % every == 0;
}

// capture_us on the 90 kHz clock (x 9 / 100) without overflowing the product.
std::uint32_t rtp_timestamp_of(std::uint64_t capture_us) noexcept {
  // Whole hundreds and the rest are scaled apart: 1234567 us gives 12345 * 9 + 67 * 9 / 100 =
  // 111105 + 6 = 111111 ticks. The cast then wraps modulo 2^32, as RTP timestamps do.
  const std::uint64_t ticks = (capture_us / 100) * 9 + (capture_us % 100) * 9 / 100;
  return static_cast<std::uint32_t>(ticks);
}

// The join number at the end of a member id ("{display name}-{join number}"). Logs name
// members by it alone: a display name is the host's text and may carry a secret.
std::string_view join_number(std::string_view member_id) noexcept {
  // The last dash is the one join() put in, so dashes in the display name do no harm: "arm-left-7"
  // gives "7".
  const auto dash = member_id.rfind('-');
  return dash == std::string_view::npos ? std::string_view("?") : member_id.substr(dash + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LoopbackNet

std::shared_ptr<LoopbackNet> LoopbackNet::create() {
  return std::shared_ptr<LoopbackNet>(new LoopbackNet());
}

std::shared_ptr<LoopbackTransport> LoopbackNet::join(const std::shared_ptr<LoopbackNet>& net,
                                                     std::string_view display_name) {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, since the number only
  // has to be unique. It also keeps two members with the same display name apart.
  const std::uint64_t number = g_join_number.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string id = fmt::format("{}-{}", display_name, number);
  // One flag for the member entry, the transport and its camera writers, so that a departure shows
  // at once without taking the net's lock.
  auto left = std::make_shared<std::atomic<bool>>(false);
  (void)net->state_.with([&](State& s) { s.members.insert_or_assign(id, Member{nullptr, left}); });
  TLOG_DEBUG(kLoopbackLogTarget, "member #{} joined the loopback net", number);
  return std::make_shared<LoopbackTransport>(net, std::move(id), std::move(left));
}

// A net whose state a failed call left poisoned carries nothing more and counts nothing.
std::vector<LoopbackNet::Peer> LoopbackNet::others(std::string_view caller_id) const {
  return state_
      .with([&](const State& s) {
        std::vector<Peer> peers;
        peers.reserve(s.members.size());
        for (const auto& [id, member] : s.members) {
          // A member that has joined but not yet set a handler is passed over; what is sent
          // meanwhile is not kept for it.
          if (id == caller_id || !member.handler || member.left->load(std::memory_order_acquire))
            continue;
          // The copied pointers keep the handler alive through a call even if its member leaves or
          // replaces it meanwhile. They also make the list a snapshot, so callers look at `left`
          // again before each delivery.
          peers.push_back(Peer{id, member.handler, member.left});
        }
        return peers;
      })
      .value_or(std::vector<Peer>{});
}

void LoopbackNet::set_damage(std::uint32_t drop_every, std::uint32_t dup_every,
                             std::uint32_t reorder_every) {
  (void)state_.with([&](State& s) {
    // The payload counts of the links go on: drop_every 3 set after four payloads loses the 6th,
    // the second one from then on.
    s.damage = LoopbackDamage{drop_every, dup_every, reorder_every};
  });
}

LoopbackDamage LoopbackNet::damage() const {
  return state_.with([](const State& s) { return s.damage; }).value_or(LoopbackDamage{});
}

LoopbackCounters LoopbackNet::counters() const {
  return state_.with([](const State& s) { return s.counters; }).value_or(LoopbackCounters{});
}

std::uint64_t LoopbackNet::link_count(std::string_view from, std::string_view to) const {
  return state_
      .with([&](const State& s) -> std::uint64_t {
        // Looked up with find, because operator[] would add an empty link for a pair that never
        // carried anything.
        auto it = s.links.find(std::pair<std::string, std::string>(from, to));
        return it == s.links.end() ? 0 : it->second.count;
      })
      .value_or(0);
}

std::size_t LoopbackNet::held_count(std::string_view from, std::string_view to) const {
  return state_
      .with([&](const State& s) -> std::size_t {
        auto it = s.links.find(std::pair<std::string, std::string>(from, to));
        if (it == s.links.end()) return 0;
        std::size_t n = 0;
        for (const auto& [lane, payloads] : it->second.held) n += payloads.size();
        return n;
      })
      .value_or(0);
}

std::vector<std::string> LoopbackNet::member_ids() const {
  return state_
      .with([](const State& s) {
        std::vector<std::string> ids;
        ids.reserve(s.members.size());
        // Not filtered the way others() is: members without a handler and members that have left
        // are listed too.
        for (const auto& entry : s.members) ids.push_back(entry.first);
        return ids;
      })
      .value_or(std::vector<std::string>{});
}

std::vector<RemoteVideoTrack> LoopbackNet::cameras() const {
  return state_.with([](const State& s) { return s.cameras; })
      .value_or(std::vector<RemoteVideoTrack>{});
}

// Decides the fate of one payload on the link `from` to `to`; the caller then delivers `fresh`
// copies of it, followed by `released`. Loss is tested before holding back, and holding back
// before doubling, so a payload suffers at most one of them. With reorder_every 3, payloads 1 and
// 2 pass, 3 is held, and 4 passes and brings 3 out behind it: the peer sees 1, 2, 4, 3.
LoopbackNet::Routed LoopbackNet::route(const std::string& from, const std::string& to, Lane lane,
                                       std::string_view payload) {
  return state_
      .with([&](State& s) {
        Routed out;
        // Made on the first payload. Each direction has its own link, and one count covers both
        // lanes of it.
        LoopbackLink& link = s.links[std::make_pair(from, to)];
        const std::uint64_t n = ++link.count;
        ++s.counters.offered;
        // Held payloads go out behind whatever passes now; each that a later payload
        // overtook arrives out of order.
        const auto release = [&](std::vector<LoopbackLink::Held>& held) {
          for (auto& h : held) {
            // Only a payload overtaken by a higher number counts. If 3 is held and 4 is lost, 3
            // goes out while the newest passed is still 2, so the order is intact and nothing is
            // counted.
            if (link.newest_passed > h.number) ++s.counters.reordered;
            link.newest_passed = std::max(link.newest_passed, h.number);
            out.released.push_back(std::move(h.bytes));
          }
          held.clear();
        };
        if (multiple_of(n, s.damage.drop_every)) {
          // Lost; whatever this link held back on any lane goes out now instead.
          ++s.counters.dropped;
          for (auto& [held_lane, held] : link.held) release(held);
        } else if (multiple_of(n, s.damage.reorder_every)) {
          // The bytes are copied because the caller's view ends with its call. The payload stays
          // here until a later one passes on the same lane or is lost on this link.
          ++s.counters.held;
          link.held[lane].push_back(LoopbackLink::Held{n, std::string(payload)});
        } else {
          out.fresh = 1;
          if (multiple_of(n, s.damage.dup_every)) {
            ++s.counters.duplicated;
            out.fresh = 2;
          }
          // Set before the release below, which compares held numbers with it to see that this
          // payload overtook them.
          link.newest_passed = n;
          auto it = link.held.find(lane);
          // Just this lane is released; what other lanes hold waits for its own next payload or
          // for a loss.
          if (it != link.held.end()) release(it->second);
        }
        s.counters.released += out.released.size();
        return out;
      })
      .value_or(Routed{});
}

void LoopbackNet::note_handler_failure(const std::string& peer, std::string_view what,
                                       std::string_view why) noexcept {
  // The function is noexcept, so an exception from the state or from logging would end the process
  // if it left this block.
  try {
    (void)state_.with([](State& s) { ++s.counters.handler_failures; });
    TLOG_WARN(kLoopbackLogTarget, "handler of member #{} failed in {}: {}", join_number(peer), what,
              why);
  } catch (...) {
    // Nothing left to report with.
  }
}

// Runs one handler call and returns whether it finished without throwing. Because failures stop
// here, one member's faulty handler neither reaches the sender nor keeps the remaining members
// from being served.
template <class Fn>
bool LoopbackNet::guarded(const std::string& peer, std::string_view what, Fn&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    note_handler_failure(peer, what, e.what());
  } catch (...) {
    note_handler_failure(peer, what, "unknown exception");
  }
  return false;
}

// True only if the member has a handler and its on_link returned normally. An unknown id gives
// false, as does a member whose handler leave() took out. The pointer is copied under the lock and
// called after it, so on_link may use the net.
bool LoopbackNet::report_link(std::string_view peer_id, bool up, const std::string& detail) {
  const std::shared_ptr<TransportEvents> handler =
      state_
          .with([&](const State& s) -> std::shared_ptr<TransportEvents> {
            auto it = s.members.find(peer_id);
            return it == s.members.end() ? nullptr : it->second.handler;
          })
          .value_or(nullptr);
  if (!handler) return false;
  const std::string id(peer_id);
  return guarded(id, "on_link", [&] { handler->on_link(up, detail); });
}

// ---------------------------------------------------------------------------------------------
// LoopbackTransport

LoopbackTransport::LoopbackTransport(std::shared_ptr<LoopbackNet> net, std::string id,
                                     std::shared_ptr<std::atomic<bool>> left)
    : net_(std::move(net)), id_(std::move(id)), left_(std::move(left)) {}

// Installs the handler and collects the cameras already published in one locked step. A camera
// published at the same moment is therefore not missed: either it is in the list here, or
// publish_camera finds the new handler when it asks for the others. Known tracks are offered first
// and on_link comes last, all before this call returns.
void LoopbackTransport::set_event_handler(std::shared_ptr<TransportEvents> handler) {
  if (!handler) return;
  std::vector<RemoteVideoTrack> known;
  std::shared_ptr<TransportEvents> replaced;
  (void)net_->state_.with([&](LoopbackNet::State& s) {
    auto it = s.members.find(id_);
    if (it == s.members.end()) {
      it = s.members.emplace(id_, LoopbackNet::Member{nullptr, left_}).first;
    }
    replaced = std::exchange(it->second.handler, handler);
    for (const auto& track : s.cameras) {
      // A member is not offered its own cameras.
      if (track.peer_id != id_) known.push_back(track);
    }
  });
  replaced.reset();  // outside the lock: its destructor may call into the net
  for (auto& track : known) {
    // Stays false if wants_video throws, so a failed answer counts as no.
    bool wants = false;
    net_->guarded(id_, "wants_video", [&] { wants = handler->wants_video(track); });
    if (wants)
      net_->guarded(id_, "on_video_track", [&] { handler->on_video_track(std::move(track)); });
  }
  net_->guarded(id_, "on_link", [&] { handler->on_link(true, "joined"); });
}

TransportStatus LoopbackTransport::send(Lane lane, std::string_view payload) {
  if (has_left()) return err(TransportError::not_connected(std::string(kLeftTheRoom)));
  // Any other lane is refused before it is counted.
  if (lane != Lane::Unreliable && lane != Lane::Reliable)
    return err(TransportError::not_connected(std::string(kNotADataLane)));
  (void)stats_.with([&](LinkStats& s) {
    // Counted once per call and before routing, so neither the number of peers nor damage on a
    // link changes these figures.
    ++(lane == Lane::Unreliable ? s.sent_unreliable : s.sent_reliable);
    s.bytes_sent += payload.size();
  });
  for (const auto& peer : net_->others(id_)) {
    // Asked per peer, since every link has its own count: a payload lost to one peer may reach
    // another.
    const LoopbackNet::Routed routed = net_->route(id_, peer.id, lane, payload);
    // False means the peer has left and ends the delivery to it. A handler that throws still gives
    // true, so the next payload is tried.
    const auto hand_over = [&](std::string_view bytes) {
      // Checked before every hand-over, because the peer may leave from within on_data, for
      // instance between two copies of a doubled payload.
      if (peer.left->load(std::memory_order_acquire)) return false;
      net_->guarded(peer.id, "on_data", [&] { peer.handler->on_data(id_, bytes, lane); });
      return true;
    };
    bool open = true;
    // Fresh copies go before the released ones; route() counted its reorderings on that order.
    for (int i = 0; open && i < routed.fresh; ++i) open = hand_over(payload);
    for (std::size_t i = 0; open && i < routed.released.size(); ++i)
      open = hand_over(routed.released[i]);
  }
  // Success says the payload was offered to the net, even if nobody was there or every copy was
  // lost.
  return ok_unit;
}

template <class Deliver>
void LoopbackTransport::to_others(std::string_view what, Deliver&& deliver) {
  for (const auto& peer : net_->others(id_)) {
    // An earlier handler in this loop may have made this peer leave after the snapshot was taken.
    if (peer.left->load(std::memory_order_acquire)) continue;
    net_->guarded(peer.id, what, [&] { deliver(peer); });
  }
}

// Without `recipients` the message goes to all others; an empty list reaches nobody, and ids that
// match no member are ignored. Like records and statistics, it bypasses route(), so set_damage
// does not touch it.
TransportStatus LoopbackTransport::publish_ctl(
    const Json& msg, const std::optional<std::vector<std::string>>& recipients) {
  if (has_left()) return err(TransportError::not_connected(std::string(kLeftTheRoom)));
  to_others("on_ctl", [&](const LoopbackNet::Peer& peer) {
    if (recipients &&
        std::find(recipients->begin(), recipients->end(), peer.id) == recipients->end())
      return;
    peer.handler->on_ctl(id_, msg);
  });
  return ok_unit;
}

TransportStatus LoopbackTransport::publish_rec(const Json& msg) {
  if (has_left()) return err(TransportError::not_connected(std::string(kLeftTheRoom)));
  to_others("on_rec", [&](const LoopbackNet::Peer& peer) { peer.handler->on_rec(id_, msg); });
  return ok_unit;
}

TransportStatus LoopbackTransport::publish_stats(const Json& msg) {
  if (has_left()) return err(TransportError::not_connected(std::string(kLeftTheRoom)));
  to_others("on_stats", [&](const LoopbackNet::Peer& peer) { peer.handler->on_stats(id_, msg); });
  return ok_unit;
}

TransportResult<std::shared_ptr<CameraWriter>> LoopbackTransport::publish_camera(
    std::string_view label, std::uint32_t /*width*/, std::uint32_t /*height*/,
    std::uint32_t /*fps*/) {
  // A departed member's camera would stay announced to every later joiner.
  if (has_left()) return err(TransportError::not_connected(std::string(kLeftTheRoom)));
  // Makes the track id unique when a label is published again, while producer_id, built from
  // member id and label alone, stays the same.
  const std::uint32_t seq = camera_seq_.fetch_add(1, std::memory_order_relaxed);
  RemoteVideoTrack track;
  track.track_id = fmt::format("{}/{}#{}", id_, label, seq);
  track.peer_id = id_;
  track.label = std::string(label);
  track.producer_id = producer_id(label);
  // write_frame hands each frame's capture_ntp on to the receivers.
  track.has_capture_time = true;
  (void)net_->state_.with([&](LoopbackNet::State& s) { s.cameras.push_back(track); });
  // The camera is in the net's list by now, so a member that sets its handler after this snapshot
  // gets it from set_event_handler instead.
  for (const auto& peer : net_->others(id_)) {
    if (peer.left->load(std::memory_order_acquire)) continue;
    bool wants = false;
    net_->guarded(peer.id, "wants_video", [&] { wants = peer.handler->wants_video(track); });
    if (wants)
      net_->guarded(peer.id, "on_video_track", [&] { peer.handler->on_video_track(track); });
  }
  // The writer shares the `left_` flag, so its writes are refused once this transport has left.
  return std::shared_ptr<CameraWriter>(
      std::make_shared<LoopbackCameraWriter>(net_, id_, left_, std::move(track)));
}

TransportStatus LoopbackTransport::set_camera_bitrate(std::string_view /*label*/,
                                                      std::uint32_t /*kbps*/) {
  // Accepted without effect: images are passed on as they are, with no encoder whose rate could
  // change.
  return ok_unit;
}

std::optional<std::string> LoopbackTransport::producer_id(std::string_view label) const {
  return fmt::format("pid-{}-{}", id_, label);
}

// Nothing to ask for: a frame's keyframe mark is whatever the publisher set on it.
void LoopbackTransport::request_keyframe(std::string_view /*track_id*/) {}

LinkStats LoopbackTransport::link_stats() const {
  return stats_.with([](const LinkStats& s) { return s; }).value_or(LinkStats{});
}

void LoopbackTransport::leave() {
  // The exchange lets one caller through, so a repeated or concurrent leave() does nothing and the
  // others hear of it once. From here on this member's sends and publications are refused.
  if (left_->exchange(true, std::memory_order_acq_rel)) return;
  // Tell the others first: a member that has left is no longer among them.
  const Json left_msg = {{"op", "_left"}};
  to_others("on_ctl", [&](const LoopbackNet::Peer& peer) { peer.handler->on_ctl(id_, left_msg); });
  std::shared_ptr<TransportEvents> dropped;
  (void)net_->state_.with([&](LoopbackNet::State& s) {
    auto it = s.members.find(id_);
    // The entry itself stays, without a handler, which is enough for others() to skip it. The
    // pointer is moved out so that it can be released after the lock.
    if (it != s.members.end()) dropped = std::move(it->second.handler);
    // Otherwise members who set a handler later would still be offered these cameras.
    std::erase_if(s.cameras, [&](const RemoteVideoTrack& t) { return t.peer_id == id_; });
  });
  dropped.reset();  // outside the lock: the handler's destructor may call into the net
  TLOG_DEBUG(kLoopbackLogTarget, "member #{} left the loopback net", join_number(id_));
}

// ---------------------------------------------------------------------------------------------
// LoopbackCameraWriter

LoopbackCameraWriter::LoopbackCameraWriter(std::shared_ptr<LoopbackNet> net,
                                           std::string publisher_id,
                                           std::shared_ptr<const std::atomic<bool>> publisher_left,
                                           RemoteVideoTrack track)
    : net_(std::move(net)),
      publisher_id_(std::move(publisher_id)),
      publisher_left_(std::move(publisher_left)),
      track_(std::move(track)) {}

std::string LoopbackCameraWriter::name() const { return track_.label.value_or(std::string()); }

TransportStatus LoopbackCameraWriter::write_frame(const LocalVideoFrame& frame) {
  if (publisher_left_->load(std::memory_order_acquire)) {
    return err(TransportError::not_connected(std::string(kLeftTheRoom)));
  }
  for (const auto& peer : net_->others(publisher_id_)) {
    if (peer.left->load(std::memory_order_acquire)) continue;
    bool wants = false;
    // Asked again for every frame, so a peer can start or stop watching at any time without
    // telling the publisher.
    net_->guarded(peer.id, "wants_video", [&] { wants = peer.handler->wants_video(track_); });
    if (!wants) continue;
    // Built anew for each peer, because the handler receives it by move and may keep it.
    RemoteVideoFrame out;
    out.capture_ntp = frame.capture_ntp;
    out.track_id = track_.track_id;
    out.image = frame.image;  // shares the bytes
    out.source_tag = 0;
    out.rtp_timestamp = rtp_timestamp_of(frame.capture_us);
    out.keyframe = frame.keyframe;
    net_->guarded(peer.id, "on_video_frame", [&] { peer.handler->on_video_frame(std::move(out)); });
  }
  return ok_unit;
}

// ---------------------------------------------------------------------------------------------
// Registry

namespace {

// The nets of the process by meeting id.
using Nets = std::map<std::string, std::shared_ptr<LoopbackNet>, std::less<>>;

Guarded<Nets>& registry() {
  // Built on first use, which C++ makes safe across threads.
  static Guarded<Nets> r("loopback registry poisoned");
  return r;
}

}  // namespace

std::shared_ptr<LoopbackNet> loopback_net(std::string_view meeting_id) {
  // Finding and creating happen under one lock, so two callers with the same new id get the same
  // net.
  auto net = registry().with([&](Nets& nets) {
    auto it = nets.find(meeting_id);
    if (it == nets.end()) it = nets.emplace(std::string(meeting_id), LoopbackNet::create()).first;
    return it->second;
  });
  // A poisoned registry hands each caller a fresh net of its own.
  return net.ok() ? *net : LoopbackNet::create();
}

// Takes the net out of the registry only. Transports already joined hold their own reference and
// go on reaching each other, while the next join under this id starts on a new net without damage
// or counts.
void reset_loopback(std::string_view meeting_id) {
  std::shared_ptr<LoopbackNet> dropped;
  (void)registry().with([&](Nets& nets) {
    auto it = nets.find(meeting_id);
    if (it == nets.end()) return;
    dropped = std::move(it->second);
    nets.erase(it);
  });
  // The last reference may go here, outside the registry lock.
}

void damage_loopback(std::string_view meeting_id, std::uint32_t drop_every, std::uint32_t dup_every,
                     std::uint32_t reorder_every) {
  // Creates the net if the id is new, so damage can be set before the first member joins.
  loopback_net(meeting_id)->set_damage(drop_every, dup_every, reorder_every);
}

bool report_loopback_link(std::string_view meeting_id, std::string_view peer_id, bool up,
                          const std::string& detail) {
  // An id not seen before gets an empty net here, and the answer is false.
  return loopback_net(meeting_id)->report_link(peer_id, up, detail);
}

std::shared_ptr<LoopbackTransport> join_loopback(std::string_view meeting_id,
                                                 std::string_view display_name) {
  return LoopbackNet::join(loopback_net(meeting_id), display_name);
}

}  // namespace teleop
