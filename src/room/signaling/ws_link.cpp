#include "room/signaling/ws_link.hpp"

#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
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

constexpr auto kLinkTuple = net::as_tuple(net::use_awaitable);

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.") &&
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

template <class Next>
class WsLinkImpl final : public WsLink {
 public:
  template <class... Args>
  explicit WsLinkImpl(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  Task<WsFrame> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kLinkTuple);
    WsFrame frame;
    frame.error = ec;
    if (!ec) {
      frame.text = ws_.got_text();
      frame.payload = beast::buffers_to_string(buffer.data());
    }
    co_return frame;
  }

  Task<error_code> write_text(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), kLinkTuple);
    co_return ec;
  }

  Task<error_code> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kLinkTuple);
    co_return ec;
  }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Next> ws_;
};

using PlainLink = WsLinkImpl<beast::tcp_stream>;
using TlsLink = WsLinkImpl<ssl::stream<beast::tcp_stream>>;

std::string handshake_error(const error_code& ec, const http::response<http::string_body>& res) {
  if (ec == websocket::error::upgrade_declined || res.result_int() != 101) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      const auto reason = http::obsolete_reason(res.result());
      const std::string text =
          reason == "<unknown-status>" ? "<unknown status code>" : std::string(reason);
      return fmt::format("HTTP error: {} {}", res.result_int(), text);
    }
  }
  return describe_ws_error(ec);
}

// TCP connect, optional TLS, then the websocket handshake.
template <class Link>
Task<std::string> handshake(Link& link, const std::string& host, const std::string& host_header,
                            const std::string& port, const std::string& target,
                            const WsConnectOptions& options, bool tls) {
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kLinkTuple);
  if (rec) co_return "IO error: " + rec.message();
  if (results.empty()) co_return "IO error: could not resolve to any address";
  auto& lowest = beast::get_lowest_layer(link.ws());
  auto [cec, endpoint] = co_await lowest.async_connect(results, kLinkTuple);
  if (cec) co_return "IO error: " + cec.message();
  if constexpr (std::is_same_v<Link, TlsLink>) {
    auto& stream = link.ws().next_layer();
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
      co_return "TLS error: could not set the server name";
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kLinkTuple);
    if (tec) co_return "TLS error: " + tec.message();
  }
  (void)tls;
  const std::string subprotocol = options.subprotocol;
  link.ws().set_option(
      websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        req.set(http::field::sec_websocket_protocol, subprotocol);
      }));
  websocket::response_type res;
  auto [hec] = co_await link.ws().async_handshake(res, host_header, target, kLinkTuple);
  if (hec) co_return handshake_error(hec, res);
  co_return std::string();
}

}  // namespace

bool is_ws_closed(const error_code& error) { return error == websocket::error::closed; }

std::string describe_ws_error(const error_code& ec) {
  if (ec == websocket::error::closed) return "Connection closed normally";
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
  if (ec.category() == error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error: " + ec.message();
  }
  if (ec.category() == error_code(http::error::end_of_stream).category()) {
    return "HTTP format error: " + ec.message();
  }
  return "IO error: " + ec.message();
}

Task<Result<std::unique_ptr<WsLink>, std::string>> open_ws_link(std::string url,
                                                                WsConnectOptions options) {
  using Out = Result<std::unique_ptr<WsLink>, std::string>;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Out(err("HTTP format error: " + parsed.error().message()));
  const auto& u = *parsed;
  const std::string scheme(u.scheme());
  if (scheme != "ws" && scheme != "wss")
    co_return Out(err(std::string("URL error: URL scheme not supported")));
  if (!u.has_authority()) co_return Out(err(std::string("URL error: No host name in the URL")));
  std::string host(u.encoded_host());
  if (host.empty()) co_return Out(err(std::string("URL error: URL contains empty host name")));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const bool tls = scheme == "wss";
  if (!tls && !is_loopback_host(host)) {
    co_return Out(
        err(std::string("URL error: plain ws would carry the room secret in the clear; use wss "
                        "(ws is allowed only to a loopback host)")));
  }
  const std::string port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
  const std::string host_header =
      u.has_port() ? std::string(u.encoded_host()) + ":" + port : std::string(u.encoded_host());
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) {
    target += '?';
    target += u.encoded_query();
  }

  auto executor = co_await net::this_coro::executor;
  if (tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (!options.extra_ca_file.empty()) {
      ctx->load_verify_file(options.extra_ca_file, ec);
      if (ec) co_return Out(err("TLS error: " + ec.message()));
    }
    auto link = std::make_unique<TlsLink>(ctx, executor, *ctx);
    auto failure = co_await handshake(*link, host, host_header, port, target, options, true);
    if (!failure.empty()) co_return Out(err(std::move(failure)));
    co_return Out(std::unique_ptr<WsLink>(std::move(link)));
  }
  auto link = std::make_unique<PlainLink>(nullptr, executor);
  auto failure = co_await handshake(*link, host, host_header, port, target, options, false);
  if (!failure.empty()) co_return Out(err(std::move(failure)));
  co_return Out(std::unique_ptr<WsLink>(std::move(link)));
}

}  // namespace teleop::room
