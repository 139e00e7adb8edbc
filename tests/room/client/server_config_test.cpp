/*
 * Checks how the client gets from its settings to a signalling URL: the configuration address, the
 * choice of cipher, the enciphered ICE server list, the parsed answer and the final query. The
 * helpers build the enciphered list in three stages, padding, AES and Base64, and the failure
 * cases damage one stage so that decrypt_ice_servers stops at the matching step. Results arrive as
 * a value or an SdkError, whose kind and detail are compared. The ICE key and IV may also come
 * from environment variables, which are process-wide state, so the tests that touch them clear
 * them again.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "room/client/room_client.hpp"

namespace teleop::room::server_config_test {
namespace {

// The characters themselves are the key bytes, with no hex decoding: 32 of them for AES-256 and 16
// for the CBC initialisation vector. Other lengths would not fit the cipher chosen in aes_raw.
const IceServerCipher kCipher{"0123456789abcdef0123456789abcdef", "fedcba9876543210"};

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte. For 16 bytes that is 4 * 6 + 1 = 25.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 25 becomes 24 in the case of one
  // cipher block.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// AES-256-CBC of `plain` as it stands (no padding added): the caller pads.
std::string aes_raw(const std::string& plain, const IceServerCipher& cipher = kCipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(cipher.key.data()),
                     reinterpret_cast<const unsigned char*>(cipher.iv.data()));
  // With padding off OpenSSL accepts whole blocks only, so `plain` must be a multiple of 16 bytes
  // long. This lets the failure cases encrypt a last block whose padding is deliberately wrong.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One block more than the input is the upper bound for what an update call may write.
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The final call writes behind the first n bytes. For whole blocks without padding it adds
  // nothing, so tail stays 0 and the output is as long as the input.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string pkcs7(std::string plain) {
  // Gives 1 to 16, never 0: "[]" has 2 bytes and gets 14 bytes of value 14, while a text of
  // exactly 16 bytes gets a full extra block. The last byte can therefore always be read as the
  // padding length.
  const std::size_t n = 16 - plain.size() % 16;
  plain.append(n, static_cast<char>(n));
  return plain;
}

// Produces the form in which the server sends the list, under kCipher. Decryption undoes these
// calls from the outside in.
std::string encipher(const std::string& plain) { return base64(aes_raw(pkcs7(plain))); }

TEST(ServerInitConfigUrl, NormalisesTheBaseOrFallsBackToTheDefaultHost) {
  const std::string path = "/infra/v1/meetings/server-init-config";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  http://rooms.example.test///  ", "http://rooms.example.test"},
      {"HTTP://rooms.example.test", "http://rooms.example.test"},
      {"HTTPS://rooms.example.test/", "https://rooms.example.test"},
      {"wss://rooms.example.test", "https://rooms.example.test"},
      {"rooms.example.test:8443", "https://rooms.example.test:8443"},
      {"", "https://api.zentrova.io"},
      {"///", "https://api.zentrova.io"},
      {"https://", "https://api.zentrova.io"},
  };
  for (const auto& [base, want] : cases) {
    EXPECT_EQ(server_init_config_url(base), want + path) << "base: " << base;
  }
}

TEST(DecryptIceServers, ReadsTheListInArrayOrder) {
  // A single text in `urls` becomes a list of one, and fields that are not there stay unset
  // instead of becoming empty texts.
  auto one = decrypt_ice_servers(encipher(R"([{"urls":"stun:a.example:3478"}])"), kCipher);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].urls, std::vector<std::string>{"stun:a.example:3478"});
  EXPECT_FALSE((*one)[0].username);
  EXPECT_FALSE((*one)[0].credential);

  // Two record forms are mixed here: an object with named fields, and an array read by position as
  // urls, username, credential. A null counts as absent, the unknown field "extra" is ignored, and
  // white space around the JSON does no harm because it lies inside the ciphertext.
  auto two = decrypt_ice_servers(
      encipher(R"( [{"urls":["turn:t.example?transport=udp","turn:t.example?transport=tcp"],)"
               R"("username":null,"credential":"c","extra":1}, ["stun:s.example", "u", null]] )"),
      kCipher);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].urls.size(), 2u);
  EXPECT_FALSE((*two)[0].username);
  EXPECT_EQ((*two)[0].credential, "c");
  EXPECT_EQ((*two)[1].urls, std::vector<std::string>{"stun:s.example"});
  EXPECT_EQ((*two)[1].username, "u");

  // An empty list is a success with no servers, so callers can tell it from a failed decryption.
  auto none = decrypt_ice_servers(encipher("[]"), kCipher);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DecryptIceServers, EachStepFailsWithItsOwnMessage) {
  // A full block placed in front of the bad one. With 32 bytes of plaintext a padding length of 17
  // would fit the text, so that case can only be refused by the limit of 16.
  const std::string block(16, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::string prefix;
  };
  // The rows follow the order of the steps: Base64, AES, UTF-8, JSON. A row is valid up to the
  // step named in its prefix; empty text, for example, decodes to zero bytes and fails only at
  // AES. In "AB==" the two letters carry 000000 000001: eight bits make the byte and the remaining
  // 0001 should be zero. In the row with differing padding the last byte announces three bytes of
  // value 3, but they are 2, 3, 3.
  const std::vector<Case> cases = {
      {"empty text: no blocks", "", "AES decrypt failed: "},
      {"no padding characters", base64(aes_raw(pkcs7("[]"))).substr(0, 22),
       "Base64 decode failed: "},
      {"white space inside", " " + encipher("[]"), "Base64 decode failed: "},
      {"a byte outside the alphabet", "AAAA*AAA", "Base64 decode failed: "},
      {"unused bits not zero", "AB==", "Base64 decode failed: "},
      {"20 bytes of ciphertext", base64(std::string(20, 'q')), "AES decrypt failed: "},
      {"last plaintext byte 0", base64(aes_raw(std::string(15, 'a') + '\0')),
       "AES decrypt failed: "},
      {"last plaintext byte 17", base64(aes_raw(block + std::string(15, 'a') + '\x11')),
       "AES decrypt failed: "},
      {"padding bytes that differ", base64(aes_raw(std::string(13, 'a') + "\x02\x03\x03")),
       "AES decrypt failed: "},
      {"plaintext not UTF-8", encipher("[\"\xff\xfe\"]"), "UTF-8 decode failed: "},
      {"an object, not an array", encipher("{}"), "JSON parse failed: "},
      {"trailing text", encipher("[] x"), "JSON parse failed: "},
  };
  for (const auto& c : cases) {
    auto result = decrypt_ice_servers(c.text, kCipher);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, SdkError::Kind::DecryptionError) << c.what;
    // Searching backwards from position 0 can only match at the start, so this is a "begins with"
    // test. A prefix found further inside the text would not pass.
    EXPECT_EQ(result.error().detail.rfind(c.prefix, 0), 0u)
        << c.what << ": " << result.error().detail;
    // message() puts the text for the kind in front of the detail, which is why the step's prefix
    // is looked for in detail and not here.
    EXPECT_EQ(result.error().message().rfind("Decryption error: ", 0), 0u);
  }
}

TEST(DecryptIceServers, RecordErrorsNameTheirCause) {
  // Padding, cipher and JSON are all in order in this test; only the record's content is wrong, so
  // the detail has to name the field.
  auto missing = decrypt_ice_servers(encipher(R"([{"username":"u"}])"), kCipher);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().detail.find("missing field `urls`"), std::string::npos)
      << missing.error().detail;
  auto number = decrypt_ice_servers(encipher(R"([{"urls":5}])"), kCipher);
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().detail.find("expected string or array for urls"), std::string::npos)
      << number.error().detail;
}

TEST(DecryptIceServers, WithoutAKeyAnEncipheredListFailsClearly) {
  // The text itself is well formed, so the missing cipher is the only reason to fail. The detail
  // must also name the environment variable that would supply the key.
  auto result = decrypt_ice_servers(encipher("[]"), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SdkError::Kind::DecryptionError);
  EXPECT_NE(result.error().detail.find("no key configured"), std::string::npos);
  EXPECT_NE(result.error().detail.find("ZENTROVA_ICE_SERVERS_KEY"), std::string::npos);

  // Another key: the plaintext is noise, and the step that notices says so.
  auto wrong =
      decrypt_ice_servers(encipher(R"([{"urls":"stun:a"}])"),
                          IceServerCipher{"ffffffffffffffffffffffffffffffff", "0000000000000000"});
  ASSERT_FALSE(wrong);
  // Only the kind is compared, because which step rejects the noise depends on the bytes that the
  // other key happens to produce.
  EXPECT_EQ(wrong.error().kind, SdkError::Kind::DecryptionError);
}

TEST(IceServerCipher, ComesFromTheConfigurationOrTheEnvironment) {
  // Both variables are cleared first, since a key left in the environment of the test run would
  // make the empty configuration yield a cipher.
  RoomClientConfig config;
  ::unsetenv("ZENTROVA_ICE_SERVERS_KEY");
  ::unsetenv("ZENTROVA_ICE_SERVERS_IV");
  EXPECT_FALSE(ice_server_cipher(config));

  config.ice_servers_key = kCipher.key;
  config.ice_servers_iv = kCipher.iv;
  auto given = ice_server_cipher(config);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->key, kCipher.key);

  config.ice_servers_iv = "short";  // a wrong length is no cipher at all
  EXPECT_FALSE(ice_server_cipher(config));

  // Key and IV are left unset in this configuration, so what comes back can only stem from the
  // variables set next.
  RoomClientConfig from_env;
  ::setenv("ZENTROVA_ICE_SERVERS_KEY", kCipher.key.c_str(), 1);
  ::setenv("ZENTROVA_ICE_SERVERS_IV", kCipher.iv.c_str(), 1);
  auto env = ice_server_cipher(from_env);
  ::unsetenv("ZENTROVA_ICE_SERVERS_KEY");
  ::unsetenv("ZENTROVA_ICE_SERVERS_IV");
  // The variables are already cleared at this point. ASSERT_TRUE returns from the test on failure,
  // and clearing them afterwards would leave them set for later tests in the same process.
  ASSERT_TRUE(env);
  EXPECT_EQ(env->iv, kCipher.iv);
}

TEST(ObjectToMap, CopiesObjectsOnly) {
  const Json array = Json::array({1, 2});
  const Json text = "x";
  // A Json built without a value is JSON null, which is a different case from the null pointer
  // below; both give an empty map.
  const Json null;
  EXPECT_TRUE(object_to_map(&array).empty());
  EXPECT_TRUE(object_to_map(&text).empty());
  EXPECT_TRUE(object_to_map(&null).empty());
  EXPECT_TRUE(object_to_map(nullptr).empty());
  const Json object = {{"n", 3}, {"nested", {{"a", true}}}};
  auto map = object_to_map(&object);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["n"], 3);
  EXPECT_EQ(map["nested"], Json({{"a", true}}));
}

TEST(ParseServerConfig, ReadsTolerantlyWithDefaults) {
  // With no "data" object at all every field takes its default, and the missing list is not
  // treated as a broken one.
  auto empty = parse_server_config("{}", kCipher);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->base_url, "api.zentrova.io");
  EXPECT_TRUE(empty->ice_servers.empty());
  EXPECT_FALSE(empty->observability.jwt);
  EXPECT_TRUE(empty->observability.traces.empty());
  EXPECT_FALSE(empty->signaling_url);

  // The settings sit below "data". The "logs" entry has the wrong type on purpose: it must read as
  // an empty map without spoiling its neighbours.
  auto full = parse_server_config(Json{{"data",
                                        {{"baseUrl", ""},
                                         {"iceServers", encipher(R"([{"urls":"stun:x"}])")},
                                         {"observability",
                                          {{"jwt", "j"},
                                           {"traces", {{"endPoint", "https://t.example"}}},
                                           {"logs", "not an object"},
                                           {"metaData", {{"k", 1}}}}},
                                         {"signalingUrl", "wss://sig.example"}}}}
                                      .dump(),
                                  kCipher);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->base_url, "");  // an empty text stays empty
  ASSERT_EQ(full->ice_servers.size(), 1u);
  EXPECT_EQ(full->observability.jwt, "j");
  EXPECT_EQ(full->observability.traces.size(), 1u);
  EXPECT_TRUE(full->observability.logs.empty());
  EXPECT_EQ(full->observability.meta_data.size(), 1u);
  EXPECT_EQ(full->signaling_url, "wss://sig.example");

  // A list sent as an array is not deciphered: no servers, no error.
  auto array = parse_server_config(
      R"({"data":{"iceServers":[{"urls":"stun:x"}],"baseUrl":7,"signalingUrl":5}})", kCipher);
  // Wrong types count as absent: the number 7 gives the default base URL, unlike the empty text
  // above, and 5 gives no signalling URL.
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->ice_servers.empty());
  EXPECT_EQ(array->base_url, "api.zentrova.io");
  EXPECT_FALSE(array->signaling_url);

  // A text is always deciphered, so a damaged one fails the whole configuration, whereas a list of
  // the wrong type is passed over.
  auto broken = parse_server_config(R"({"data":{"iceServers":"%%%%"}})", kCipher);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, SdkError::Kind::DecryptionError);

  auto not_json = parse_server_config("<html>", kCipher);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, SdkError::Kind::MeetingInitializationError);
}

TEST(SignalingUrl, BuildsTheQueryWithTheValuesAsTheyAre) {
  ServerConfig config;
  config.base_url = "rooms.example.test";
  JoinCredentials credentials{"room-1", "tok.en_1", MeetingMode::SEND_AND_RECV};
  // The base URL holds a bare host, so the scheme and the "/" before the query are added here. An
  // empty peer type is sent as "normal".
  auto url = signaling_url(config, credentials, "peer-a", "");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "wss://rooms.example.test/?roomId=room-1&peerId=peer-a&secret=tok.en_1"
            "&mode=SEND_AND_RECV&peerType=normal");
  // When the server names a signalling URL it takes precedence over base_url, which is still set
  // at this point.
  config.signaling_url = "wss://sig.example.test:4443";
  // Base64 tokens keep their "/", "+" and "=" unescaped: the server reads them so.
  credentials.token = "ab/c+d==";
  url = signaling_url(config, credentials, "peer-a", "agent");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "wss://sig.example.test:4443/?roomId=room-1&peerId=peer-a&secret=ab/c+d=="
            "&mode=SEND_AND_RECV&peerType=agent");
}

// Values go in unescaped, so one that could end its parameter, start a fragment, be
// decoded into something else or not stand in a URL at all is a configuration error, and
// the token's own bytes never appear in it.
TEST(SignalingUrl, ValuesThatCannotStandInTheQueryAreRefused) {
  struct Case {
    const char* what;
    std::string room_id;
    std::string peer_id;
    std::string token;
    std::string peer_type;
    const char* refused;  // the value named in the error, or null when accepted
  };
  // Marks that may stand unescaped in a query value. "&" is left out because it separates
  // parameters, and "%" because it starts an escape.
  const std::string all_marks = "-._~!$'()*+,;=:@/?";
  // The NUL row passes an explicit length of 4, for "t", "o", NUL and "k"; built from the literal
  // alone the string would end at "to" and be accepted.
  const std::vector<Case> cases = {
      {"plain", "room-1", "peer-a", "tok.en_1", "", nullptr},
      {"base64 token", "room-1", "peer-a", "eyJ0eXAi/OiJKV1Qi+fQ==", "", nullptr},
      {"every mark", "r" + all_marks, "p" + all_marks, "t" + all_marks, "agent", nullptr},
      {"empty values", "", "", "", "", nullptr},
      {"ampersand in the room id", "r&secret=stolen", "peer-a", "tok", "", "room id"},
      {"fragment in the peer id", "room-1", "p#1", "tok", "", "peer id"},
      {"space in the token", "room-1", "peer-a", "tok en", "", "token"},
      {"ampersand in the token", "room-1", "peer-a", "tok&mode=VIEWER", "", "token"},
      {"percent in the token", "room-1", "peer-a", "tok%2F", "", "token"},
      {"line break in the token", "room-1", "peer-a", "tok\r\nX: y", "", "token"},
      {"NUL in the token", "room-1", "peer-a", std::string("to\0k", 4), "", "token"},
      {"tab in the peer type", "room-1", "peer-a", "tok", "a\tb", "peer type"},
      {"non-ASCII in the peer id", "room-1", "p\xc3\xa9", "tok", "", "peer id"},
      {"delete in the room id", "r\x7f", "peer-a", "tok", "", "room id"},
      {"quote in the room id", "r\"1", "peer-a", "tok", "", "room id"},
      {"brackets in the peer id", "room-1", "[p]", "tok", "", "peer id"},
      {"backslash in the token", "room-1", "peer-a", "a\\b", "", "token"},
      {"angle bracket in the token", "room-1", "peer-a", "a<b", "", "token"},
      {"pipe in the token", "room-1", "peer-a", "a|b", "", "token"},
  };
  ServerConfig config;
  config.base_url = "rooms.example.test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JoinCredentials credentials{c.room_id, c.token, MeetingMode::CONFERENCE};
    // Both ways in are run for each row: the check that needs no server configuration, and the URL
    // builder. They have to agree, down to the same error.
    const auto checked = check_signaling_values(credentials, c.peer_id, c.peer_type);
    const auto url = signaling_url(config, credentials, c.peer_id, c.peer_type);
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
      ASSERT_TRUE(url);
      // Looking for the token together with its neighbours shows that it went in whole and
      // unchanged, even when it is empty.
      EXPECT_NE(url->find("&secret=" + c.token + "&mode="), std::string::npos) << *url;
      continue;
    }
    ASSERT_FALSE(checked);
    ASSERT_FALSE(url);
    EXPECT_EQ(checked.error(), url.error());
    EXPECT_EQ(checked.error().kind, SdkError::Kind::InvalidMeetingConfigError);
    const auto text = checked.error().message();
    EXPECT_EQ(
        text.rfind("Invalid meeting configuration: the " + std::string(c.refused) + " holds", 0),
        0u)
        << text;
    // These rows also make sure that the message gives away neither the token's text nor one of
    // its bytes in hex.
    if (std::string(c.refused) == "token") {
      EXPECT_EQ(text.find(c.token), std::string::npos) << text;
      EXPECT_EQ(text.find("0x"), std::string::npos) << "no byte of the token is shown: " << text;
    }
  }
}

// A refused value ends the join before the configuration request: nothing goes out, so
// the error is the configuration's, not a failed exchange with an address nobody serves.
TEST(SignalingUrl, TheJoinRefusesBeforeAnythingIsSent) {
  RoomClientConfig config;
  config.peer_id = "peer-a";
  config.signaling_base_url = "https://127.0.0.1:9";
  // The space in the token is the only value that is refused; the room id and the peer id would
  // pass.
  config.credentials = JoinCredentials{"room-1", "tok en", MeetingMode::SIGNALLING_ONLY};
  apply_meeting_mode(config, MeetingMode::SIGNALLING_ONLY);
  auto client = RoomClient::create(config, make_room_events());
  RoomRuntime rt;
  const auto joined = rt.run_sync(client->run_join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, SdkError::Kind::InvalidMeetingConfigError)
      << joined.error().message();
}

}  // namespace
}  // namespace teleop::room::server_config_test
