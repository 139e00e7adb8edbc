/*
 * Turns JSON into peer, RTP capability, ICE server and pin state records, and writes RTP
 * capabilities back out as JSON. Constant tables give each record's keys, whether a key may be
 * absent and the function that stores its value; small read functions hand a table to the shared
 * read_record. Tables nest by naming another record's read function, so capabilities lead to
 * codecs and codecs to feedback. The ICE server list takes a second route: a cursor walks the raw
 * text, so that repeated keys and error positions can be reported, while the same field table
 * stores the values.
 */
#include "room/records/capabilities.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace teleop::room {
namespace {

using W = WhenMissing;

// The columns are the JSON key, a second name (empty throughout these tables), what to do when the
// key is absent, and the function that stores the value in its member. The row count is repeated
// in the template argument and in the length text, so a new row means changing those too.
const RecordSpec<PeerData, 6> kPeerData{
    "struct PeerData",
    "struct PeerData with 6 elements",
    {{
        {"id", "", W::Required, &store_field<read_text, &PeerData::id>},
        {"displayName", "", W::Optional, &store_field<read_opt_text, &PeerData::display_name>},
        {"device", "", W::Optional, &store_field<read_opt_json_value, &PeerData::device>},
        {"mode", "", W::Optional, &store_field<read_opt_text, &PeerData::mode>},
        {"metaData", "", W::Optional, &store_field<read_opt_json_value, &PeerData::meta_data>},
        {"peerType", "", W::Optional, &store_field<read_opt_text, &PeerData::peer_type>},
    }},
};

const RecordSpec<RtcpFeedback, 2> kRtcpFeedback{
    "struct RtcpFeedback",
    "struct RtcpFeedback with 2 elements",
    {{
        {"type", "", W::Required, &store_field<read_text, &RtcpFeedback::type>},
        {"parameter", "", W::Optional, &store_field<read_opt_text, &RtcpFeedback::parameter>},
    }},
};

// Elements of rtcpFeedback go through read_rtcp_feedback, and so through kRtcpFeedback above.
const RecordSpec<RtpCodecCapability, 6> kRtpCodecCapability{
    "struct RtpCodecCapability",
    "struct RtpCodecCapability with 6 elements",
    {{
        {"mimeType", "", W::Required, &store_field<read_text, &RtpCodecCapability::mime_type>},
        {"clockRate", "", W::Required, &store_field<read_u32, &RtpCodecCapability::clock_rate>},
        {"channels", "", W::Optional, &store_field<read_opt_u32, &RtpCodecCapability::channels>},
        {"preferredPayloadType", "", W::Optional,
         &store_field<read_opt_u8, &RtpCodecCapability::preferred_payload_type>},
        {"parameters", "", W::Optional,
         &store_field<read_opt_map, &RtpCodecCapability::parameters>},
        {"rtcpFeedback", "", W::Optional,
         &store_field<read_opt_list<RtcpFeedback, read_rtcp_feedback>,
                      &RtpCodecCapability::rtcp_feedback>},
    }},
};

const RecordSpec<RtpHeaderExtension, 5> kRtpHeaderExtension{
    "struct RtpHeaderExtension",
    "struct RtpHeaderExtension with 5 elements",
    {{
        {"kind", "", W::Optional, &store_field<read_opt_text, &RtpHeaderExtension::kind>},
        {"uri", "", W::Required, &store_field<read_text, &RtpHeaderExtension::uri>},
        {"preferredId", "", W::Optional,
         &store_field<read_opt_u16, &RtpHeaderExtension::preferred_id>},
        {"preferredEncrypt", "", W::Optional,
         &store_field<read_opt_bool, &RtpHeaderExtension::preferred_encrypt>},
        {"direction", "", W::Optional, &store_field<read_opt_text, &RtpHeaderExtension::direction>},
    }},
};

// Both lists are marked required: leaving a key out is not the same as sending an empty list.
const RecordSpec<RtpCapabilities, 2> kRtpCapabilities{
    "struct RtpCapabilities",
    "struct RtpCapabilities with 2 elements",
    {{
        {"codecs", "", W::Required,
         &store_field<read_list<RtpCodecCapability, read_rtp_codec_capability>,
                      &RtpCapabilities::codecs>},
        {"headerExtensions", "", W::Required,
         &store_field<read_list<RtpHeaderExtension, read_rtp_header_extension>,
                      &RtpCapabilities::header_extensions>},
    }},
};

// Row order matters: read_ice_array fills rows by position, so it expects urls, username,
// credential. The filled array in read_ice_object is sized for these three rows and has to grow
// with them.
const RecordSpec<IceServerConfig, 3> kIceServerConfig{
    "struct IceServerConfig",
    "struct IceServerConfig with 3 elements",
    {{
        {"urls", "", W::Required, &store_field<read_url_list, &IceServerConfig::urls>},
        {"username", "", W::Optional, &store_field<read_opt_text, &IceServerConfig::username>},
        {"credential", "", W::Optional, &store_field<read_opt_text, &IceServerConfig::credential>},
    }},
};

const RecordSpec<ParticipantPinState, 2> kParticipantPinState{
    "struct ParticipantPinState",
    "struct ParticipantPinState with 2 elements",
    {{
        {"cam", "", W::Optional, &store_field<read_opt_bool, &ParticipantPinState::cam>},
        {"share", "", W::Optional, &store_field<read_opt_bool, &ParticipantPinState::share>},
    }},
};

// Walks JSON text in the order it is written, keeping the line and column of the last
// byte consumed so that errors can say where they happened. Values are cut out of the
// text by scanning and then parsed whole by the shared JSON reader.
class TextCursor {
 public:
  // Only a view is kept, so the text must outlive the cursor.
  explicit TextCursor(std::string_view text) : text_(text) {}

