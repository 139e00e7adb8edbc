// One websocket connection (ws or wss) as the signalling client uses it: a handshake
// with the "protoo" subprotocol, then whole text messages in and out. The error texts
// follow one fixed set of forms ("IO error: ...", "TLS error: ...", "HTTP error: 404 Not
// Found", "URL error: ...", "WebSocket protocol error: ...").
#pragma once

#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "room/runtime/runtime.hpp"

namespace teleop::room {

struct WsFrame {
  boost::system::error_code error;  // set when the stream ended or failed
  bool text = true;
  std::string payload;
};

class WsLink {
 public:
  virtual ~WsLink() = default;
  // One whole message. A close frame from the peer ends the stream with
  // websocket::error::closed once the closing handshake is done.
  virtual Task<WsFrame> read() = 0;
  virtual Task<boost::system::error_code> write_text(const std::string& text) = 0;
  // Sends a close frame without status or reason.
  virtual Task<boost::system::error_code> close() = 0;
  virtual void abort() = 0;
};

struct WsConnectOptions {
  std::string subprotocol = "protoo";
  std::string extra_ca_file;  // PEM, trusted beside the system's store
};

// Opens a websocket to `url`; the error is the description of what failed (it may hold
// the URL: redact it before showing it).
Task<Result<std::unique_ptr<WsLink>, std::string>> open_ws_link(std::string url,
                                                                WsConnectOptions options);

// The description of a stream error in the fixed forms above.
std::string describe_ws_error(const boost::system::error_code& error);
// True when the error is the end of a closing handshake the peer started.
bool is_ws_closed(const boost::system::error_code& error);

}  // namespace teleop::room
