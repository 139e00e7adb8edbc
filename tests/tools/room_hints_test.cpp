// The line the run program adds to a room error, naming the setting to fix, and its check
// of --room-url.

#include "room_hints.hpp"

#include <gtest/gtest.h>

#include <string>

namespace room_hints_test {
namespace {

using teleop::tools::room_error_hint;
using teleop::tools::room_url_problem;

// Runs each sample error text through room_error_hint and looks for one required phrase in the
// result. Matching a substring leaves the rest of the hint's wording free to change. The checks
// are EXPECTs, so one bad row does not hide the rows after it.
TEST(RoomErrorHint, NamesTheSettingToFix) {
  struct Case {
    const char* error;
    const char* names;  // what the hint has to name; "" for no hint
  };
  // A row holds one phrase, so a hint that has to name two settings takes two rows with the same
  // error: the Unpad Error text must yield both the KEY and the IV variable.
  const Case cases[] = {
      {"Server config request failed with status 401 Unauthorized", "ZENTROVA_TOKEN"},
      {"websocket handshake refused: status 403 Forbidden", "ZENTROVA_TOKEN"},
      {"Server config request failed with status 404 Not Found", "--room"},
      {"AES decrypt failed: Unpad Error", "ZENTROVA_ICE_SERVERS_KEY"},
      {"AES decrypt failed: Unpad Error", "ZENTROVA_ICE_SERVERS_IV"},
      {"configuration request failed: SSL certificate problem: unable to get local issuer "
       "certificate",
       "TELEOP_ROOM_CA_FILE"},
      {"TLS handshake: certificate verify failed", "TELEOP_ROOM_CA_FILE"},
      // A certificate for another name: the name in --room-url, never the CA file.
      {"configuration request failed: SSL: no alternative certificate subject name matches "
       "target host name 'rooms.example.net'",
       "the name the certificate was issued for"},
      {"SSL: certificate subject name 'a.example' does not match target host name 'b.example'",
       "--room-url the name"},
      {"websocket: certificate verify failed: hostname mismatch", "--room-url the name"},
      // Nothing listening, a host name unknown, plain http to the https port.
      {"configuration request failed: Couldn't connect to server: Failed to connect to "
       "127.0.0.1 port 1 after 0 ms: Connection refused",
       "that the room service is running"},
      {"websocket: connect: Connection refused [system:111]", "check --room-url"},
      {"configuration request failed: Couldn't resolve host name: Could not resolve host: "
       "rooms.exmaple.com",
       "the host name in --room-url"},
      {"resolve: Host not found (authoritative)", "the host name in --room-url"},
      {"configuration request failed: Server returned nothing (no headers, no data): Empty "
       "reply from server",
       "must start with https://"},
      // Nothing a setting fixes: no hint.
      {"the room did not answer join within 20.0s", ""},
      {"Server config request failed with status 500 Internal Server Error", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string hint = room_error_hint(c.error);
    // Needs its own branch: find("") returns 0 for any string, so the substring check below would
    // pass whatever the hint said.
    if (*c.names == '\0') {
      EXPECT_EQ(hint, "") << c.error;
    } else {
      EXPECT_NE(hint.find(c.names), std::string::npos) << c.error << " -> " << hint;
      EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
    }
    // Picks the three name-mismatch rows, "mismatch" included. The last of them also says
    // "certificate verify failed", which on its own leads to the CA file, so the mismatch has to
    // win. Only the advice to set the variable is ruled out, not a mention of it.
    if (std::string(c.error).find("match") != std::string::npos) {
      EXPECT_EQ(hint.find("set TELEOP_ROOM_CA_FILE"), std::string::npos) << hint;
    }
  }
}

TEST(RoomUrl, HttpsOrHttpOnThisHost) {
  struct Case {
    const char* url;
    bool good;
  };
  const Case cases[] = {
      {"https://rooms.example.com", true},
      {"https://rooms.example.com:8443/base", true},
      {"HTTPS://Rooms.Example.com", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost", true},
      {"http://[::1]:80/x", true},
      {"", false},
      {"ftp://x", false},
      {"rooms.example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://user@example.com", false},
      {"http://127.0.0.256", false},
      {"wss://rooms.example.com", false},
  };
  // An empty result means the URL is accepted. Only emptiness is compared, and the returned text
  // is printed when a row fails.
  for (const auto& c : cases)
    EXPECT_EQ(room_url_problem(c.url).empty(), c.good) << c.url << ": " << room_url_problem(c.url);
}

}  // namespace
}  // namespace room_hints_test