  RecordError at_here(std::string message) const {
    return {fmt::format("{} at line {} column {}", message, line_, column_)};
  }
  // For errors that have no position yet. Those from value() and expect() already carry one and
  // are passed on unchanged, or the position would appear twice.
  RecordError at_here(RecordError e) const { return at_here(std::move(e.detail)); }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      advance();
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches no JSON punctuation, so callers can compare without checking for
  // the end first. A zero byte in the text looks the same; at_end() tells them apart.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  // Consumes one JSON value (after whitespace) and parses it.
  RecordResult<Json> value() {
    skip_ws();
    if (at_end()) return err(at_here("EOF while parsing a value"));
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '"') {
      if (auto e = skip_string()) return err(std::move(*e));
    } else if (c == '{' || c == '[') {
      // The opening bracket is consumed by the first pass, which raises depth to 1. For {"a":[1]}
      // depth goes 1, 2, 1, 0 and the loop stops just past the last brace. Both bracket kinds
      // share one counter, so a mismatch such as [1} is cut out whole and left to read_json to
      // judge.
      int depth = 0;
      while (!at_end()) {
        const char d = peek();
        // Strings are skipped as a unit so that brackets inside them do not change the depth.
        if (d == '"') {
          if (auto e = skip_string()) return err(std::move(*e));
          continue;
        }
        advance();
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return err(at_here("EOF while parsing a value"));
    } else {
      // A number or literal runs up to the next delimiter, which stays unread for the caller: from
      // "true}" only "true" is taken.
      while (!at_end()) {
        const char d = peek();
        if (d == ',' || d == ']' || d == '}' || d == ' ' || d == '\n' || d == '\r' || d == '\t') {
          break;
        }
        advance();
      }
    }
    auto parsed = read_json(text_.substr(start, pos_ - start));
    // The cursor is already past the value, so the position is that of the value's last byte, not
    // of the spot inside it that failed to parse.
    if (!parsed) return err(at_here(parsed.error().message()));
    return std::move(parsed).value();
  }

  // Consumes `expected` after whitespace, or fails naming what was wanted.
  std::optional<RecordError> expect(char expected, std::string_view what) {
    skip_ws();
    if (at_end()) return at_here(fmt::format("EOF while parsing, expected {}", what));
    if (peek() != expected) {
      // Stepping over the wrong byte makes the reported column point at it: for [{"urls" 1}] the
      // missing colon is reported at column 10, where the 1 stands.
      advance();
      return at_here(fmt::format("expected {}", what));
    }
    advance();
    return std::nullopt;
  }

