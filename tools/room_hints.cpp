/*
 * Turns two kinds of text into one line of advice: an error message, searched for known phrases,
 * and a room URL, checked before use. Both functions return an empty string when they have nothing
 * to say. The error search walks an ordered table over a lower-cased copy of the message. The URL
 * check takes the host out of the text and allows plain http only when that host is a loopback
 * name or address, judged by its spelling without any name lookup.
 */
#include "room_hints.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace teleop::tools {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking each character as unsigned char matters: std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Hint {
  std::array<std::string_view, 6> signs;  // any of them (lower case) in the error points here
  std::string_view line;
};

// First match wins: a certificate whose name does not match is also a certificate failure,
// and only a trusted authority fixes the other ones; a certificate failure can carry a
// status-like number, a decipher failure never does.
constexpr std::array<Hint, 8> kHints = {{
    {{"no alternative certificate subject name matches", "does not match target host name",
      "hostname mismatch", "host name mismatch", "", ""},
     "the room service's certificate is for another host name than the one in --room-url: give "
     "--room-url the name the certificate was issued for (TELEOP_ROOM_CA_FILE cannot fix a "
     "name that does not match)"},
    {{"certificate", "ssl peer", "issuer", "", "", ""},
     "the room service's certificate is not trusted: set TELEOP_ROOM_CA_FILE to a PEM file of "
     "the certificate authority that signed it"},
    {{"could not resolve host", "couldn't resolve host", "host not found",
      "name or service not known", "temporary failure in name resolution", ""},
     "the host name in --room-url is not known here: check its spelling (and this machine's "
     "name service)"},
    {{"connection refused", "couldn't connect to server", "failed to connect to", "", "", ""},
     "nothing accepts connections at the host and port of --room-url: check --room-url and "
     "that the room service is running there"},
    {{"empty reply from server", "server returned nothing", "", "", "", ""},
     "the room service sent no reply: --room-url must start with https:// when the service "
     "speaks https (http:// to an https port gets no answer)"},
    {{"aes decrypt failed", "unpad error", "", "", "", ""},
     "the room's ICE server list did not decipher: ZENTROVA_ICE_SERVERS_KEY and "
     "ZENTROVA_ICE_SERVERS_IV must be the key (32 characters) and IV (16 characters) of this "
     "room service"},
    {{"status 401", "401 unauthorized", "status 403", "403 forbidden", "", ""},
     "the room refused the token: check ZENTROVA_TOKEN (it has to be this room's, and not "
     "expired)"},
    {{"status 404", "404 not found", "", "", "", ""},
     "the room service does not know this room: check --room (and --room-url, when the room "
     "is on another service)"},
}};

// The host of an absolute URL (brackets of an IPv6 literal kept), or empty.
std::string_view url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own, so it ends at its bracket and not at a colon:
  // "[::1]:8080" gives "[::1]". Without a closing bracket there is no host.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view() : rest.substr(0, close + 1);
  }
  // Drops a port, if there is one: "localhost:8080" gives "localhost"; with no colon the whole
  // rest is kept.
  return rest.substr(0, rest.find(':'));
}

bool loopback_host(std::string_view host) {
  if (lower(host) == "localhost" || host == "[::1]") return true;
  // 127.a.b.c, each part a number of 0..255.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must use up the whole part: "1x" stops early, "256" is out of range and an empty
    // part has no digits. A name such as "127.0.0.1.example" therefore fails at its fifth part.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
    // After a trailing dot nothing is left and the loop would end with four good parts, so
    // "127.0.0.1." has to be refused here.
    if (dot != std::string_view::npos && host.empty()) return false;
  }
  return parts == 4;
}

}  // namespace

std::string room_error_hint(std::string_view error) {
  const std::string text = lower(error);
  // Unused sign slots are empty and must be skipped, since an empty string is found in every text
  // and would make the first entry with one match.
  for (const auto& hint : kHints)
    for (const auto sign : hint.signs)
      if (!sign.empty() && text.find(sign) != std::string::npos) return std::string(hint.line);
  return {};
}

std::string room_url_problem(std::string_view url) {
  if (url.empty()) return "it is empty (leave --room-url out for the default)";
  const std::string scheme = lower(url.substr(0, url.find("://")));
  const std::string_view host = url_host(url);
  // The separator is tested as well as the scheme: without "://" the scheme is the whole text, so
  // a bare "https" would otherwise pass this check.
  if (url.find("://") == std::string_view::npos || (scheme != "https" && scheme != "http"))
    return "it has to start with https://";
  if (host.empty()) return "it names no host";
  if (scheme == "http" && !loopback_host(host))
    return "http:// is only for a room on this host (localhost, 127.0.0.1); use https://";
  return {};
}

}  // namespace teleop::tools
