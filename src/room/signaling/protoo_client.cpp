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
#include "room/runtime/live_executor.hpp"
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

// A request waiting for its response. Its completion belongs to the waiting request and
// goes with it; it is reached here only while the request's context lives.
struct Waiter {
  std::weak_ptr<OneShot> oneshot;
  LiveExecutor live;  // the request's executor
};

// The requests waiting for their responses.
struct PendingRequests {
  std::unordered_map<std::uint32_t, Waiter> waiters;
  // The method of each pending request and the order the requests were made in.
  std::unordered_map<std::uint32_t, MethodEntry> methods;
  // Requests given up on (timed out, cancelled) that the room has not answered, newest
  // last and at most kGivenUpKept: they still say what a join was waiting for, while
  // their waiters are gone.
  std::deque<std::pair<std::uint32_t, MethodEntry>> given_up;
  std::uint64_t requests_made = 0;
  bool reader_ended = false;
};

// The writer's slot: open until close, then only the end marker goes in. The queue belongs
// to the writer task and goes with it; it is reached here only while the writer's context
// lives.
struct WriterSlot {
  bool open = true;
  std::weak_ptr<Queue> queue;
  LiveExecutor live;  // the writer's executor
};

}  // namespace

// Nothing here belongs to the I/O context (the link, the channels and the executors are held
// by the tasks and the waiting requests, which go with their context): the state may
// outlive the runtime, and callers on any thread may reach it before and after its end.
struct ProtooClient::Shared {
  // Any thread. Never taken together.
  Guarded<PendingRequests> pending{"signalling requests poisoned"};
  Guarded<WriterSlot> writer{"signalling writer poisoned"};

  Broadcast<ProtoNotification> notifications{kNotificationCapacity, kNotificationBytes};
  Broadcast<ProtoServerRequest> server_requests{kServerRequestCapacity, kServerRequestBytes};

  // Empties the writer slot: `close_message` first when asked, then the end marker
  // that lets the writer finish once everything before it is sent.
  void shut_writer(bool close_message) {
    (void)writer.with([&](WriterSlot& w) {
      if (!w.open) return;
      w.open = false;
      (void)w.live.while_alive([&] {
        const auto queue = w.queue.lock();
        if (!queue) return;  // the writer has ended
        if (close_message) queue->try_send(error_code{}, Outgoing{Outgoing::Kind::Close, {}});
        if (!queue->try_send(error_code{}, Outgoing{Outgoing::Kind::End, {}})) {
          // Full: the writer stops at once instead of sending what is left.
          queue->close();
        }
      });
    });
  }

