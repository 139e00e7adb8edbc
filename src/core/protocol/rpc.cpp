/*
 * Numbers remote calls, pairs replies with them and converts between JSON messages and typed
 * requests and replies. On the calling side, call() records the id and peer, and match_reply()
 * later uses up that record. On the answering side, check_request() filters repeats and reply()
 * echoes the id so the caller can pair it. Parsing changes no state, so a parsed envelope still
 * has to pass through one of those two checks. What they turn away is counted, and rpc_stats()
 * reports the counts.
 */
#include "core/protocol/rpc.hpp"

#include <algorithm>

namespace teleop {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RpcCall RpcClient::call(std::string_view peer, std::string_view method, Json payload) {
  const std::uint64_t id = ++next_id_;
  // Ids are appended in rising order, so the front is the oldest call. A reply to an evicted call
  // no longer finds its id and counts as ignored.
  if (pending_.size() >= kRpcMaxPending) pending_.erase(pending_.begin());
  pending_.push_back(RpcPending{id, std::string(peer)});
  Json request = Json::object();
  request["op"] = "rpc";
  request["id"] = id;
  request["participant"] = std::string(peer);
  request["method"] = std::string(method);
  request["payload"] = std::move(payload);
  return RpcCall{id, std::move(request)};
}

bool RpcClient::match_reply(std::uint64_t id, std::string_view peer) {
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [id](const RpcPending& p) { return p.id == id; });
  if (it == pending_.end()) {
    ++replies_ignored_;
    return false;
  }
  // The entry stays pending here, so a reply from another peer cannot use up the call before the
  // right peer answers.
  if (it->peer != peer) {
    ++replies_wrong_peer_;
    return false;
  }
  pending_.erase(it);
  return true;
}

bool RpcServer::check_request(std::string_view peer, std::uint64_t id) {
  // Peer and id are compared together because each client counts its ids from 1, so two peers can
  // send the same id.
  const bool seen = std::any_of(recent_.begin(), recent_.end(), [&](const auto& entry) {
    return entry.second == id && entry.first == peer;
  });
  if (seen) {
    ++requests_deduped_;
    return false;
  }
  // The filter's memory is bounded: a repeat that comes after 64 newer requests passes as new.
  if (recent_.size() >= kRpcRecentRequests) recent_.pop_front();
  recent_.emplace_back(std::string(peer), id);
  return true;
}

Json RpcServer::reply(std::uint64_t id, std::string_view peer, const RpcOutcome& outcome) {
  Json reply = Json::object();
  reply["op"] = "rpc_reply";
  reply["id"] = id;
  reply["participant"] = std::string(peer);
  if (outcome.ok()) {
    reply["ok"] = true;
    reply["result"] = *outcome;
  } else {
    reply["ok"] = false;
    reply["error"] = outcome.error().message();
  }
  return reply;
}

std::optional<RpcEnvelope> parse_rpc_envelope(const Json& message) {
  const auto id = json_u64(message, "id");
  if (!id) return std::nullopt;
  const auto op = json_string(message, "op");
  if (!op) return std::nullopt;

  if (*op == "rpc") {
    auto method = json_string(message, "method");
    if (!method) return std::nullopt;
    const Json* payload = json_member(message, "payload");
    return RpcRequest{*id, std::move(*method), payload ? *payload : Json(nullptr)};
  }
  if (*op == "rpc_reply") {
    // Only an explicit true counts as success; a reply whose "ok" is absent or false becomes a
    // failure.
    if (json_bool(message, "ok") == true) {
      const Json* result = json_member(message, "result");
      return RpcReply{*id, RpcOutcome(result ? *result : Json(nullptr))};
    }
    return RpcReply{
        *id, err(RpcFailure{json_string(message, "error").value_or(std::string(kRpcFailedText))})};
  }
  return std::nullopt;
}

std::optional<RpcEnvelope> parse_rpc_text(std::string_view text) {
  auto parsed = read_json(text);
  if (!parsed) return std::nullopt;
  return parse_rpc_envelope(*parsed);
}

std::optional<std::uint32_t> read_u32_field(const Json& value) {
  constexpr std::uint64_t kLimit = 0xFFFF'FFFFull;
  // The JSON type picks the base: the number 10 reads as 10, the string "10" as 16.
  if (value.is_number()) {
    const auto v = json_as_u64(value);
    if (v && *v <= kLimit) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // One sign at most is dropped; a lone "+" leaves empty text, which is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t acc = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    acc = acc * 16 + static_cast<std::uint64_t>(d);
    // Checked after every digit, so acc stays below 2^36 and cannot wrap however long the text is.
    // "1F" goes 1, then 1 * 16 + 15 = 31; "100000000" is refused at its ninth digit.
    if (acc > kLimit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(acc);
}

std::optional<Json> rpc_stats(const RpcClient& client, const RpcServer& server, double timestamp) {
  if (client.replies_ignored() == 0 && client.replies_wrong_peer() == 0 &&
      server.requests_deduped() == 0) {
    return std::nullopt;
  }
  Json report = Json::object();
  report["type"] = "teleop-rpc";
  report["id"] = "rpc";
  report["timestamp"] = json_f64(timestamp);
  report["repliesIgnored"] = client.replies_ignored();
  report["repliesWrongPeer"] = client.replies_wrong_peer();
  report["requestsDeduped"] = server.requests_deduped();
  return report;
}

}  // namespace teleop
