// The room configuration: its address, the request, the reading of its answer and the
// deciphering of the ICE server list it carries.
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "room/client/http_fetch.hpp"
#include "room/client/room_client.hpp"
#include "room/signaling/redact.hpp"

namespace teleop::room {
namespace {

SdkError decryption(std::string text) {
  return SdkError::make(SdkError::Kind::DecryptionError, std::move(text));
}

// Gives the 6-bit value of a symbol, 0 to 63, or -1 for a byte outside the alphabet. "=" also
// gives -1, which is how the decoder notices padding in a wrong place.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, "=" padding to a multiple of four required, no white space, unused
// bits of the last symbol zero.
Result<std::string, std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return err(std::string("Invalid input length"));
  // Counts "=" in the last two places without asking that they end the text: "ab=c" counts one,
  // leaves three symbols to read and fails on the "=" at offset 2.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  const std::size_t symbols = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = base64_value(c);
    if (v < 0) {
      if (c == '=') return err(std::string("Invalid padding"));
      return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // What is left over must be zero bits (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Two symbols in the last group leave 4 bits and three leave 2. "QR==" ends with acc at 1041,
    // whose low 4 bits are 1, so it is refused, while "QQ==" with 1040 passes.
    return err(fmt::format("Invalid last symbol {}, offset {}.",
                           static_cast<unsigned>(static_cast<unsigned char>(text[symbols - 1])),
                           symbols - 1));
  }
  // One or two "=" only where a group ends short.
  if (padding > 0 && symbols % 4 == 1) return err(std::string("Invalid padding"));
  return out;
}

constexpr std::string_view kUnpadError = "Unpad Error";

// AES-256-CBC without the library's own unpadding, then a PKCS#7 check of our own so that
// every malformed plaintext gives the one unpadding error.
Result<std::string, std::string> aes_256_cbc_decrypt(const std::string& cipher_text,
                                                     const IceServerCipher& cipher) {
  if (cipher_text.empty() || cipher_text.size() % 16 != 0) return err(std::string(kUnpadError));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return err(std::string("cipher context unavailable"));
  // OpenSSL reads 32 key bytes and 16 vector bytes through these bare pointers and is told no
  // length, so the cipher must hold at least that much, as ice_server_cipher ensures.
  const auto* key = reinterpret_cast<const unsigned char*>(cipher.key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(cipher.iv.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return err(std::string("cipher set-up failed"));
  }
  // One block more than the input, the most EVP_DecryptUpdate may write in general; the resize
  // below cuts it to what was written.
  std::string plain(cipher_text.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(cipher_text.data()),
                        static_cast<int>(cipher_text.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &tail) != 1) {
    return err(std::string(kUnpadError));
  }
  plain.resize(static_cast<std::size_t>(written + tail));
  if (plain.empty()) return err(std::string(kUnpadError));
  // The last byte gives the pad length n, and the last n bytes must all equal it. A 20-byte text
  // arrives as 32 bytes ending in twelve bytes of value 12 and is cut back to 20. A text that
  // fills its blocks carries a whole extra block of 16s, so a pad of 0 is not valid.
  const auto n = static_cast<unsigned char>(plain.back());
  if (n < 1 || n > 16 || n > plain.size()) return err(std::string(kUnpadError));
  for (std::size_t i = plain.size() - n; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != n) return err(std::string(kUnpadError));
  }
  plain.resize(plain.size() - n);
  return plain;
}

std::optional<std::string> env_text(EnvVar var) {
  auto text = read_env(var);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Key and vector are settled separately, each from the config first and from the environment only
// when the config's is empty. A config key of the wrong length is therefore not replaced: the
// result is nullopt, and the error appears once decrypt_ice_servers meets a list that needs the
// cipher.
std::optional<IceServerCipher> ice_server_cipher(const RoomClientConfig& config) {
  std::string key = config.ice_servers_key;
  std::string iv = config.ice_servers_iv;
  if (key.empty()) key = env_text(EnvVar::IceServersKey).value_or("");
  if (iv.empty()) iv = env_text(EnvVar::IceServersIv).value_or("");
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  return IceServerCipher{std::move(key), std::move(iv)};
}

std::string server_init_config_url(std::string_view base) {
  auto normalized = normalize_base_url(base);
  if (!normalized) normalized = normalize_base_url(kDefaultApiHost);
  return normalized.value_or("") + std::string(kServerInitConfigPath);
}

// Undoes the layers in order, base64, AES, UTF-8 and JSON, and names the failing one in the error.
// The length of the bytes is tested before the key, so a damaged list is reported as such even
// where no key is configured. An empty text fails too, since it decodes to no bytes.
Result<std::vector<IceServerConfig>, SdkError> decrypt_ice_servers(
    std::string_view text, const std::optional<IceServerCipher>& cipher) {
  auto bytes = base64_decode_strict(text);
  if (!bytes) return err(decryption("Base64 decode failed: " + bytes.error()));
  if (bytes->empty() || bytes->size() % 16 != 0) {
    return err(decryption("AES decrypt failed: " + std::string(kUnpadError)));
  }
  if (!cipher) {
    return err(decryption(
        fmt::format("AES decrypt failed: no key configured for the ICE server list (set {} to the "
                    "32-character key and {} to the 16-character initialisation vector)",
                    kIceServersKeyVariable, kIceServersIvVariable)));
  }
  auto plain = aes_256_cbc_decrypt(*bytes, *cipher);
  if (!plain) return err(decryption("AES decrypt failed: " + plain.error()));
  // A wrong key can by chance leave a valid pad, a last byte of 1 being enough, so the plaintext
  // is tested before the JSON reader gets it.
  if (!is_valid_utf8(*plain)) {
    return err(decryption("UTF-8 decode failed: invalid utf-8 sequence in the plaintext"));
  }
  auto list = read_ice_server_list(*plain);
  if (!list) return err(decryption("JSON parse failed: " + list.error().message()));
  return std::move(list).value();
}

Result<ServerConfig, SdkError> parse_server_config(std::string_view body,
                                                   const std::optional<IceServerCipher>& cipher) {
  auto parsed = read_json(body);
  if (!parsed) {
    return err(SdkError::make(SdkError::Kind::MeetingInitializationError,
                              "error decoding response body: " + parsed.error().message()));
  }
  ServerConfig config;
  const Json* data = json_member(*parsed, "data");
  // Stands in for a missing "data" so that d can be a reference either way; being static, it
  // outlives that reference.
  static const Json kNull;
  const Json& d = data != nullptr ? *data : kNull;

  const Json* base = json_member(d, "baseUrl");
  config.base_url = base != nullptr && base->is_string() ? base->get<std::string>()
                                                         : std::string(kDefaultApiHost);
  // A list that is absent or not a string leaves ice_servers empty and the config still counts. A
  // string that cannot be deciphered fails the whole config, its DecryptionError passed on
  // unchanged.
  if (const Json* ice = json_member(d, "iceServers"); ice != nullptr && ice->is_string()) {
    auto servers = decrypt_ice_servers(ice->get_ref<const std::string&>(), cipher);
    if (!servers) return err(std::move(servers).error());
    config.ice_servers = std::move(servers).value();
  }
  if (const Json* obs = json_member(d, "observability"); obs != nullptr) {
    config.observability.jwt = json_string(*obs, "jwt");
    config.observability.traces = object_to_map(json_member(*obs, "traces"));
    config.observability.logs = object_to_map(json_member(*obs, "logs"));
    config.observability.meta_data = object_to_map(json_member(*obs, "metaData"));
  }
  config.signaling_url = json_string(d, "signalingUrl");
  return config;
}

// Transport failures and statuses outside 200 to 299 become MeetingInitializationError. Errors
// from parse_server_config keep their own kind, so a caller can tell a deciphering failure from a
// failed request.
Task<Result<ServerConfig, SdkError>> fetch_server_config(const RoomClient& client,
                                                         const JoinCredentials& credentials) {
  const auto failed = [](std::string text) {
    return err(SdkError::make(SdkError::Kind::MeetingInitializationError, std::move(text)));
  };
  HttpRequest request;
  request.method = "POST";
  request.url = server_init_config_url(client.settings().config.signaling_base_url);
  request.headers = {{"Authorization", credentials.token}, {"Content-Type", "application/json"}};
  request.body = write_json(Json{{"roomId", credentials.room_id}});
  request.ca_file = client.settings().config.extra_ca_file;
  TLOG_DEBUG(kRoomClientTarget, "Fetching server config for room={} url={}",
             redact(credentials.room_id, credentials.token), request.url);

  auto response = co_await http_fetch(std::move(request));
  if (!response) co_return failed(std::move(response).error().detail);
  if (response->status < 200 || response->status > 299) {
    const auto phrase = http_reason_phrase(response->status);
    co_return failed(
        fmt::format("Server config request failed with status {} {}", response->status,
                    phrase.empty() ? std::string_view("<unknown status code>") : phrase));
  }
  auto config = parse_server_config(response->body, client.settings().ice_cipher);
  if (config)
    TLOG_DEBUG(kRoomClientTarget, "Server config received for room={}", credentials.room_id);
  co_return config;
}

}  // namespace teleop::room
