/*
 * Opens a websocket over TCP or TLS and offers it as a WsLink. open_ws_link checks the URL, builds
 * a WsLinkImpl for the scheme and runs handshake on it, which resolves, connects, does TLS where
 * needed and upgrades to websocket; the link is handed out after all of that has succeeded. Below
 * the websocket, LinkStream passes each read, write and teardown to the one layer it holds.
 * Failures travel as values: error codes from the link's operations, and texts, mostly made by
 * describe_ws_error, while opening.
 */
#include "room/signaling/ws_link.hpp"

#include <openssl/ssl.h>

#include <array>
#include <cstddef>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace teleop::room {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so callers below unpack and test it.
constexpr auto kLinkTuple = net::as_tuple(net::use_awaitable);

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") &&
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The websocket's next layer: the TCP stream, or TLS over it, chosen when the link opens.
// One type for both kinds of link, so the websocket code is compiled once; each read, write
// and teardown goes to the chosen layer through a type-erased handler.
class LinkStream {
 public:
  using executor_type = net::any_io_executor;
  // A waiting operation's handler, whatever its type, with its executor (any_completion_handler
  // alone would carry an executor that Beast's stream cannot post to).
  template <class Signature>
  using Erased = net::executor_binder<net::any_completion_handler<Signature>, executor_type>;
  using IoHandler = Erased<void(error_code, std::size_t)>;
  using TeardownHandler = Erased<void(error_code)>;

  // Plain ws.
  explicit LinkStream(const executor_type& executor)
      : plain_(std::make_unique<beast::tcp_stream>(executor)) {}
  // wss: TLS over the TCP stream.
  LinkStream(const executor_type& executor, ssl::context& tls)
      : tls_(std::make_unique<ssl::stream<beast::tcp_stream>>(executor, tls)) {}

  executor_type get_executor() { return tcp().get_executor(); }
  // The constructors set exactly one of the two pointers, so a null tls_ means plain_ can be
  // dereferenced. On a wss link this is the TCP stream beneath TLS, used for connecting and for
  // closing the socket.
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  // Null on a plain ws link; handshake uses that to skip the TLS steps.
  ssl::stream<beast::tcp_stream>* tls() { return tls_.get(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // async_initiate turns the caller's token into a concrete handler and runs the lambda with it.
    // The lambda holds `this`, so the stream must outlive the operation. Buffers copies pointers
    // and sizes, not bytes, so the caller's memory must stay valid until the handler runs.
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          start_read(Buffers<net::mutable_buffer>(buffers),
                     erase<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          start_write(Buffers<net::const_buffer>(buffers),
                      erase<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, buffers);
  }

  // The websocket's closing handshake ends with the layer's own teardown: TLS close_notify
  // first on a wss link, then the TCP shutdown.
  template <class Handler>
  friend void async_teardown(beast::role_type role, LinkStream& stream, Handler&& handler) {
    stream.start_teardown(role, stream.erase<void(error_code)>(std::forward<Handler>(handler)));
  }

  // What the websocket does on a failure or timeout: close the socket.
  friend void beast_close_socket(LinkStream& stream) { beast::close_socket(stream.tcp()); }

 private:
  // Wraps a handler in the fixed type that the non-template start_ functions take, keeping the
  // executor it wants to run on.
  template <class Signature, class Handler>
  Erased<Signature> erase(Handler&& handler) {
    // The executor must be read before the next statement moves the handler away. The stream's own
    // executor is the fallback for a handler that has none.
    executor_type executor = net::get_associated_executor(handler, get_executor());
    return net::bind_executor(std::move(executor), net::any_completion_handler<Signature>(
                                                       std::forward<Handler>(handler)));
  }

  // The first buffers of a sequence, as one fixed type: a read or write may move fewer bytes
  // than asked, and the caller goes on with the rest.
  template <class Buffer>
  struct Buffers {
    // A sequence of 20 buffers is cut to its first 16; the byte count reported back tells the
    // caller where to continue, so nothing is lost.
    static constexpr std::size_t kMax = 16;
    std::array<Buffer, kMax> items{};
    std::size_t count = 0;

    template <class Sequence>
    explicit Buffers(const Sequence& sequence) {
      for (auto it = net::buffer_sequence_begin(sequence);
           it != net::buffer_sequence_end(sequence) && count < kMax; ++it) {
        items[count++] = Buffer(*it);
      }
    }
    // begin and end are what make this type a buffer sequence for Asio. end stops at count, so
    // unused slots are not offered to the stream.
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };

  void start_read(const Buffers<net::mutable_buffer>& buffers, IoHandler handler);
  void start_write(const Buffers<net::const_buffer>& buffers, IoHandler handler);
  void start_teardown(beast::role_type role, TeardownHandler handler);

  // Exactly one of these two is set, by the constructor, and it stays so for the life of the
  // stream.
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls_;
};

// Asio copies the buffer sequence into its operation, so the caller's temporary Buffers may go
// away once this returns.
void LinkStream::start_read(const Buffers<net::mutable_buffer>& buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_read_some(buffers, std::move(handler));
  } else {
    plain_->async_read_some(buffers, std::move(handler));
  }
}

void LinkStream::start_write(const Buffers<net::const_buffer>& buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_write_some(buffers, std::move(handler));
  } else {
    plain_->async_write_some(buffers, std::move(handler));
  }
}