  // Queues one message; the error a caller reports when it cannot.
  std::optional<SdkError> enqueue(std::string text, bool report_not_connected) {
    auto out = writer.with([&](WriterSlot& w) -> std::optional<SdkError> {
      if (!w.open) {
        if (report_not_connected) return SdkError::websocket("Not connected");
        return std::nullopt;  // an answer after close is dropped without error
      }
      // The writer gone, or its context ended: nothing will be sent any more.
      std::optional<SdkError> failure = SdkError::channel_closed();
      (void)w.live.while_alive([&] {
        const auto queue = w.queue.lock();
        if (!queue || !queue->is_open()) return;
        if (queue->try_send(error_code{}, Outgoing{Outgoing::Kind::Text, std::move(text)})) {
          failure.reset();
        } else if (queue->is_open()) {
          failure = SdkError::websocket("Write buffer is full");
        }
      });
      return failure;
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
                       .value_or(std::unordered_map<std::uint32_t, Waiter>{});
    for (const auto& [id, waiter] : orphans) {
      (void)waiter.live.while_alive([&] {
        if (const auto oneshot = waiter.oneshot.lock()) oneshot->close();
      });
    }
    // Nothing more can arrive: the loops that read the two channels see their end.
    notifications.end();
    server_requests.end();
  }
};

namespace {

// Holds the queue: it goes with the task, at the task's end or its context's.
Task<void> writer_task(std::shared_ptr<WsLink> link, std::shared_ptr<Queue> queue) {
  while (true) {
    auto [ec, message] = co_await queue->async_receive(kTuple);
    if (ec || message.kind == Outgoing::Kind::End) break;
    const error_code wec = message.kind == Outgoing::Kind::Text
                               ? co_await link->write_text(message.text)
                               : co_await link->close();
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
  auto waiter =
      s.pending
          .with([&](PendingRequests& p) -> std::optional<Waiter> {
            auto it = p.waiters.find(r.id);
            if (it == p.waiters.end()) {
              std::erase_if(p.given_up, [&](const auto& entry) { return entry.first == r.id; });
              return std::nullopt;
            }
            auto found = std::move(it->second);
            p.waiters.erase(it);
            p.methods.erase(r.id);
            return found;
          })
          .value_or(std::nullopt);
  if (!waiter) {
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
  // Dropped when nobody waits any more.
  (void)waiter->live.while_alive([&] {
    if (const auto oneshot = waiter->oneshot.lock()) oneshot->try_send(error_code{}, std::move(c));
  });
}

// Ends what waits on the connection when the reader goes, however the reader task goes:
// finished, or destroyed with its context before or while it ran (requests waiting on
// another context then end instead of waiting for ever).
class ReaderEnd {
 public:
  explicit ReaderEnd(std::shared_ptr<ProtooClient::Shared> shared) : s_(std::move(shared)) {}
  ReaderEnd(ReaderEnd&&) noexcept = default;  // the moved-from end ends nothing
  ReaderEnd& operator=(ReaderEnd&&) = delete;
  ~ReaderEnd() {
    if (s_) s_->end_reader();
  }
  ProtooClient::Shared& operator*() const noexcept { return *s_; }
  ProtooClient::Shared* operator->() const noexcept { return s_.get(); }

 private:
  std::shared_ptr<ProtooClient::Shared> s_;
};

Task<void> reader_task(ReaderEnd s, std::shared_ptr<WsLink> link) {
  while (true) {
    WsFrame frame = co_await link->read();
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
}

// Gives the request up if it is still waiting when it goes (a timeout, a cancelled join,
// or its context's end): a late answer finds no entry and is logged, and a room that never
// answers cannot grow the table.
struct PendingScope {
  ProtooClient::Shared& s;
  std::uint32_t id;
  const OneShot* oneshot;
  PendingScope(ProtooClient::Shared& shared, std::uint32_t i, const OneShot* o)
      : s(shared), id(i), oneshot(o) {}
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;
  ~PendingScope() {
    (void)s.pending.with([&](PendingRequests& p) {
      const auto it = p.waiters.find(id);
      if (it == p.waiters.end() || it->second.oneshot.lock().get() != oneshot) return;
      p.waiters.erase(it);
      if (auto method = p.methods.extract(id)) {
        p.given_up.emplace_back(id, std::move(method.mapped()));
        if (p.given_up.size() > kGivenUpKept) p.given_up.pop_front();
      }
    });
  }
};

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
  std::shared_ptr<WsLink> opened = std::move(link).value();
  auto queue =
      std::make_shared<Queue>(executor, std::max<std::size_t>(1, options.max_queued_messages));
  (void)shared->writer.with([&](WriterSlot& w) {
    w.queue = queue;
    w.live = LiveExecutor(executor);
  });
  ReaderEnd reader_end(shared);
  net::co_spawn(executor, writer_task(opened, std::move(queue)), net::detached);
  net::co_spawn(executor, reader_task(std::move(reader_end), std::move(opened)), net::detached);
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
  auto executor = co_await net::this_coro::executor;
  auto oneshot = std::make_shared<OneShot>(executor, 1);
  const auto registered =
      s->pending
          .with([&](PendingRequests& p) -> std::optional<std::uint32_t> {
            if (p.reader_ended) return std::nullopt;
            std::uint32_t fresh = 0;
            do {
              fresh = random_request_id();
            } while (p.waiters.count(fresh) != 0);  // an id still pending is never reused
            p.waiters.emplace(fresh, Waiter{oneshot, LiveExecutor(executor)});
            p.methods.emplace(fresh, MethodEntry(p.requests_made++, std::string(method)));
            return fresh;
          })
          .value_or(std::nullopt);
  if (!registered) co_return Out(err(SdkError::channel_closed()));
  const std::uint32_t id = *registered;
  const PendingScope scope{*s, id, oneshot.get()};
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
  if (ec) co_return Out(err(SdkError::channel_closed()));  // given up on: see PendingScope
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

Broadcast<ProtoNotification>::Receiver ProtooClient::subscribe_notifications(
    const net::any_io_executor& executor) {
  return shared_->notifications.subscribe(executor);
}

Broadcast<ProtoServerRequest>::Receiver ProtooClient::subscribe_server_requests(
    const net::any_io_executor& executor) {
  return shared_->server_requests.subscribe(executor);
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