 private:
  std::optional<RecordError> skip_string() {
    advance();  // opening quote
    while (!at_end()) {
      const char c = peek();
      advance();
      // The byte after a backslash is skipped unseen, so an escaped quote does not end the string.
      if (c == '\\') {
        if (at_end()) break;
        advance();
      } else if (c == '"') {
        return std::nullopt;
      }
    }
    return at_here("EOF while parsing a string");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Zero until a byte of the line is consumed; the first byte is column 1.
  std::size_t column_ = 0;
};

// Expects the cursor on '{' and, on success, leaves it just past the matching '}'. Members are
// stored as they are met, so the first bad one in written order decides the error.
RecordResult<IceServerConfig> read_ice_object(TextCursor& in) {
  const auto& fields = kIceServerConfig.fields;
  IceServerConfig record;
  std::array<bool, 3> filled{};
  in.advance();  // '{'
  in.skip_ws();
  if (in.peek() == '}') {
    in.advance();
  } else {
    while (true) {
      in.skip_ws();
      if (in.peek() != '"') return err(in.at_here("key must be a string"));
      auto key = in.value();
      if (!key) return err(std::move(key).error());
      // An index equal to fields.size() stands for an unknown key. The comparison uses the parsed
      // key, so an escaped spelling of a name matches too.
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key->get_ref<const std::string&>() == fields[i].key) index = i;
      }
      // Checked before the colon and value are read, so the error points at the second key: in
      // [{"username":"a","username":"b"}] that is column 27. Repeated unknown keys pass.
      if (index < fields.size() && filled[index]) {
        return err(in.at_here(duplicate_field(fields[index].key)));
      }
      if (auto e = in.expect(':', "`:`")) return err(std::move(*e));
      // The value of an unknown key is still parsed, to move past it and to reject bad JSON, and
      // is then dropped.
      auto member = in.value();
      if (!member) return err(std::move(member).error());
      if (index < fields.size()) {
        if (auto e = fields[index].read(record, std::move(*member))) {
          return err(in.at_here(std::move(*e)));
        }
        filled[index] = true;
      }
      in.skip_ws();
      // After a comma the loop demands another key, so {"urls":"a",} fails with "key must be a
      // string".
      if (in.peek() == ',') {
        in.advance();
        continue;
      }
      if (auto e = in.expect('}', "`,` or `}`")) return err(std::move(*e));
      break;
    }
  }
  // Runs for the empty object as well, so {} fails for want of urls.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!filled[i] && fields[i].when_missing == W::Required) {
      return err(in.at_here(missing_field(fields[i].key)));
    }
  }
  return record;
}

// Expects the cursor on '['. All three elements must be present, even those that may be left out
// of the object form.
RecordResult<IceServerConfig> read_ice_array(TextCursor& in) {
  const auto& fields = kIceServerConfig.fields;
  IceServerConfig record;
  in.advance();  // '['
  for (std::size_t i = 0; i < fields.size(); ++i) {
    in.skip_ws();
    // A closing bracket here means too few elements: with one element the loop arrives with i = 1
    // and reports a length of 1.
    if (in.peek() == ']') {
      in.advance();
      return err(in.at_here(invalid_length(i, kIceServerConfig.length_text)));
    }
    if (i > 0) {
      if (auto e = in.expect(',', "`,` or `]`")) return err(std::move(*e));
    }
    auto element = in.value();
    if (!element) return err(std::move(element).error());
    if (auto e = fields[i].read(record, std::move(*element))) return err(in.at_here(std::move(*e)));
  }
  in.skip_ws();
  if (in.peek() != ']') {
    if (!in.at_end()) in.advance();
    return err(in.at_here("trailing characters"));
  }
  in.advance();
  return record;
}

}  // namespace

