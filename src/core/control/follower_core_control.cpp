// Follower core: the lease, the active operator and the JSON control messages.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/control/follower_core.hpp"
#include "core/numeric.hpp"

namespace teleop {

namespace {

// The low byte goes first whatever the host's byte order, so the same inputs hash to the same
// lease on each machine. The value 0x0102 is appended as 02, 01 and then six zero bytes.
void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// A missing or unknown op, or a required field that cannot be read, gives nullopt and not a partly
// filled message. A claim's robot_id is optional: without it the claim passes on_control's check
// for another robot.
std::optional<ControlMessage> parse_control(const Json& message) {
  const auto op = json_string(message, "op");
  if (!op) return std::nullopt;
  if (*op == "claim")
    return ControlMessage{follower_control::Claim{json_string(message, "robot_id")}};
  if (*op == "release") {
    const Json* lease_value = json_member(message, "lease");
    if (lease_value == nullptr) return std::nullopt;
    auto lease = read_u32_field(*lease_value);
    if (!lease) return std::nullopt;
    return ControlMessage{follower_control::Release{*lease}};
  }
  if (*op == "_left") return ControlMessage{follower_control::Left{}};
  if (*op == "estop") return ControlMessage{follower_control::Estop{}};
  if (*op == "desc_req") return ControlMessage{follower_control::DescReq{}};
  if (*op == "set_active_operator") {
    // An absent operator becomes the empty string, which set_active_operator takes as clearing the
    // operator.
    return ControlMessage{
        follower_control::SetActiveOperator{json_string(message, "operator").value_or("")}};
  }
  if (*op == "rpc" || *op == "rpc_reply") {
    auto envelope = parse_rpc_envelope(message);
    if (!envelope) return std::nullopt;
    return ControlMessage{follower_control::Rpc{std::move(*envelope)}};
  }
  return std::nullopt;
}

std::optional<ControlMessage> parse_control_text(std::string_view text) {
  auto parsed = read_json(text);
  if (!parsed) return std::nullopt;
  return parse_control(*parsed);
}

// ---------------------------------------------------------------------------

void FollowerCore::queue_control_reply(Json value) {
  outbox_.messages.push_back(OutMessage::json(Lane::Control, std::move(value)));
}

// The order of the test matters: a lease holder returns before stranger_replies_ is consulted, so
// its traffic costs no allowance. For others a call spends allowance, so ask once per message.
bool FollowerCore::within_allowance(std::string_view member) {
  return holds_lease(member) || stranger_replies_.admit(member, watch_s_);
}

// False means the reply was dropped and nothing was queued.
bool FollowerCore::reply_to(std::string_view member, Json value) {
  if (!within_allowance(member)) return false;
  queue_control_reply(std::move(value));
  return true;
}

// The hash input is the salt, the robot id, the participant and the grant counter; the two 8-byte
// integers are the 16 in the reserve. This method leaves the counter alone, so the caller must
// advance it first or the same participant would get the same value again.
std::uint32_t FollowerCore::mint_lease(std::string_view participant) const {
  std::string bytes;
  bytes.reserve(16 + descriptor_.robot_id.size() + participant.size());
  append_le64(bytes, lease_salt_);
  bytes.append(descriptor_.robot_id);
  bytes.append(participant);
  append_le64(bytes, grant_counter_);
  const std::uint32_t value = fnv1a32(bytes);
  // A minted lease is never zero: a hash of 0 becomes 1.
  return value == 0 ? 1 : value;
}

// Changes no lease state, so it serves both for a new grant and for repeating the current one to
// its holder.
void FollowerCore::send_grant(std::uint32_t lease, std::string_view holder) {
  Json grant = Json::object();
  grant["fp"] = schema_.schema_id;
  grant["lease"] = format_lease(lease);
  grant["op"] = "grant";
  grant["participant"] = std::string(holder);
  grant["schema"] = schema_hash_;
  queue_control_reply(grant);
}

// Expects that no lease is held: callers release an old one first, since this overwrites the
// fields without pushing LeaseReleased or clearing the deadman. The counter must move before
// mint_lease reads it, and lease_, lease_holder_ and intake_.lease have to change together.
void FollowerCore::grant_lease(std::string_view participant) {
  ++grant_counter_;
  const std::uint32_t value = mint_lease(participant);
  lease_ = value;
  lease_holder_ = std::string(participant);
  intake_.lease = value;
  reset_command_stream();
  ++counters_.lease_changes;
  push(follower_effect::LeaseGranted{std::string(participant)});
  send_grant(value, participant);
}

// May be called with no lease held: the count and the effect are then skipped, but the stream and
// the deadman are still cleared. It does not change the safe state, so callers follow it with
// enter_safe.
void FollowerCore::release_lease(std::string_view why) {
  if (lease_) {
    ++counters_.lease_changes;
    push(follower_effect::LeaseReleased{std::string(why)});
  }
  lease_.reset();
  lease_holder_.reset();
  intake_.lease.reset();
  reset_command_stream();
  // The effect reports only a change from held to not held, so the flag must be tested before it
  // is cleared.
  if (deadman_held_) push(follower_effect::DeadmanChanged{false});
  deadman_held_ = false;
}

void FollowerCore::release_holder_left(std::string_view why) {
  release_lease(why);
  enter_safe(starvation_cut(), SafeStateReason::LeaseLost);
}

// Runs on both grant and release, so commands or chunks buffered under one lease are not carried
// into the next.
void FollowerCore::reset_command_stream() {
  intake_.reset_stream();
  pending_command_.reset();
  pending_chunk_.reset();
  active_chunk_.reset();
  unapplied_seq_.reset();
  labels_.clear_commands();
}

// An empty identity clears the operator but leaves a current lease in place. If A holds the lease
// and B is named, A's lease is released as "reassigned", the safe state is entered, and B is
// granted a new lease. Naming the current holder leaves its lease untouched.
void FollowerCore::set_active_operator(std::string_view identity) {
  std::optional<std::string> next;
  if (!identity.empty()) next = std::string(identity);
  // Must be compared before the assignment below, or no change would ever be seen.
  const bool changed = next != active_operator_;
  active_operator_ = next;
  // While e-stopped nobody is granted control: the operator claims once it is cleared.
  if (next && (!lease_holder_ || *lease_holder_ != *next) && state_ != SafeState::Estopped) {
    if (lease_) {
      release_lease("reassigned");
      enter_safe(starvation_cut(), SafeStateReason::LeaseLost);
    }
    grant_lease(*next);
  }
  // Sent even when the operator stays the same, while the effect is pushed only on a change.
  queue_control_reply(Json{{"op", "active_operator"}, {"operator", std::string(identity)}});
  if (changed) push(follower_effect::ActiveOperatorChanged{next});
}

// Handing control over is a takeover path: a remote participant may do it only
// while it holds the lease or is the active operator, or while nobody holds
// either. The follower's own host always may.
bool FollowerCore::may_hand_over(std::string_view sender, ControlOrigin origin) const {
  if (origin == ControlOrigin::Host) return true;
  if (lease_holder_ && *lease_holder_ == sender) return true;
  if (active_operator_ && *active_operator_ == sender) return true;
  return !lease_ && !active_operator_;
}

void FollowerCore::handle_rpc(std::string_view sender, const RpcEnvelope& envelope) {
  // Replies to our own calls spend no allowance and are never answered. One that match_reply does
  // not accept for this id and sender is dropped without an effect.
  if (const auto* reply = std::get_if<teleop::RpcReply>(&envelope)) {
    if (rpc_.client.match_reply(reply->id, sender)) {
      push(follower_effect::RpcReply{reply->id, reply->outcome});
    }
    return;
  }
  const auto& request = std::get<teleop::RpcRequest>(envelope);
  // A member without the lease spends one token of its allowance on each request,
  // whatever becomes of it: a reply, or a call of the host's handler. Without one the
  // request is dropped unanswered (and counted).
  if (!within_allowance(sender)) return;
  // Queues directly because the allowance for this request was spent just above; going through
  // reply_to would charge the sender twice.
  auto answer = [&](const RpcOutcome& outcome) {
    queue_control_reply(RpcServer::reply(request.id, sender, outcome));
  };

  // Forwarded to the host without the lease check that the general path below applies.
  if (request.method == "set_task") {
    if (!rpc_.server.check_request(sender, request.id)) {
      answer(err(RpcFailure{"duplicate request id"}));
      return;
    }
    admit_rpc(follower_effect::RpcRequest{std::string(sender), request.method, request.payload,
                                          request.id});
    return;
  }
  if (request.method == "set_active_operator") {
    // Passes Remote whatever origin on_control was given, so the host's exemption does not apply
    // to requests made by rpc.
    if (!may_hand_over(sender, ControlOrigin::Remote)) {
      answer(err(RpcFailure{std::string(kSetActiveOperatorRefused)}));
      return;
    }
    if (!rpc_.server.check_request(sender, request.id)) {
      answer(err(RpcFailure{"duplicate request id"}));
      return;
    }
    const std::string identity = json_string(request.payload, "operator").value_or("");
    // Handled here and not through admit_rpc, so it uses none of the tick's budget. Any grant and
    // the active_operator message are queued before the rpc reply.
    set_active_operator(identity);
    answer(Json{{"active_operator", identity}});
    return;
  }
  if (!lease_holder_ || *lease_holder_ != sender) {
    answer(err(RpcFailure{"rpc " + request.method + " requires the lease"}));
    return;
  }
  if (!rpc_.server.check_request(sender, request.id)) {
    answer(err(RpcFailure{"duplicate request id"}));
    return;
  }
  admit_rpc(follower_effect::RpcRequest{std::string(sender), request.method, request.payload,
                                        request.id});
}

// Each RpcRequest effect runs a host handler on the tick thread. At most
// kRpcBudgetPerTick reach the host per tick; the rest wait in a bounded queue that
// the next ticks release, and beyond that they are refused and counted. The lease
// holder's requests never wait behind anyone else's: others take at most half of a
// tick's budget at once, the holder's requests go ahead of theirs in the queue, and a
// full queue gives up the newest request of another member for one of the holder's.
void FollowerCore::admit_rpc(follower_effect::RpcRequest request) {
  // Whether an entry counts as the holder's is judged by who holds the lease now, not when it was
  // queued.
  const bool holder = holds_lease(request.peer);
  const auto not_holder = [this](const follower_effect::RpcRequest& r) {
    return !holds_lease(r.peer);
  };
  // The holder waits only if the front entry is its own; anyone else waits behind any entry, which
  // keeps later requests from overtaking earlier ones.
  const bool waiting_ahead =
      holder ? !rpc_queue_.empty() && !not_holder(rpc_queue_.front()) : !rpc_queue_.empty();
  // Both limits are compared with the same counter. With a budget of 8, others are admitted
  // directly only while fewer than 4 have gone out this tick, whoever sent them, and the holder
  // while fewer than 8 have.
  const std::size_t budget = holder ? kRpcBudgetPerTick : kRpcBudgetPerTick / 2;
  if (!waiting_ahead && rpc_admitted_this_tick_ < budget) {
    ++rpc_admitted_this_tick_;
    push(std::move(request));
    return;
  }
  if (rpc_queue_.size() >= kRpcQueueCapacity) {
    // Searching from the back finds the newest request of another member, so older ones keep their
    // place.
    const auto last_other = std::find_if(rpc_queue_.rbegin(), rpc_queue_.rend(), not_holder);
    if (!holder || last_other == rpc_queue_.rend()) {
      ++counters_.rpc_refused;
      queue_control_reply(
          RpcServer::reply(request.id, request.peer, err(RpcFailure{std::string(kRpcQueueFull)})));
      return;
    }
    // Moved out before the erase, because the reply below still needs its id and peer.
    follower_effect::RpcRequest given_up = std::move(*last_other);
    // A reverse iterator's base() points one past its element, so it is advanced once first. For a
    // queue H, A, B with B chosen, this erases B itself.
    rpc_queue_.erase(std::next(last_other).base());
    // Counted whether or not the reply goes out: that reply is charged to the displaced member's
    // allowance and may be dropped.
    ++counters_.rpc_refused;
    (void)reply_to(given_up.peer, RpcServer::reply(given_up.id, given_up.peer,
                                                   err(RpcFailure{std::string(kRpcQueueFull)})));
  }
  ++counters_.rpc_deferred;
  if (holder) {
    // Inserting before the first entry of another member keeps the holder's requests in arrival
    // order: H1, A, B becomes H1, H2, A, B.
    rpc_queue_.insert(std::find_if(rpc_queue_.begin(), rpc_queue_.end(), not_holder),
                      std::move(request));
  } else {
    rpc_queue_.push_back(std::move(request));
  }
}

// Must run once per tick, as it restarts the count. Released requests use up the new tick's
// budget: with a budget of 8, releasing 3 leaves 5 for the holder, or 1 for others.
void FollowerCore::release_rpcs() {
  rpc_admitted_this_tick_ = 0;
  while (!rpc_queue_.empty() && rpc_admitted_this_tick_ < kRpcBudgetPerTick) {
    ++rpc_admitted_this_tick_;
    push(std::move(rpc_queue_.front()));
    rpc_queue_.pop_front();
  }
}

FollowerCore::Outbox FollowerCore::on_control(std::string_view sender,
                                              const ControlMessage& message, ControlOrigin origin) {
  // The chain has no final else, so a new message alternative would compile and be ignored until
  // it gets a branch.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, follower_control::Claim>) {
          // A refused claim is answered within the claimant's allowance. A claim meant
          // for another robot of the room is not this one's to answer.
          if (m.robot_id && *m.robot_id != descriptor_.robot_id) {
            ++counters_.claims_for_other_robots;
          } else if (state_ == SafeState::Estopped) {
            (void)reply_to(sender, Json{{"op", "deny"},
                                        {"participant", std::string(sender)},
                                        {"reason", std::string(kDenyEstopped)}});
          } else if (active_operator_ && *active_operator_ != sender) {
            (void)reply_to(sender, Json{{"op", "deny"},
                                        {"participant", std::string(sender)},
                                        {"reason", "not_active"}});
          } else if (lease_) {
            if (lease_holder_ && *lease_holder_ == sender) {
              // A repeated claim by the holder resends the same lease without resetting its
              // command stream, so a holder that missed the grant can simply claim again.
              send_grant(*lease_, sender);
            } else {
              (void)reply_to(
                  sender,
                  Json{{"op", "deny"}, {"participant", std::string(sender)}, {"reason", "held"}});
            }
          } else {
            grant_lease(sender);
          }
        } else if constexpr (std::is_same_v<M, follower_control::Release>) {
          // The lease value alone is not enough: only its holder may give it back.
          if (lease_ && *lease_ == m.lease && lease_holder_ && *lease_holder_ == sender) {
            release_lease("released");
            enter_safe(starvation_cut(), SafeStateReason::LeaseLost);
          }
        } else if constexpr (std::is_same_v<M, follower_control::Left>) {
          if (lease_holder_ && *lease_holder_ == sender) release_holder_left("holder_left");
        } else if constexpr (std::is_same_v<M, follower_control::Estop>) {
          estop("remote:" + std::string(sender));
        } else if constexpr (std::is_same_v<M, follower_control::DescReq>) {
          // Only raises a flag; no answer is queued here.
          announce_requested_ = true;
        } else if constexpr (std::is_same_v<M, follower_control::SetActiveOperator>) {
          if (may_hand_over(sender, origin)) {
            set_active_operator(m.identity);
          } else {
            (void)reply_to(sender, Json{{"op", "deny"},
                                        {"participant", std::string(sender)},
                                        {"reason", std::string(kDenyNotEntitled)}});
          }
        } else if constexpr (std::is_same_v<M, follower_control::Rpc>) {
          handle_rpc(sender, m.envelope);
        }
      },
      message);
  return drain();
}

// Charges no allowance, since a member without the lease already paid when its request came in.
// The id and peer are those carried by the RpcRequest effect.
FollowerCore::Outbox FollowerCore::reply_rpc(std::uint64_t id, std::string_view peer,
                                             const RpcOutcome& outcome) {
  queue_control_reply(RpcServer::reply(id, peer, outcome));
  return drain();
}

// The returned id is what the later reply is matched by, together with the peer, in handle_rpc.
std::pair<std::uint64_t, FollowerCore::Outbox> FollowerCore::call_rpc(std::string_view peer,
                                                                      std::string_view method,
                                                                      Json payload) {
  RpcCall call = rpc_.client.call(peer, method, std::move(payload));
  queue_control_reply(std::move(call.request));
  return {call.id, drain()};
}

}  // namespace teleop
