/*
 * Covers both ends of a small request and reply protocol carried as JSON. The client numbers its
 * calls and keeps them pending until a reply with the same id arrives from the peer that was
 * called; the server uses peer and id to refuse repeats. Both tables hold 64 entries and forget
 * the oldest first. Incoming messages pass through parse_rpc_envelope or parse_rpc_text, which
 * return nullopt for anything malformed. The final tests join the two ends, read 32-bit fields and
 * check the counter report.
 */
#include "core/protocol/rpc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teleop::rpc_test {
namespace {

// Ids come from one counter per client, shared by all methods. The peer is stored with the pending
// call because match_reply later compares it.
TEST(RpcClient, IdsStartAtOneAndRequestIsWrittenInKeyOrder) {
  RpcClient client;
  const RpcCall first = client.call("robot-1", "home", Json{{"speed", 1}});
  const RpcCall second = client.call("robot-1", "ping", Json(nullptr));
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(write_json(first.request),
            R"({"id":1,"method":"home","op":"rpc","participant":"robot-1","payload":{"speed":1}})");
  ASSERT_EQ(client.pending().size(), 2u);
  EXPECT_EQ(client.pending()[0].peer, "robot-1");
}

// Calls get ids 1 to 65, so the last one pushes out id 1. A late reply to that call is counted as
// ignored, and answering id 65 leaves 63 pending.
TEST(RpcClient, PendingTableEvictsOldestBeyond64) {
  RpcClient client;
  for (int i = 0; i < 65; ++i) (void)client.call("p", "m", Json(nullptr));
  EXPECT_EQ(client.pending().size(), 64u);
  EXPECT_EQ(client.pending().front().id, 2u);
  EXPECT_FALSE(client.match_reply(1, "p"));
  EXPECT_EQ(client.replies_ignored(), 1u);
  EXPECT_TRUE(client.match_reply(65, "p"));
  EXPECT_EQ(client.pending().size(), 63u);
}

// A reply with the right id from another peer has its own counter and must not use up the call;
// otherwise the true answer that follows would find nothing to match.
TEST(RpcClient, ReplyFromWrongPeerLeavesCallPending) {
  RpcClient client;
  const auto call = client.call("robot", "m", Json(nullptr));
  EXPECT_FALSE(client.match_reply(call.id, "intruder"));
  EXPECT_EQ(client.replies_wrong_peer(), 1u);
  EXPECT_EQ(client.replies_ignored(), 0u);
  EXPECT_EQ(client.pending().size(), 1u);
  EXPECT_TRUE(client.match_reply(call.id, "robot"));
  EXPECT_TRUE(client.pending().empty());
  // A second reply to an answered call matches nothing.
  EXPECT_FALSE(client.match_reply(call.id, "robot"));
  EXPECT_EQ(client.replies_ignored(), 1u);
}

// Clients number their calls independently, so id 7 from "a" and id 7 from "b" are different
// requests. Only the repeated pair is refused.
TEST(RpcServer, DuplicateFilterKeysOnPeerAndId) {
  RpcServer server;
  EXPECT_TRUE(server.check_request("a", 7));
  EXPECT_FALSE(server.check_request("a", 7));
  EXPECT_EQ(server.requests_deduped(), 1u);
  EXPECT_TRUE(server.check_request("b", 7));
  // After 64 further distinct requests the first has been forgotten.
  for (std::uint64_t id = 100; id < 164; ++id) EXPECT_TRUE(server.check_request("c", id));
  EXPECT_EQ(server.recent_count(), 64u);
  // Accepted again because its entry was pushed out: duplicates are caught only within the last 64
  // remembered requests.
  EXPECT_TRUE(server.check_request("a", 7));
  EXPECT_EQ(server.requests_deduped(), 1u);
}

// A reply carries either result or error, never both, and ok tells which one to expect.
TEST(RpcServer, ReplyObjects) {
  EXPECT_EQ(write_json(RpcServer::reply(3, "leader", Json{{"x", 1.5}})),
            R"({"id":3,"ok":true,"op":"rpc_reply","participant":"leader","result":{"x":1.5}})");
  EXPECT_EQ(
      write_json(RpcServer::reply(4, "leader", err(RpcFailure{"no such method"}))),
      R"({"error":"no such method","id":4,"ok":false,"op":"rpc_reply","participant":"leader"})");
}

// One row of the parser table; expected is nullopt when the text must not yield an envelope.
struct EnvelopeCase {
  const char* name;
  const char* text;
  std::optional<RpcEnvelope> expected;
};

// An id must be an integer that fits 64 unsigned bits: 2.0 is refused although its value is whole.
// A missing payload or result is read as null. A reply succeeds only when ok is the boolean true,
// and a failure without a usable error text is given "rpc failed".
TEST(ParseRpcEnvelope, Table) {
  const std::vector<EnvelopeCase> cases = {
      {"request", R"({"op":"rpc","id":7,"method":"home","payload":[1,2]})",
       RpcRequest{7, "home", Json::array({1, 2})}},
      {"request without payload", R"({"op":"rpc","id":7,"method":"home"})",
       RpcRequest{7, "home", Json(nullptr)}},
      {"largest id", R"({"op":"rpc","id":18446744073709551615,"method":"m"})",
       RpcRequest{18446744073709551615ull, "m", Json(nullptr)}},
      {"request without method", R"({"op":"rpc","id":7})", std::nullopt},
      {"method not a string", R"({"op":"rpc","id":7,"method":3})", std::nullopt},
      {"negative id", R"({"op":"rpc","id":-1,"method":"m"})", std::nullopt},
      {"fractional id", R"({"op":"rpc","id":2.5,"method":"m"})", std::nullopt},
      {"float id", R"({"op":"rpc","id":2.0,"method":"m"})", std::nullopt},
      {"id beyond u64", R"({"op":"rpc","id":18446744073709551616,"method":"m"})", std::nullopt},
      {"id as text", R"({"op":"rpc","id":"7","method":"m"})", std::nullopt},
      {"no id", R"({"op":"rpc","method":"m"})", std::nullopt},
      {"op not a string", R"({"op":1,"id":1,"method":"m"})", std::nullopt},
      {"other op", R"({"op":"claim","id":1})", std::nullopt},
      {"not an object", R"([1,2,3])", std::nullopt},
      {"failure without error", R"({"op":"rpc_reply","id":3,"ok":false})",
       RpcReply{3, err(RpcFailure{"rpc failed"})}},
      {"success without result", R"({"op":"rpc_reply","id":3,"ok":true})",
       RpcReply{3, Json(nullptr)}},
      {"success with result", R"({"op":"rpc_reply","id":3,"ok":true,"result":{"a":1}})",
       RpcReply{3, Json{{"a", 1}}}},
      {"ok as text", R"({"op":"rpc_reply","id":3,"ok":"true","error":"boom"})",
       RpcReply{3, err(RpcFailure{"boom"})}},
      {"ok absent", R"({"op":"rpc_reply","id":3,"error":"boom"})",
       RpcReply{3, err(RpcFailure{"boom"})}},
      {"error not a string", R"({"op":"rpc_reply","id":3,"ok":false,"error":5})",
       RpcReply{3, err(RpcFailure{"rpc failed"})}},
      {"ok 1 is not true", R"({"op":"rpc_reply","id":3,"ok":1,"result":2})",
       RpcReply{3, err(RpcFailure{"rpc failed"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_json(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parse_rpc_envelope(*parsed), c.expected);
    // The text entry point must give the same answer as reading the JSON first and parsing the
    // value.
    EXPECT_EQ(parse_rpc_text(c.text), c.expected);
  }
}

// The cast stores the id as a signed integer, so the parser has to go by the value, not by signed
// or unsigned storage.
TEST(ParseRpcEnvelope, SignedNonNegativeIdBuiltInCodeIsAccepted) {
  Json message = {{"op", "rpc"}, {"id", static_cast<std::int64_t>(9)}, {"method", "m"}};
  ASSERT_TRUE(message["id"].is_number_integer());
  EXPECT_EQ(parse_rpc_envelope(message),
            std::optional<RpcEnvelope>(RpcRequest{9, "m", Json(nullptr)}));
}

TEST(ParseRpcText, RejectsBadTextWithoutThrowing) {
  // Balanced brackets nested 200 deep. The string has to be a named variable because the list
  // below only holds views of it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (std::string_view text : {std::string_view(""), std::string_view("{"),
                                std::string_view("\xff\xfe"), std::string_view(deep)}) {
    // An exception escaping the parser would also fail the test, so bad input has to be reported
    // through the return value alone.
    EXPECT_EQ(parse_rpc_text(text), std::nullopt);
  }
}

// Both messages go through text, as they would between two peers. The parsed request does not say
// who sent it, so the test supplies "leader" itself, and the reply has to be matched under
// "follower", the name the call was made to.
TEST(RpcRoundTrip, RequestAndReplyParseBack) {
  RpcRecord caller;
  RpcRecord callee;
  const auto call = caller.client.call("follower", "set_speed", Json{{"v", 0.5}});
  auto request = parse_rpc_text(write_json(call.request));
  ASSERT_TRUE(request.has_value());
  const auto& req = std::get<RpcRequest>(*request);
  EXPECT_EQ(req.method, "set_speed");
  EXPECT_EQ(req.payload, (Json{{"v", 0.5}}));
  ASSERT_TRUE(callee.server.check_request("leader", req.id));
  const Json reply = RpcServer::reply(req.id, "leader", Json("done"));
  auto parsed = parse_rpc_text(write_json(reply));
  ASSERT_TRUE(parsed.has_value());
  const auto& rep = std::get<RpcReply>(*parsed);
  EXPECT_EQ(rep.outcome, RpcOutcome(Json("done")));
  EXPECT_TRUE(caller.client.match_reply(rep.id, "follower"));
}

struct U32Case {
  const char* name;
  Json value;
  std::optional<std::uint32_t> expected;
};

// Numbers must be integers from 0 to 4294967295. Strings are read as hexadecimal with at most one
// leading plus: "ff" is 255, while a 0x prefix, a space or a minus is refused. The limit is on the
// value and not on the digit count, so "000000000001" is 1 but "100000000" is too large.
TEST(ReadU32Field, Table) {
  const std::vector<U32Case> cases = {
      {"number", Json(42), 42u},
      {"signed number", Json(static_cast<std::int64_t>(42)), 42u},
      {"zero", Json(0), 0u},
      {"largest number", Json(4294967295ull), 4294967295u},
      {"number too large", Json(4294967296ull), std::nullopt},
      {"negative number", Json(-1), std::nullopt},
      {"fraction", Json(1.5), std::nullopt},
      {"hex lower", Json("ff"), 255u},
      {"hex upper", Json("FF"), 255u},
      {"hex with plus", Json("+ff"), 255u},
      {"eight digits", Json("0000abcd"), 0xabcdu},
      {"leading zeros beyond eight", Json("000000000001"), 1u},
      {"largest hex", Json("ffffffff"), 0xffffffffu},
      {"hex too large", Json("100000000"), std::nullopt},
      {"empty", Json(""), std::nullopt},
      {"lone plus", Json("+"), std::nullopt},
      {"lone minus", Json("-"), std::nullopt},
      {"minus sign", Json("-1"), std::nullopt},
      {"double plus", Json("++1"), std::nullopt},
      {"non-hex", Json("fg"), std::nullopt},
      {"prefix 0x", Json("0x10"), std::nullopt},
      {"space", Json(" 1"), std::nullopt},
      {"bool", Json(true), std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"array", Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_u32_field(c.value), c.expected);
  }
}

// No report exists while all counters are zero, so an idle peer adds nothing to the statistics.
TEST(RpcStats, AbsentUntilACounterMoves) {
  RpcRecord rpc;
  EXPECT_EQ(rpc_stats(rpc, 1000.0), std::nullopt);
  // Nothing is pending, so this reply is ignored and moves the first counter.
  EXPECT_FALSE(rpc.client.match_reply(5, "x"));
  const auto report = rpc_stats(rpc, 1000.5);
  ASSERT_TRUE(report.has_value());
  // Once one counter has moved, all three are written, including those still at zero, with the
  // time passed in by the caller.
  EXPECT_EQ(write_json(*report),
            R"({"id":"rpc","repliesIgnored":1,"repliesWrongPeer":0,"requestsDeduped":0,)"
            R"("timestamp":1000.5,"type":"teleop-rpc"})");
}

}  // namespace
}  // namespace teleop::rpc_test