void LinkStream::start_teardown(beast::role_type role, TeardownHandler handler) {
  using websocket::async_teardown;
  // The using line above brings Beast's general overloads into scope; those specific to a layer
  // are found through the argument's type.
  if (tls_) {
    async_teardown(role, *tls_, std::move(handler));
  } else {
    async_teardown(role, *plain_, std::move(handler));
  }
}

// The link handed to the client. Beast allows one read and one write in progress at a time, so
// callers must not overlap two reads or two writes.
class WsLinkImpl final : public WsLink {
 public:
  // Plain ws.
  explicit WsLinkImpl(const net::any_io_executor& executor) : ws_(executor) {}
  // wss.
  WsLinkImpl(std::shared_ptr<ssl::context> tls, const net::any_io_executor& executor)
      : tls_(std::move(tls)), ws_(executor, *tls_) {}

  websocket::stream<LinkStream>& ws() { return ws_; }

  Task<WsFrame> read() override {
    // A fresh buffer for each call, so a message never carries bytes of the one before. Beast also
    // answers pings and handles the peer's close frame inside a read, so those wait while no read
    // is pending.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kLinkTuple);
    WsFrame frame;
    frame.error = ec;
    // On failure the payload stays empty and text keeps its default of true, so callers must test
    // error first.
    if (!ec) {
      frame.text = ws_.got_text();
      frame.payload = beast::buffers_to_string(buffer.data());
    }
    co_return frame;
  }

  Task<error_code> write_text(const std::string& text) override {
    ws_.text(true);
    // net::buffer refers to the caller's string without copying it; the string must live unchanged
    // until this task ends.
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), kLinkTuple);
    co_return ec;
  }

  Task<error_code> close() override {
    // Completes after the peer's close frame and the layer's teardown, not as soon as the frame is
    // sent, so a silent peer can delay it.
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kLinkTuple);
    co_return ec;
  }

  void abort() override {
    error_code ignored;
    // Closes the TCP socket directly, with no close frame and no TLS shutdown. Pending operations
    // on the link then end with an error.
    ws_.next_layer().tcp().socket().close(ignored);
  }

 private:
  // Declared before ws_ because the wss constructor dereferences it to build the stream, and
  // because members are destroyed in reverse order. Null on a plain link.
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<LinkStream> ws_;
};

std::string handshake_error(const error_code& ec, const http::response<http::string_body>& res) {
  // Separates an HTTP refusal from a failure of the upgrade itself. A declined upgrade with status
  // 404 gives "HTTP error: 404 Not Found"; a 101 answer with a wrong accept key falls through to
  // describe_ws_error.
  if (ec == websocket::error::upgrade_declined || res.result_int() != 101) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      const auto reason = http::obsolete_reason(res.result());
      // Beast's placeholder for a status it does not list is replaced; the number is still the one
      // received, as in "HTTP error: 799 <unknown status code>".
      const std::string text =
          reason == "<unknown-status>" ? "<unknown status code>" : std::string(reason);
      return fmt::format("HTTP error: {} {}", res.result_int(), text);
    }
  }
  return describe_ws_error(ec);
}

// TCP connect, optional TLS, then the websocket handshake.
Task<std::string> handshake(WsLinkImpl& link, const std::string& host,
                            const std::string& host_header, const std::string& port,
                            const std::string& target, const WsConnectOptions& options) {
  // Returns an empty string on success and the failure text otherwise. The reference parameters
  // live in open_ws_link's frame, which awaits this task to its end.
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kLinkTuple);
  if (rec) co_return "IO error: " + rec.message();
  if (results.empty()) co_return "IO error: could not resolve to any address";
  // Tries the resolved addresses in turn until one accepts.
  auto [cec, endpoint] = co_await link.ws().next_layer().tcp().async_connect(results, kLinkTuple);
  if (cec) co_return "IO error: " + cec.message();
  if (auto* tls = link.ws().next_layer().tls()) {
    auto& stream = *tls;
    // Names the host in the TLS hello, so a server with several certificates can pick the right
    // one. This and the verify settings must come before the handshake that uses them.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
      co_return "TLS error: could not set the server name";
    }
    stream.set_verify_mode(ssl::verify_peer);
    // verify_peer checks the certificate chain; this callback adds the check that the certificate
    // was issued for this host.
    stream.set_verify_callback(ssl::host_name_verification(host));
    auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kLinkTuple);
    if (tec) co_return "TLS error: " + tec.message();
  }
  // Copied so that the decorator, which the stream stores, does not refer to options after
  // open_ws_link has ended.
  const std::string subprotocol = options.subprotocol;
  link.ws().set_option(
      websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        req.set(http::field::sec_websocket_protocol, subprotocol);
      }));
  // Receives the server's answer, from which handshake_error takes the status.
  websocket::response_type res;
  auto [hec] = co_await link.ws().async_handshake(res, host_header, target, kLinkTuple);
  if (hec) co_return handshake_error(hec, res);
  co_return std::string();
}

}  // namespace