RecordResult<PeerData> read_peer_data(Json&& value) {
  return read_record(kPeerData, std::move(value));
}
RecordResult<RtpCapabilities> read_rtp_capabilities(Json&& value) {
  return read_record(kRtpCapabilities, std::move(value));
}
RecordResult<RtpCodecCapability> read_rtp_codec_capability(Json&& value) {
  return read_record(kRtpCodecCapability, std::move(value));
}
RecordResult<RtpHeaderExtension> read_rtp_header_extension(Json&& value) {
  return read_record(kRtpHeaderExtension, std::move(value));
}
RecordResult<RtcpFeedback> read_rtcp_feedback(Json&& value) {
  return read_record(kRtcpFeedback, std::move(value));
}
// Reads a server from already parsed JSON, so its errors have no line or column, unlike those of
// read_ice_server_list.
RecordResult<IceServerConfig> read_ice_server_config(Json&& value) {
  return read_record(kIceServerConfig, std::move(value));
}

RecordResult<std::vector<IceServerConfig>> read_ice_server_list(std::string_view text) {
  TextCursor in(text);
  in.skip_ws();
  if (in.peek() != '[') {
    // The wrong value is parsed in full first, so malformed text is reported as a syntax error and
    // only well-formed text as a wrong type.
    auto value = in.value();
    if (!value) return err(std::move(value).error());
    return err(in.at_here(invalid_type(*value, "a sequence")));
  }
  in.advance();
  std::vector<IceServerConfig> servers;
  in.skip_ws();
  if (in.peek() == ']') {
    in.advance();
  } else {
    while (true) {
      in.skip_ws();
      // Placeholder, as a result needs some initial state; both branches that reach the check
      // below overwrite it.
      RecordResult<IceServerConfig> server = err(RecordError{});
      if (in.peek() == '{') {
        server = read_ice_object(in);
      } else if (in.peek() == '[') {
        server = read_ice_array(in);
      } else {
        auto value = in.value();
        if (!value) return err(std::move(value).error());
        return err(in.at_here(invalid_type(*value, kIceServerConfig.expecting)));
      }
      if (!server) return err(std::move(server).error());
      servers.push_back(std::move(server).value());
      in.skip_ws();
      if (in.peek() == ',') {
        in.advance();
        continue;
      }
      if (auto e = in.expect(']', "`,` or `]`")) return err(std::move(*e));
      break;
    }
  }
  // Whitespace may follow the list, but nothing else may.
  in.skip_ws();
  if (!in.at_end()) {
    in.advance();
    return err(in.at_here("trailing characters"));
  }
  return servers;
}

std::optional<ParticipantPinState> read_pin_state(std::optional<Json> value) {
  if (!value) return std::nullopt;
  auto state = read_record(kParticipantPinState, std::move(*value));
  if (!state) return std::nullopt;
  return std::move(state).value();
}

Json write_rtp_capabilities(const RtpCapabilities& capabilities) {
  auto opt_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json codecs = Json::array();
  for (const auto& c : capabilities.codecs) {
    // Stays null when feedback is absent, while a present but empty list becomes [], so the two
    // remain distinct in the output.
    Json feedback = nullptr;
    if (c.rtcp_feedback) {
      feedback = Json::array();
      for (const auto& f : *c.rtcp_feedback) {
        feedback.push_back(Json{{"type", f.type}, {"parameter", opt_text(f.parameter)}});
      }
    }
    Json parameters = nullptr;
    if (c.parameters) parameters = Json(*c.parameters);
    codecs.push_back(Json{
        {"mimeType", c.mime_type},
        {"clockRate", c.clock_rate},
        {"channels", c.channels ? Json(*c.channels) : Json(nullptr)},
        {"preferredPayloadType",
         c.preferred_payload_type ? Json(*c.preferred_payload_type) : Json(nullptr)},
        {"parameters", std::move(parameters)},
        {"rtcpFeedback", std::move(feedback)},
    });
  }
  Json extensions = Json::array();
  for (const auto& h : capabilities.header_extensions) {
    extensions.push_back(Json{
        {"kind", opt_text(h.kind)},
        {"uri", h.uri},
        {"preferredId", h.preferred_id ? Json(*h.preferred_id) : Json(nullptr)},
        {"preferredEncrypt", h.preferred_encrypt ? Json(*h.preferred_encrypt) : Json(nullptr)},
        {"direction", opt_text(h.direction)},
    });
  }
  return Json{{"codecs", std::move(codecs)}, {"headerExtensions", std::move(extensions)}};
}

}  // namespace teleop::room
