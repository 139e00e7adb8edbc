#include "room/signaling/protoo_client.hpp"

#include <openssl/rand.h>

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/guarded.hpp"
#include "core/json_footprint.hpp"
#include "core/log.hpp"
#include "room/signaling/redact.hpp"
#include "room/signaling/ws_link.hpp"

namespace teleop::room {
namespace {

using boost::system::error_code;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct Outgoing {
  enum class Kind : std::uint8_t { Text, Close, End } kind = Kind::End;
  std::string text;
};
using Queue = net::experimental::concurrent_channel<void(error_code, Outgoing)>;

struct Completion {
  Json value;
  std::optional<SdkError> error;
};
using OneShot = net::experimental::concurrent_channel<void(error_code, Completion)>;

std::uint32_t random_request_id() {
  std::uint32_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // The generator failed: fall back to the process's own randomness rather than stall.
    static thread_local std::uint32_t fallback = 0x9e3779b9u;
    fallback = fallback * 1664525u + 1013904223u;
    id = fallback;
  }
  return id;
}

// The first `max` bytes of `text`, cut back to a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

// How many unanswered requests that were given up on are remembered (for naming what a
// join waited for); older ones are forgotten.
constexpr std::size_t kGivenUpKept = 64;

namespace {

using MethodEntry = std::pair<std::uint64_t, std::string>;  // request order, method

// The requests waiting for their responses.
struct PendingRequests {
  std::unordered_map<std::uint32_t, std::shared_ptr<OneShot>> waiters;
  // The method of each pending request and the order the requests were made in.
  std::unordered_map<std::uint32_t, MethodEntry> methods;
  // Requests given up on (timed out, cancelled) that the room has not answered, newest
  // last and at most kGivenUpKept: they still say what a join was waiting for, while
  // their waiters are gone.
  std::deque<std::pair<std::uint32_t, MethodEntry>> given_up;
  std::uint64_t requests_made = 0;
  bool reader_ended = false;
};

// The writer's slot: open until close, then only the end marker goes in.
struct WriterSlot {
  bool open = true;
  std::shared_ptr<Queue> queue;
};

}  // namespace

struct ProtooClient::Shared {
  std::unique_ptr<WsLink> link;

  // Any thread. Never taken together.
  Guarded<PendingRequests> pending{"signalling requests poisoned"};
  Guarded<WriterSlot> writer{"signalling writer poisoned"};

  Broadcast<ProtoNotification> notifications{kNotificationCapacity, kNotificationBytes};
  Broadcast<ProtoServerRequest> server_requests{kServerRequestCapacity, kServerRequestBytes};
  net::any_io_executor executor;

  // Empties the writer slot: `close_message` first when asked, then the end marker
  // that lets the writer finish once everything before it is sent.
  void shut_writer(bool close_message) {
    (void)writer.with([&](WriterSlot& w) {
      if (!w.open) return;
      w.open = false;
      if (close_message) w.queue->try_send(error_code{}, Outgoing{Outgoing::Kind::Close, {}});
      if (!w.queue->try_send(error_code{}, Outgoing{Outgoing::Kind::End, {}})) {
        // Full: the writer stops at once instead of sending what is left.
        net::post(executor, [q = w.queue] { q->close(); });
      }
    });
  }

  // Queues one message; the error a caller reports when it cannot.
  std::optional<SdkError> enqueue(std::string text, bool report_not_connected) {
    auto out = writer.with([&](WriterSlot& w) -> std::optional<SdkError> {
      if (!w.open) {
        if (report_not_connected) return SdkError::websocket("Not connected");
        return std::nullopt;  // an answer after close is dropped without error
      }
      if (!w.queue->is_open()) return SdkError::channel_closed();
      if (!w.queue->try_send(error_code{}, Outgoing{Outgoing::Kind::Text, std::move(text)})) {
        if (!w.queue->is_open()) return SdkError::channel_closed();
        return SdkError::websocket("Write buffer is full");
      }
      return std::nullopt;
    });
    if (!out) return SdkError::channel_closed();
    return std::move(*out);
  }

