/*
 * Pins the texts the signaling layer reads and writes: method names, error texts, protoo frames
 * and the masking of secret= values. Written frames are compared as whole strings, so key order
 * and escaping count. Read frames are checked mainly by which alternative of the parsed variant
 * comes back, or by getting no value at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "room/signaling/protoo_message.hpp"
#include "room/signaling/redact.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room::vocabulary_test {
namespace {

TEST(SignalingVocabulary, MethodTextsAndEventKinds) {
  EXPECT_EQ(as_str(RequestMethod::ParticipantModeChanged), "participant-mode-changed");
  // The casts fix the numbering of the methods as well as their texts: a method inserted before
  // join would move it off 3 and fail here.
  EXPECT_EQ(as_str(static_cast<RequestMethod>(3)), "join");
  EXPECT_EQ(as_str(static_cast<RequestMethod>(58)), "agentMetrics");
  EXPECT_EQ(as_str(static_cast<RequestMethod>(0)), "getRouterRtpCapabilities");

  struct Case {
    const char* text;
    std::optional<RemoteEvent> event;
  };
  // Matching is exact in case and blanks, so "newPeer " gives no event. The request text
  // participant-mode-changed gives none either; the event's own text is peerModeChanged.
  const Case cases[] = {
      {"newPeer", RemoteEvent::NewPeer},
      {"NewPeer", std::nullopt},
      {"newpeer", std::nullopt},
      {"newPeer ", std::nullopt},
      {"", std::nullopt},
      {"close", RemoteEvent::Close},
      {"error", RemoteEvent::Error},
      {"Close", std::nullopt},
      {"peerModeChanged", RemoteEvent::PeerModeChanged},
      {"participant-mode-changed", std::nullopt},
      {"enableMic", RemoteEvent::EnableMic},
      {"enabledMic", RemoteEvent::EnabledMic},
      {"mediaRelayRequestReceived", RemoteEvent::MediaRelayRequestReceived},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_event_from_method(c.text), c.event) << c.text;
  // Every kind reads back from its own method text.
  for (std::size_t i = 0; i < kRemoteEventCount; ++i) {
    // The cast relies on the kinds being numbered from 0 to kRemoteEventCount - 1 without gaps.
    const auto e = static_cast<RemoteEvent>(i);
    EXPECT_EQ(remote_event_from_method(remote_event_method(e)), e) << remote_event_name(e);
  }
}

TEST(SignalingVocabulary, ErrorTextForms) {
  EXPECT_EQ(SdkError::make(SdkError::Kind::Other, "plain").message(), "plain");
  EXPECT_EQ(SdkError::channel_closed().message(), "Channel closed");
  EXPECT_EQ(SdkError::timeout("join").message(), "Timeout: join");
  EXPECT_EQ(SdkError::websocket("Not connected").message(), "WebSocket error: Not connected");
  EXPECT_EQ(SdkError::channel_closed().debug_text(), "ChannelClosed");
  EXPECT_EQ(SdkError::websocket("Not connected").debug_text(), "WebSocketError(\"Not connected\")");
  // The debug form quotes its payload and escapes quotes and backslashes inside it; message() adds
  // no such quoting.
  EXPECT_EQ(SdkError::rtc("a\"b\\c").debug_text(), R"(RtcError("a\"b\\c"))");
}

TEST(ProtooMessages, WrittenTexts) {
  EXPECT_EQ(write_request_text(7, "getRouterRtpCapabilities", Json::object()),
            R"({"request":true,"id":7,"method":"getRouterRtpCapabilities","data":{}})");
  EXPECT_EQ(write_request_text(0, "m", nullptr),
            R"({"request":true,"id":0,"method":"m","data":null})");
  // 4294967295 is the largest unsigned 32-bit id and must not come out negative. The data keys go
  // in as z, a and come out sorted.
  EXPECT_EQ(write_request_text(4294967295u, "m", Json{{"z", 1}, {"a", 2}}),
            R"({"request":true,"id":4294967295,"method":"m","data":{"a":2,"z":1}})");
  EXPECT_EQ(write_request_text(1, "q\"\nä\x01\x7f", nullptr),
            "{\"request\":true,\"id\":1,\"method\":\"q\\\"\\nä\\u0001\x7f\",\"data\":null}");
  // Replies are written with their keys in alphabetical order, unlike requests, which keep
  // request, id, method, data.
  EXPECT_EQ(write_accept_text(7, Json::object()),
            R"({"data":{},"id":7,"ok":true,"response":true})");
  EXPECT_EQ(
      write_reject_text(7, 500, "method not handled as server request"),
      R"({"errorCode":500,"errorReason":"method not handled as server request","id":7,"ok":false,"response":true})");
}

TEST(ProtooMessages, ReadingIncomingFrames) {
  // The order after None must match the variant's alternatives, because the loop below turns
  // index() + 1 into a Kind.
  enum Kind { None, Response, Notification, ServerRequest };
  struct Case {
    const char* text;
    Kind kind;
  };
  // A true response flag decides the kind, so a frame without an id is refused even where its
  // notification members are complete. The ids -1, 4294967296, 7.0 and "7" are refused. A response
  // may lack data, but a notification or a request may not; for a notification an explicit null
  // counts as present.
  const Case cases[] = {
      {R"({"response":true,"id":7})", Response},
      {R"({"response":true,"id":7,"ok":null})", None},
      {R"({"response":true,"id":7,"data":null})", Response},
      {R"({"response":true,"notification":true,"method":"m","data":1})", None},  // no id
      {R"({"response":false,"notification":true,"method":"m","data":1})", Notification},
      {R"({"notification":true,"method":"m"})", None},
      {R"({"notification":true,"method":"m","data":null})", Notification},
      {R"({"response":true,"id":-1})", None},
      {R"({"response":true,"id":4294967296})", None},
      {R"({"response":true,"id":7.0})", None},
      {R"({"response":true,"id":"7"})", None},
      {R"({"request":true,"id":-1,"method":"m","data":{}})", None},
      {R"({"request":true,"id":3,"method":"m","data":{}})", ServerRequest},
      {R"({"request":true,"id":3,"method":"m"})", None},
      {R"({"response":true,"id":1,"errorCode":3000000000})", None},
      {R"({"response":true,"id":1,"errorCode":1.5})", None},
      {R"({"response":true,"id":1,"errorReason":5})", None},
      {R"({"response":"true","id":1})", None},
      {R"({"response":1,"id":1})", None},
      {R"([{"response":true,"id":1}])", None},
      {R"({"response":true,"id":1} x)", None},
      {" \t{\"response\":true,\"id\":1}\r\n", Response},
      {R"({"response":true,"id":1,"appData":{}})", Response},
      {"", None},
      {R"({"notification":true,"method":"a","method":"b","data":0})", Notification},
  };
  for (const auto& c : cases) {
    auto m = parse_protoo_message(c.text);
    const Kind got = !m ? None : static_cast<Kind>(m->index() + 1);
    EXPECT_EQ(got, c.kind) << c.text;
  }
  // A negative error code is kept, while 3000000000 in the table above exceeds a signed 32-bit
  // integer and is refused.
  auto r = parse_protoo_message(R"({"response":true,"id":9,"errorCode":-5,"ok":false})");
  ASSERT_TRUE(r);
  const auto& response = std::get<ProtoResponse>(*r);
  EXPECT_EQ(response.error_code, -5);
  EXPECT_FALSE(response.ok);
  EXPECT_FALSE(response.data);
  auto n = parse_protoo_message(R"({"notification":true,"method":"a","method":"b","data":0})");
  EXPECT_EQ(std::get<ProtoNotification>(*n).method, "b");  // the last occurrence is kept

  // Nesting: 127 levels read, 128 do not.
  auto nested = [](int depth) {
    // The outer object is the first level, so depth 127 takes 126 nested arrays.
    return R"({"notification":true,"method":"m","data":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_protoo_message(nested(127)));
  EXPECT_FALSE(parse_protoo_message(nested(128)));
}

TEST(RedactSecret, ValuesAreReplaced) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A value ends at &, at whitespace or at the end of the text, and U+00A0 and U+3000 count as
  // whitespace. The literals with \xa0 are split because the following c and d would be read as
  // more hex digits. In secret=secret=x the second secret= is part of the first value, so one mask
  // remains.
  const Case cases[] = {
      {"no secret here", "no secret here"},
      {"wss://h/?roomId=r&secret=abc&mode=X", "wss://h/?roomId=r&secret=***&mode=X"},
      {"a secret=abc", "a secret=***"},
      {"secret=&x=1", "secret=***&x=1"},
      {"secret=a&secret=b", "secret=***&secret=***"},
      {"secret=ab cd", "secret=*** cd"},
      {"secret=ab\tcd", "secret=***\tcd"},
      {"secret=ab\xc2\xa0"
       "cd",
       "secret=***\xc2\xa0"
       "cd"},
      {"secret=ab\xe3\x80\x80x", "secret=***\xe3\x80\x80x"},
      {"secret=\xc3\xa4\xc3\xa4&y", "secret=***&y"},
      {"clientsecret=zz", "clientsecret=***"},
      {"secret=secret=x", "secret=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace teleop::room::vocabulary_test
