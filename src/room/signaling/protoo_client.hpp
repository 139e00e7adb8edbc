// The signalling client of one room: a protoo conversation over one websocket.
//
// connect() opens the websocket (ws or wss, subprotocol "protoo") and starts a writer
// task and a reader task on the calling coroutine's executor. request() sends one
// request and waits for the response with its id; accept()/reject() answer the server's
// requests; notifications and server requests are published on two broadcast channels.
// Every coroutine here must run on the room runtime; close() and the destructor may be
// called from any thread, before or after the runtime's end, and the client may outlive
// the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "room/runtime/broadcast.hpp"
#include "room/runtime/runtime.hpp"
#include "room/signaling/protoo_message.hpp"
#include "room/signaling/vocabulary.hpp"

namespace teleop::room {

struct ProtooConnectOptions {
  // A PEM file of further certificate authorities to trust beside the system's store
  // (a private deployment, or a test's own CA). Empty: the system's store only.
  std::string extra_ca_file;
  // Messages that may wait for the socket; a send beyond that fails with
  // "Write buffer is full" instead of growing without bound.
  std::size_t max_queued_messages = 4096;
};

// Room for a burst while the room client's loops are busy: a consume holds the
// server-request loop for up to its track wait, and pub-sub traffic (lease, e-stop and
// statistics messages) arrives as notifications. A loop that still falls behind counts
// and logs what it missed and goes on.
inline constexpr std::size_t kNotificationCapacity = 1024;
inline constexpr std::size_t kServerRequestCapacity = 256;
// The server (or a room peer through it) picks how large a message is: each channel is
// bounded by bytes too (method and data, as json_footprint counts them).
inline constexpr std::size_t kNotificationBytes = std::size_t{16} << 20;  // 16 MiB
inline constexpr std::size_t kServerRequestBytes = std::size_t{8} << 20;  // 8 MiB
inline constexpr std::string_view kSignalingLogTarget = "zentrova::signaling::protoo_ws::native";

class ProtooClient {
 public:
  struct Shared;  // state shared with the two tasks

  // Opens the connection (one attempt, no deadline of its own: run it under the
  // caller's). Failures are WebSocketError with the secret redacted. A ws:// URL is
  // refused unless its host is a loopback address: the URL carries the room secret.
  static Task<Result<std::shared_ptr<ProtooClient>, SdkError>> connect(
      std::string url, ProtooConnectOptions options = {});

  ~ProtooClient();  // like close() without the close message
  ProtooClient(const ProtooClient&) = delete;
  ProtooClient& operator=(const ProtooClient&) = delete;

  // The response's data (null when it has none), or RtcError for a refusal, WebSocketError
  // "Not connected" after close(), ChannelClosed once the connection has ended.
  Task<Result<Json, SdkError>> request(std::string_view method, Json data);
  Task<Status<SdkError>> accept(std::uint32_t id, Json data);
  Task<Status<SdkError>> reject(std::uint32_t id, std::int32_t error_code,
                                std::string error_reason);

  // Queues a close message behind what is queued and stops taking new messages. A second
  // call does nothing. Never fails.
  void close();

  // Receivers that wake on `executor` (the one their receives run on, whose context must
  // be live now).
  Broadcast<ProtoNotification>::Receiver subscribe_notifications(
      const net::any_io_executor& executor);
  Broadcast<ProtoServerRequest>::Receiver subscribe_server_requests(
      const net::any_io_executor& executor);

  // Requests waiting for their response (for tests and statistics).
  std::size_t pending_count() const;
  // The method of the request that has waited longest for its response, counting the
  // last requests given up on that the room has not answered since; none when there is
  // none.
  std::optional<std::string> oldest_pending_method() const;
  // True once the reader has ended (the server closed, or the connection broke).
  bool reader_ended() const;

  explicit ProtooClient(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace teleop::room
