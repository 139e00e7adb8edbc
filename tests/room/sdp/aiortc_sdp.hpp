// The SDP we write, read back by another WebRTC implementation: aiortc's SDP parser
// (aiortc_sdp.py beside this file, run with the system's Python), and the checks that
// what it read is what the forwarding unit's transport said.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace teleop::room::test {

// What aiortc read from each text, in order: {"origin", "groups", "media": [...]} (see
// aiortc_sdp.py for the members of a media entry). A text aiortc refuses, or a parser
// that could not be run, fails the calling test and gives an empty list.
inline std::vector<Json> parse_with_aiortc(const std::vector<std::string>& sdps) {
  teleop::testing::TempDir dir("sdp-aiortc");
  std::vector<std::string> argv{
      "/usr/bin/python3",
      (std::filesystem::path(__FILE__).parent_path() / "aiortc_sdp.py").string()};
  for (std::size_t i = 0; i < sdps.size(); ++i) {
    const auto path = dir / ("description-" + std::to_string(i) + ".sdp");
    std::ofstream(path, std::ios::binary) << sdps[i];
    argv.push_back(path.string());
  }
  teleop::test::ChildProcess parser(argv, (dir / "parser.log").string());
  if (!parser.started()) {
    ADD_FAILURE() << "could not start /usr/bin/python3";
    return {};
  }
  // A deadline that only keeps a broken interpreter from hanging the suite.
  const auto line = parser.wait_for_line("RESULT ", std::chrono::seconds(60));
  if (!line) {
    ADD_FAILURE() << "aiortc's parser gave no result:\n" << parser.output();
    return {};
  }
  auto result = read_json(*line);
  if (!result || !result->is_object()) {
    ADD_FAILURE() << "unreadable result: " << *line;
    return {};
  }
  if (result->value("ok", false) != true) {
    ADD_FAILURE() << "aiortc refused an SDP text: " << *line;
    return {};
  }
  std::vector<Json> out;
  for (const auto& d : result->at("descriptions")) out.push_back(d);
  if (out.size() != sdps.size()) {
    ADD_FAILURE() << "expected " << sdps.size() << " descriptions: " << *line;
    return {};
  }
  return out;
}

// Checks that a media entry carries the transport's ICE and DTLS values: user fragment,
// password, ICE lite, every candidate, the end of candidates, the fingerprint and the
// setup role `setup`.
inline void expect_transport_values(const Json& media, const Json& transport,
                                    std::string_view setup) {
  SCOPED_TRACE("mid " + media.value("mid", std::string("?")));
  const Json& ice = transport.at("iceParameters");
  EXPECT_EQ(media.at("ufrag"), ice.at("usernameFragment"));
  EXPECT_EQ(media.at("pwd"), ice.at("password"));
  EXPECT_EQ(media.at("iceLite"), ice.value("iceLite", false));
  const Json& candidates = transport.at("iceCandidates");
  ASSERT_EQ(media.at("candidates").size(), candidates.size()) << media.dump();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Json& seen = media.at("candidates")[i];
    const Json& given = candidates[i];
    EXPECT_EQ(seen.at("foundation"), given.at("foundation"));
    EXPECT_EQ(seen.at("component"), 1);
    EXPECT_EQ(seen.at("protocol"), given.at("protocol"));
    EXPECT_EQ(seen.at("priority"), given.at("priority"));
    EXPECT_EQ(seen.at("ip"), given.at("ip"));
    EXPECT_EQ(seen.at("port"), given.at("port"));
    EXPECT_EQ(seen.at("type"), given.at("type"));
  }
  EXPECT_EQ(media.at("candidatesComplete"), true);
  // The one fingerprint written: the first sha-256 entry, else the last.
  const Json& fingerprints = transport.at("dtlsParameters").at("fingerprints");
  Json fingerprint = fingerprints.back();
  for (const auto& f : fingerprints) {
    if (f.at("algorithm") == "sha-256") {
      fingerprint = f;
      break;
    }
  }
  EXPECT_EQ(media.at("fingerprints"),
            Json::array({Json::array({fingerprint.at("algorithm"), fingerprint.at("value")})}));
  EXPECT_EQ(media.at("setup"), setup);
}

// The payload type, mime type and clock rate of every codec aiortc read from a section,
// as "96 video/VP8/90000".
inline std::vector<std::string> codec_summary(const Json& media) {
  std::vector<std::string> out;
  for (const auto& c : media.at("codecs")) {
    out.push_back(std::to_string(c.at("payloadType").get<int>()) + " " +
                  c.at("mimeType").get<std::string>() + "/" +
                  std::to_string(c.at("clockRate").get<int>()));
  }
  return out;
}

}  // namespace teleop::room::test