// False when the connection drops without a close frame, which shows up as another error.
bool is_ws_closed(const error_code& error) { return error == websocket::error::closed; }

std::string describe_ws_error(const error_code& ec) {
  if (ec == websocket::error::closed) return "Connection closed normally";
  // Specific codes come before the category tests below. stream_truncated belongs to the TLS
  // stream category, so a later position would report it as a TLS error.
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
      ec == net::error::connection_reset) {
    return "WebSocket protocol error: Connection reset without closing handshake";
  }
  if (ec == websocket::error::bad_http_version) {
    return "WebSocket protocol error: HTTP version must be 1.1 or higher";
  }
  if (ec == websocket::error::no_upgrade || ec == websocket::error::no_upgrade_websocket) {
    return "WebSocket protocol error: No \"Upgrade: websocket\" header";
  }
  if (ec == websocket::error::no_connection || ec == websocket::error::no_connection_upgrade) {
    return "WebSocket protocol error: No \"Connection: upgrade\" header";
  }
  if (ec == websocket::error::no_sec_accept || ec == websocket::error::bad_sec_accept) {
    return "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header";
  }
  if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big) {
    return "Space limit exceeded: " + ec.message();
  }
  if (ec.category() == net::error::get_ssl_category() ||
      ec.category() == net::ssl::error::get_stream_category()) {
    return "TLS error: " + ec.message();
  }
  // The category is taken from a sample code; which websocket code is used makes no difference.
  // The codes with their own text have returned by now.
  if (ec.category() == error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error: " + ec.message();
  }
  if (ec.category() == error_code(http::error::end_of_stream).category()) {
    return "HTTP format error: " + ec.message();
  }
  return "IO error: " + ec.message();
}

// Both parameters are taken by value so the coroutine owns them while suspended; the parsed view
// `u` points into url. The URL checks finish before any network work starts.
Task<Result<std::unique_ptr<WsLink>, std::string>> open_ws_link(std::string url,
                                                                WsConnectOptions options) {
  using Out = Result<std::unique_ptr<WsLink>, std::string>;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Out(err("HTTP format error: " + parsed.error().message()));
  const auto& u = *parsed;
  // The scheme is compared as written, so an upper-case "WSS" is refused.
  const std::string scheme(u.scheme());
  if (scheme != "ws" && scheme != "wss")
    co_return Out(err(std::string("URL error: URL scheme not supported")));
  if (!u.has_authority()) co_return Out(err(std::string("URL error: No host name in the URL")));
  std::string host(u.encoded_host());
  if (host.empty()) co_return Out(err(std::string("URL error: URL contains empty host name")));
  // An IPv6 host such as "[::1]" loses its brackets for resolving and for the certificate check;
  // the Host header below takes the bracketed form from the URL again.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const bool tls = scheme == "wss";
  if (!tls && !is_loopback_host(host)) {
    co_return Out(
        err(std::string("URL error: plain ws would carry the room secret in the clear; use wss "
                        "(ws is allowed only to a loopback host)")));
  }
  const std::string port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
  // The port appears in the Host header when the URL names one: 8443 is sent as ":8443", while a
  // defaulted 443 or 80 is left out.
  const std::string host_header =
      u.has_port() ? std::string(u.encoded_host()) + ":" + port : std::string(u.encoded_host());
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  // encoded_query comes without its '?', so it is put back. A fragment is never sent.
  if (u.has_query()) {
    target += '?';
    target += u.encoded_query();
  }

  auto executor = co_await net::this_coro::executor;
  if (tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    // A file that cannot be loaded ends the opening here, before connecting.
    if (!options.extra_ca_file.empty()) {
      ctx->load_verify_file(options.extra_ca_file, ec);
      if (ec) co_return Out(err("TLS error: " + ec.message()));
    }
    auto link = std::make_unique<WsLinkImpl>(ctx, executor);
    auto failure = co_await handshake(*link, host, host_header, port, target, options);
    // Returning destroys the link, which closes its socket.
    if (!failure.empty()) co_return Out(err(std::move(failure)));
    co_return Out(std::unique_ptr<WsLink>(std::move(link)));
  }
  // Without a context tls() is null, so handshake goes from TCP straight to the upgrade.
  auto link = std::make_unique<WsLinkImpl>(executor);
  auto failure = co_await handshake(*link, host, host_header, port, target, options);
  if (!failure.empty()) co_return Out(err(std::move(failure)));
  co_return Out(std::unique_ptr<WsLink>(std::move(link)));
}

}  // namespace teleop::room