  // The connection has ended: no response can come any more, so every request still
  // waiting ends now with ChannelClosed, and later requests end at once.
  void end_reader() {
    auto orphans = pending
                       .with([](PendingRequests& p) {
                         p.reader_ended = true;
                         p.methods.clear();
                         p.given_up.clear();
                         return std::exchange(p.waiters, {});
                       })
                       .value_or(std::unordered_map<std::uint32_t, std::shared_ptr<OneShot>>{});
    for (auto& [id, oneshot] : orphans) oneshot->close();
    // Nothing more can arrive: the loops that read the two channels see their end.
    notifications.end();
    server_requests.end();
  }
};

namespace {

Task<void> writer_task(std::shared_ptr<ProtooClient::Shared> s, std::shared_ptr<Queue> queue) {
  while (true) {
    auto [ec, message] = co_await queue->async_receive(kTuple);
    if (ec || message.kind == Outgoing::Kind::End) break;
    const error_code wec = message.kind == Outgoing::Kind::Text
                               ? co_await s->link->write_text(message.text)
                               : co_await s->link->close();
    if (wec) {
      TLOG_ERROR(kSignalingLogTarget, "WebSocket send error: {}", describe_ws_error(wec));
      break;
    }
  }
  queue->close();  // later senders get ChannelClosed
}

void complete_response(ProtooClient::Shared& s, ProtoResponse&& r) {
  TLOG_DEBUG(kSignalingLogTarget, "← response id={} ok={} data={}", r.id, r.ok,
             r.data ? "Some(" + redact_message(write_json(*r.data)) + ")" : std::string("None"));
  auto oneshot =
      s.pending
          .with([&](PendingRequests& p) -> std::shared_ptr<OneShot> {
            auto it = p.waiters.find(r.id);
            if (it == p.waiters.end()) {
              std::erase_if(p.given_up, [&](const auto& entry) { return entry.first == r.id; });
              return nullptr;
            }
            auto found = std::move(it->second);
            p.waiters.erase(it);
            p.methods.erase(r.id);
            return found;
          })
          .value_or(nullptr);
  if (!oneshot) {
    TLOG_WARN(kSignalingLogTarget,
              "← response id={} has no pending request (possibly timed out or duplicate)", r.id);
    return;
  }
  Completion c;
  if (r.ok) {
    c.value = r.data ? std::move(*r.data) : Json(nullptr);
  } else {
    c.error = SdkError::rtc(r.error_reason.value_or("Unknown error"));
  }
  oneshot->try_send(error_code{}, std::move(c));  // dropped when nobody waits any more
}

Task<void> reader_task(std::shared_ptr<ProtooClient::Shared> s) {
  while (true) {
    WsFrame frame = co_await s->link->read();
    if (frame.error) {
      if (is_ws_closed(frame.error)) {
        TLOG_DEBUG(kSignalingLogTarget, "WebSocket connection closed by server");
      } else if (frame.error != net::error::operation_aborted) {
        TLOG_ERROR(kSignalingLogTarget, "WebSocket receive error: {}",
                   describe_ws_error(frame.error));
      }
      break;
    }
    if (!frame.text) {
      TLOG_WARN(kSignalingLogTarget, "← WS frame: type=binary len={} (unexpected on Protoo)",
                frame.payload.size());
      continue;
    }
    const std::string& text = frame.payload;
    TLOG_DEBUG(kSignalingLogTarget, "← WS frame: type=text len={} preview={}", text.size(),
               redact_message(utf8_prefix(text, 160)));
    TLOG_DEBUG(kSignalingLogTarget, "← WS raw: {}", redact_message(utf8_prefix(text, 1000)));
    auto message = parse_protoo_message(text);
    if (!message) {
      TLOG_WARN(kSignalingLogTarget, "Unrecognized WebSocket message: {}", redact_message(text));
      continue;
    }
    if (auto* r = std::get_if<ProtoResponse>(&*message)) {
      complete_response(*s, std::move(*r));
    } else if (auto* n = std::get_if<ProtoNotification>(&*message)) {
      TLOG_DEBUG(kSignalingLogTarget, "← notification dispatch method={}", n->method);
      const std::size_t bytes = n->method.size() + json_footprint(n->data);
      s->notifications.publish(std::move(*n), bytes);
    } else {
      auto& request = std::get<ProtoServerRequest>(*message);
      const std::size_t bytes = request.method.size() + json_footprint(request.data);
      s->server_requests.publish(std::move(request), bytes);
    }
  }
  s->end_reader();
}

}  // namespace

ProtooClient::ProtooClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ProtooClient::~ProtooClient() {
  if (shared_) shared_->shut_writer(false);
}

Task<Result<std::shared_ptr<ProtooClient>, SdkError>> ProtooClient::connect(
    std::string url, ProtooConnectOptions options) {
  using Out = Result<std::shared_ptr<ProtooClient>, SdkError>;
  WsConnectOptions ws_options;
  ws_options.extra_ca_file = options.extra_ca_file;
  auto link = co_await open_ws_link(url, ws_options);
  if (!link) co_return Out(err(SdkError::websocket(redact_secret(link.error()))));

  auto executor = co_await net::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  shared->link = std::move(link).value();
  shared->executor = executor;
  auto queue =
      std::make_shared<Queue>(executor, std::max<std::size_t>(1, options.max_queued_messages));
  (void)shared->writer.with([&](WriterSlot& w) { w.queue = queue; });
  net::co_spawn(executor, writer_task(shared, queue), net::detached);
  net::co_spawn(executor, reader_task(shared), net::detached);
  co_return Out(std::make_shared<ProtooClient>(std::move(shared)));
}

Task<Result<Json, SdkError>> ProtooClient::request(std::string_view method, Json data) {
  using Out = Result<Json, SdkError>;
  auto s = shared_;
  // Closed by us: "Not connected", even when the room has already answered the close and
  // the reader has ended (that order is a race the caller should not see).
  const bool closed_here =
      s->writer.with([](const WriterSlot& w) { return !w.open; }).value_or(true);
  if (closed_here) co_return Out(err(SdkError::websocket("Not connected")));
  auto oneshot = std::make_shared<OneShot>(co_await net::this_coro::executor, 1);
  const auto registered =
      s->pending
          .with([&](PendingRequests& p) -> std::optional<std::uint32_t> {
            if (p.reader_ended) return std::nullopt;
            std::uint32_t fresh = 0;
            do {
              fresh = random_request_id();
            } while (p.waiters.count(fresh) != 0);  // an id still pending is never reused
            p.waiters.emplace(fresh, oneshot);
            p.methods.emplace(fresh, MethodEntry(p.requests_made++, std::string(method)));
            return fresh;
          })
          .value_or(std::nullopt);
  if (!registered) co_return Out(err(SdkError::channel_closed()));
  const std::uint32_t id = *registered;
  std::string text = write_request_text(id, method, data);
  TLOG_DEBUG(kSignalingLogTarget, "→ WS request method={} id={} payload={}", method, id,
             redact_message(utf8_prefix(text, 500)));
  if (auto failure = s->enqueue(std::move(text), true)) {
    (void)s->pending.with([&](PendingRequests& p) {
      p.waiters.erase(id);
      p.methods.erase(id);
    });
    co_return Out(err(std::move(*failure)));
  }
  auto [ec, completion] = co_await oneshot->async_receive(kTuple);
  if (ec) {
    // Given up on (a timeout or a cancelled join): a late answer finds no entry and is
    // logged, and a room that never answers cannot grow the table.
    (void)s->pending.with([&](PendingRequests& p) {
      p.waiters.erase(id);
      if (auto method = p.methods.extract(id)) {
        p.given_up.emplace_back(id, std::move(method.mapped()));
        if (p.given_up.size() > kGivenUpKept) p.given_up.pop_front();
      }
    });
    co_return Out(err(SdkError::channel_closed()));
  }
  if (completion.error) co_return Out(err(std::move(*completion.error)));
  co_return Out(std::move(completion.value));
}

Task<Status<SdkError>> ProtooClient::accept(std::uint32_t id, Json data) {
  if (auto failure = shared_->enqueue(write_accept_text(id, data), false)) {
    co_return Status<SdkError>(err(std::move(*failure)));
  }
  co_return Status<SdkError>(Unit{});
}

Task<Status<SdkError>> ProtooClient::reject(std::uint32_t id, std::int32_t error_code,
                                            std::string error_reason) {
  if (auto failure = shared_->enqueue(write_reject_text(id, error_code, error_reason), false)) {
    co_return Status<SdkError>(err(std::move(*failure)));
  }
  co_return Status<SdkError>(Unit{});
}

void ProtooClient::close() { shared_->shut_writer(true); }

Broadcast<ProtoNotification>::Receiver ProtooClient::subscribe_notifications() {
  return shared_->notifications.subscribe(shared_->executor);
}

Broadcast<ProtoServerRequest>::Receiver ProtooClient::subscribe_server_requests() {
  return shared_->server_requests.subscribe(shared_->executor);
}

std::size_t ProtooClient::pending_count() const {
  return shared_->pending.with([](const PendingRequests& p) { return p.waiters.size(); })
      .value_or(0);
}

std::optional<std::string> ProtooClient::oldest_pending_method() const {
  return shared_->pending
      .with([](const PendingRequests& p) -> std::optional<std::string> {
        const MethodEntry* oldest = nullptr;
        for (const auto& [id, entry] : p.methods) {
          if (oldest == nullptr || entry.first < oldest->first) oldest = &entry;
        }
        for (const auto& [id, entry] : p.given_up) {
          if (oldest == nullptr || entry.first < oldest->first) oldest = &entry;
        }
        if (oldest == nullptr) return std::nullopt;
        return oldest->second;
      })
      .value_or(std::nullopt);
}

bool ProtooClient::reader_ended() const {
  // A poisoned table takes no more requests: it reads as ended.
  return shared_->pending.with([](const PendingRequests& p) { return p.reader_ended; })
      .value_or(true);
}

}  // namespace teleop::room
