/*
 * Drives ProtooClient over real sockets against a scripted Python server that runs as a child
 * process. The method name of a request picks what the server does: answer, stay silent, send
 * notifications or stray frames, or end the connection. A test starts a server, checks that it
 * came up, connects on a RoomRuntime and then runs coroutines from the test thread under a
 * deadline. The server is declared before the runtime, so it outlives the runtime when the test
 * ends. Further tests cover TLS with a throwaway CA and calls from outside threads that race the
 * end of the client's runtime.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "room/runtime/runtime.hpp"
#include "room/signaling/protoo_client.hpp"
#include "support/child_process.hpp"
#include "support/late_signal.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace teleop::room::protoo_client_test {
namespace {

using namespace std::chrono_literals;
using Client = std::shared_ptr<ProtooClient>;

// Found beside this source through __FILE__, so the source tree must be present where the test
// runs.
const std::string kScript =
    (std::filesystem::path(__FILE__).parent_path() / "protoo_server.py").string();

// A scripted protoo server on 127.0.0.1 (see protoo_server.py), stopped with the test.
class ProtooServer {
 public:
  // Blocks for up to 20 s until the script prints its PORT line and keeps the text after the
  // prefix. If the line doesn't come, port_ stays empty and up() is false, which is why tests
  // assert up() before they use url().
  explicit ProtooServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", kScript};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ =
        std::make_unique<teleop::test::ChildProcess>(argv, (dir_.path() / "server.log").string());
    if (auto port = process_->wait_for_line("PORT ", 20s)) port_ = *port;
  }
  bool up() const { return !port_.empty(); }
  // Scheme and host vary for the TLS tests. The query is fixed: one test compares the whole path,
  // and others search logs and errors for its secret value.
  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + port_ + "/?roomId=r1&peerId=p1&secret=s3cr3t&mode=X";
  }
  std::string log() const { return process_->output(); }
  std::optional<std::string> wait_for_line(const std::string& prefix) const {
    return process_->wait_for_line(prefix, 20s);
  }

 private:
  // Declared before process_, so the process is destroyed first and the directory that holds its
  // log goes after it.
  testing::TempDir dir_{"protoo-server"};
  std::unique_ptr<teleop::test::ChildProcess> process_;
  std::string port_;
};

// Runs a coroutine on the runtime with a generous safety deadline (a hang fails the test
// instead of blocking the suite).
template <class T>
T run(RoomRuntime& rt, Task<T> task) {
  // There are two layers of failure. An empty r means the deadline passed and becomes an
  // exception; an error inside T, such as a failed Result, is returned for the caller to check.
  auto r = rt.run_sync(with_timeout(std::move(task), 20s));
  if (!r) throw std::runtime_error("timed out");
  return std::move(*r);
}

// For tests that need a connection to begin with: a failed connect throws the client's own
// message, which ends the test there.
Client connect_ok(RoomRuntime& rt, const std::string& url, ProtooConnectOptions options = {}) {
  auto c = run(rt, ProtooClient::connect(url, options));
  if (!c) throw std::runtime_error(c.error().message());
  return c.value();
}

// A success comes back as the word "connected", which no expected error starts with, so an
// unexpected success fails the comparison and error() isn't called on a good result.
std::string connect_error(RoomRuntime& rt, const std::string& url,
                          ProtooConnectOptions options = {}) {
  auto c = run(rt, ProtooClient::connect(url, options));
  return c ? std::string("connected") : c.error().message();
}

TEST(ProtooClient, RequestsGetTheirResponses) {
  ProtooServer server;
  ASSERT_TRUE(server.up()) << server.log();
  RoomRuntime rt;
  auto client = connect_ok(rt, server.url());

  // The echo also reports the handshake as the server saw it, so one answer checks the data, the
  // path with its query and the headers.
  auto echo = run(rt, client->request("echo", Json{{"k", "v"}}));
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ((*echo)["data"], Json({{"k", "v"}}));
  EXPECT_EQ((*echo)["path"], "/?roomId=r1&peerId=p1&secret=s3cr3t&mode=X");
  EXPECT_EQ((*echo)["subprotocols"], Json::array({"protoo"}));  // the one added header
  EXPECT_TRUE((*echo)["userAgent"].is_null());

  EXPECT_EQ(run(rt, client->request("notify", Json{{"count", 0}})).value(), Json(nullptr));
  // The server's reason follows the "RTC error: " prefix. The second call gives no reason and must
  // still produce a readable message.
  auto refused = run(rt, client->request("fail", Json{{"reason", "nope"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "RTC error: nope");
  EXPECT_EQ(run(rt, client->request("fail", Json::object())).error().message(),
            "RTC error: Unknown error");

  // Many requests in flight at once each get their own answer.
  std::vector<std::future<Result<Json, SdkError>>> flights;
  // start() hands back a future without waiting, so the requests overlap. Each carries its own
  // number, so an answer matched to the wrong request would show up as a wrong value.
  for (int i = 0; i < 20; ++i) {
    flights.push_back(rt.start(client->request("echo", Json(i))));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(flights[i].get().value()["data"], Json(i));
  // An answered request must leave the pending table, or the table would grow for as long as the
  // connection lives.
  EXPECT_EQ(client->pending_count(), 0u);
}

TEST(ProtooClient, StrayFramesAreLoggedAndReadingGoesOn) {
  ProtooServer server;
  ASSERT_TRUE(server.up()) << server.log();
  // Made before the runtime and the client, so it catches their lines from the connect on and is
  // destroyed after them.
  testing::LogCapture logs("zentrova::signaling=debug");
  RoomRuntime rt;
  auto client = connect_ok(rt, server.url());
  // A reader that stopped at one of these frames would leave the later requests unanswered.
  ASSERT_TRUE(run(rt, client->request("binary", nullptr)));
  ASSERT_TRUE(run(rt, client->request("garbage", nullptr)));
  ASSERT_TRUE(run(rt, client->request("dup", nullptr)));
  ASSERT_TRUE(run(rt, client->request("echo", nullptr)));  // the second dup answer is read by now
  const auto warns = logs.messages_at(log::Level::Warn);
  auto has = [&](const std::string& text) {
    for (const auto& w : warns) {
      if (w.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("← WS frame: type=binary len=3 (unexpected on Protoo)"));
  // The frame text is quoted in the log with the value of its secret field masked.
  EXPECT_TRUE(has("Unrecognized WebSocket message: not a protoo message secret=***"));
  EXPECT_TRUE(has("has no pending request (possibly timed out or duplicate)"));
  // Looks at the captured lines of every level, not just the warnings, because debug output could
  // carry the URL too.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST(ProtooClient, NotificationsServerRequestsAndLag) {
  ProtooServer server;
  ASSERT_TRUE(server.up()) << server.log();
  RoomRuntime rt;
  auto client = connect_ok(rt, server.url());
  // Published while nobody listens: lost.
  ASSERT_TRUE(run(rt, client->request("notify", Json{{"count", 3}})));
  auto notes = client->subscribe_notifications(rt.executor());
  auto requests = client->subscribe_server_requests(rt.executor());
  EXPECT_FALSE(notes.try_recv());

  // Nothing reads notes while these arrive, so the subscription overflows by 6. The receiver is
  // told of the loss first, then resumes at the oldest record kept: 0 to 5 are gone, so the next
  // one has i equal to 6.
  ASSERT_TRUE(run(rt, client->request("notify", Json{{"count", kNotificationCapacity + 6}})));
  auto first = run(rt, notes.recv());
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).missed, 6u);  // capacity + 6 sent, capacity kept
  auto next = run(rt, notes.recv());
  ASSERT_TRUE(std::holds_alternative<ProtoNotification>(next));
  EXPECT_EQ(std::get<ProtoNotification>(next).data, Json({{"i", 6}}));
  // Empties the backlog so that the next recv() gives the server's report of our answer and not an
  // old record.
  while (notes.try_recv()) {
  }

  ASSERT_TRUE(run(rt, client->request("serverRequest", Json{{"id", 4242}})));
  auto sr = run(rt, requests.recv());
  ASSERT_TRUE(std::holds_alternative<ProtoServerRequest>(sr));
  EXPECT_EQ(std::get<ProtoServerRequest>(sr).id, 4242u);
  EXPECT_EQ(std::get<ProtoServerRequest>(sr).method, "sr");
  // The server sends the response it received back as a notification, which lets the test compare
  // the whole frame, including the id that ties it to the server's request.
  ASSERT_TRUE(run(rt, client->accept(4242, Json{{"fine", true}})));
  auto answer = run(rt, notes.recv());
  ASSERT_TRUE(std::holds_alternative<ProtoNotification>(answer));
  EXPECT_EQ(std::get<ProtoNotification>(answer).data,
            Json({{"data", {{"fine", true}}}, {"id", 4242}, {"ok", true}, {"response", true}}));
  // This is a second answer to the same id, and it still reaches the server.
  ASSERT_TRUE(run(rt, client->reject(4242, 500, "no")));
  auto rejected = run(rt, notes.recv());
  EXPECT_EQ(std::get<ProtoNotification>(rejected).data["errorReason"], "no");
}

TEST(ProtooClient, EndOfTheConnectionEndsEveryWaitingRequest) {
  for (const char* how : {"close", "drop"}) {
    SCOPED_TRACE(how);
    ProtooServer server;
    ASSERT_TRUE(server.up()) << server.log();
    RoomRuntime rt;
    auto client = connect_ok(rt, server.url());
    // Started before the request that ends the link, so it is in flight when the connection goes.
    auto waiting = rt.start(client->request("silent", nullptr));
    (void)run(rt, client->request(how, nullptr));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error().message(), "Channel closed");
    EXPECT_TRUE(client->reader_ended());
    // A request made after the end must fail at once with the same error, since no reader is left
    // to deliver an answer. After the client's own close() the error is a different one, "Not
    // connected".
    EXPECT_EQ(run(rt, client->request("echo", nullptr)).error().message(), "Channel closed");
    EXPECT_EQ(client->pending_count(), 0u);
  }
}

TEST(ProtooClient, ARequestGivenUpOnLeavesNothingPending) {
  ProtooServer server;
  ASSERT_TRUE(server.up()) << server.log();
  RoomRuntime rt;
  auto client = connect_ok(rt, server.url());
  // The timeout abandons the request while it waits, so its pending entry has to be removed on
  // that path as well. If it weren't, the count below would be 3.
  for (int i = 0; i < 3; ++i) {
    auto gave_up = rt.run_sync(with_timeout(client->request("silent", nullptr), 50ms));
    EXPECT_FALSE(gave_up.has_value());
  }
  EXPECT_EQ(client->pending_count(), 0u);
  // What was waited for is still known (a join's timeout names it).
  EXPECT_EQ(client->oldest_pending_method(), std::optional<std::string>("silent"));
  // The connection still serves the next request.
  EXPECT_TRUE(run(rt, client->request("echo", nullptr)));
}

TEST(ProtooClient, CloseSendsQueuedMessagesThenRefusesNewOnes) {
  ProtooServer server;
  ASSERT_TRUE(server.up()) << server.log();
  RoomRuntime rt;
  auto client = connect_ok(rt, server.url());
  // Its answer is due about 100 ms later, so the request should still be open when close() is
  // called.
  auto late = rt.start(client->request("later", Json{{"ms", 100}}));
  ASSERT_TRUE(run(rt, client->request("echo", nullptr)));
  client->close();
  client->close();  // a second close does nothing
  EXPECT_EQ(run(rt, client->request("echo", nullptr)).error().message(),
            "WebSocket error: Not connected");
  EXPECT_TRUE(run(rt, client->accept(1, nullptr)));  // dropped silently after close
  // The request sent before the close ends one way or the other, never hangs.
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
}

TEST(ProtooClient, ConnectFailuresAreWebSocketErrorsWithoutTheSecret) {
  ProtooServer refusing({"--status", "404"});
  ASSERT_TRUE(refusing.up()) << refusing.log();
  RoomRuntime rt;
  struct Case {
    std::string url;
    std::string error;
  };
  // Each error is a prefix, so system-dependent text may follow. The cases for
  // no-such-host.invalid show the order of checks: with ws the URL is refused for its scheme
  // before any lookup, while wss gets as far as the network and fails with an IO error.
  const Case cases[] = {
      {refusing.url(), "WebSocket error: HTTP error: 404 Not Found"},
      {"http://127.0.0.1:1/?secret=s3cr3t", "WebSocket error: URL error: URL scheme not supported"},
      {"ws:///?secret=s3cr3t", "WebSocket error: URL error: URL contains empty host name"},
      {"ws:?secret=s3cr3t", "WebSocket error: URL error: No host name in the URL"},
      {"ws://exa mple/?secret=s3cr3t", "WebSocket error: HTTP format error"},
      {"ws://192.0.2.1:80/?secret=s3cr3t", "WebSocket error: URL error: plain ws would carry"},
      {"ws://no-such-host.invalid:80/?secret=s3cr3t", "WebSocket error: URL error: plain ws"},
      {"wss://no-such-host.invalid:443/?secret=s3cr3t", "WebSocket error: IO error: "},
      {"ws://127.0.0.1:1/?secret=s3cr3t", "WebSocket error: IO error: Connection refused"},
  };
  for (const auto& c : cases) {
    const std::string got = connect_error(rt, c.url);
    // rfind with position 0 tests for a prefix only.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.url << " gave " << got;
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << got;
  }
}

TEST(ProtooClient, SubprotocolChoiceOfTheServerIsNotChecked) {
  ProtooServer other({"--subprotocol", "other"});
  ASSERT_TRUE(other.up()) << other.log();
  RoomRuntime rt;
  // The client offers protoo and the server picks another subprotocol, yet the connect must
  // succeed.
  auto client = connect_ok(rt, other.url());
  auto echo = run(rt, client->request("echo", nullptr));
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["subprotocols"], Json::array({"protoo"}));
}

// A CA and a server certificate for 127.0.0.1 made with the openssl tool.
struct TestPki {
  // The files live as long as this object, so declare it before the server and the clients that
  // read them.
  testing::TempDir dir{"protoo-pki"};
  bool ok = false;
  std::string ca() const { return (dir.path() / "ca.pem").string(); }
  std::string cert() const { return (dir.path() / "server.pem").string(); }
  std::string key() const { return (dir.path() / "server.key").string(); }

  TestPki() {
    const std::string d = dir.path().string();
    // Makes a self-signed CA, then a server key and request signed by that CA. The IP address goes
    // into subjectAltName, where clients look for it when the host is an address. The && chain
    // stops at the first command that fails.
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 1 -extfile ext.cnf";
    // The parentheses make the redirection cover every command, so a failure prints nothing and
    // shows only as ok being false.
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST(ProtooClient, TlsWithATrustedCaAndRefusalsOtherwise) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  ProtooServer server({"--cert", pki.cert(), "--key", pki.key()});
  ASSERT_TRUE(server.up()) << server.log();
  RoomRuntime rt;

  auto client = connect_ok(rt, server.url("wss"), {.extra_ca_file = pki.ca()});
  EXPECT_TRUE(run(rt, client->request("echo", nullptr)));

  // Not trusted without the CA; wrong host name with it.
  const std::string untrusted = connect_error(rt, server.url("wss"));
  EXPECT_EQ(untrusted.rfind("WebSocket error: TLS error: ", 0), 0u) << untrusted;
  // The same server under a name its certificate doesn't list. Only the common prefix is checked,
  // which leaves the kind of failure open.
  const std::string wrong_host =
      connect_error(rt, server.url("wss", "localhost"), {.extra_ca_file = pki.ca()});
  EXPECT_EQ(wrong_host.rfind("WebSocket error: ", 0), 0u) << wrong_host;
  EXPECT_NE(wrong_host, "connected");
}

// A wss link ends as a ws link does: the server's close handshake or its dropped connection
// ends the reader and every waiting request, and the client's close reaches the server as a
// closing handshake (1005: a close frame without a status).
TEST(ProtooClient, WsAndWssLinksEndAlike) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    ProtooServer server(scheme == "wss"
                            ? std::vector<std::string>{"--cert", pki.cert(), "--key", pki.key()}
                            : std::vector<std::string>{});
    ASSERT_TRUE(server.up()) << server.log();
    RoomRuntime rt;
    // Used for both schemes; the ws server gets no certificate and a ws link has no use for the
    // CA.
    const ProtooConnectOptions options{.extra_ca_file = pki.ca()};
    // One server takes all the connections of a scheme in turn, so close and drop must end just
    // their own link.
    for (const char* how : {"close", "drop"}) {
      SCOPED_TRACE(how);
      auto client = connect_ok(rt, server.url(scheme), options);
      auto waiting = rt.start(client->request("silent", nullptr));
      (void)run(rt, client->request(how, nullptr));
      ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(waiting.get().error().message(), "Channel closed");
      EXPECT_TRUE(client->reader_ended());
    }
    auto client = connect_ok(rt, server.url(scheme), options);
    // A completed round trip shows that the link works before the client closes it.
    ASSERT_TRUE(run(rt, client->request("echo", nullptr)));
    client->close();
    // The close is confirmed from the server's output, because close() returns before the
    // handshake can be observed here.
    EXPECT_EQ(server.wait_for_line("CLOSED "), std::optional<std::string>("1005")) << server.log();
  }
}

// Callers on threads outside the client's runtime (a request or an answer made on another
// runtime, the client's last hold let go there) while the client's runtime ends, with its
// reader, its writer and a request still waiting on it torn down, and the client held on
// past that end or let go before it. The callers get their answers, or errors once the
// runtime has ended, never a wait without end; nothing they do touches the ended runtime,
// nor does the client when it goes after it.
struct OutsideCall {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // On the outside thread; `other` is a runtime of its own.
  std::function<void(RoomRuntime& other, ProtooClient& client)> call;
};

const OutsideCall kOutsideCalls[] = {
    {"answers",
     [](RoomRuntime& other, ProtooClient& client) {
       // The deadline runs on the other runtime, so it still fires after the client's own runtime
       // has ended. Only a timeout is a failure: an answer and an error are both accepted, since
       // either may win the race.
       const auto answered = other.run_sync(with_timeout(client.accept(1, nullptr), 10s));
       if (!answered) ADD_FAILURE() << "an answer waited for ever";
     }},
    {"requests",
     [](RoomRuntime& other, ProtooClient& client) {
       const auto answered = other.run_sync(with_timeout(client.request("echo", nullptr), 10s));
       if (!answered) ADD_FAILURE() << "a request waited for ever";
     }},
};

// Takes the shared pointer by value so that the coroutine's frame holds the client while the
// request waits.
Task<void> wait_unanswered(std::shared_ptr<ProtooClient> client) {
  (void)co_await client->request("silent", nullptr);
}

class OutsideCalls : public ::testing::TestWithParam<std::tuple<std::size_t, testing::FirstToEnd>> {
};

TEST_P(OutsideCalls, MayRaceTheRuntimesEnd) {
  const auto [index, first] = GetParam();
  ProtooServer server;
  ASSERT_TRUE(server.up()) << server.log();
  const auto call = kOutsideCalls[index].call;
  testing::end_while_signalled(
      [&](RoomRuntime& rt) {
        // The client belongs to the runtime that will end, and the spawned request makes sure
        // something is still waiting on it at that moment.
        auto client = connect_ok(rt, server.url());
        rt.spawn(wait_unanswered(client));
        auto other = std::make_shared<RoomRuntime>("outside-io");
        // The call captures the client weakly, so it doesn't keep the client alive between calls.
        // Once the client is gone, lock() gives null and the call does nothing.
        return testing::SignalledObject{client,
                                        [weak = std::weak_ptr<ProtooClient>(client), other, call] {
                                          // This hold may be the client's last.
                                          if (auto c = weak.lock()) call(*other, *c);
                                        }};
      },
      first);
}

// Two calls times two orders of ending give four tests. The range follows the table's size, so a
// new entry in kOutsideCalls is run without a change here.
INSTANTIATE_TEST_SUITE_P(FromOutside, OutsideCalls,
                         ::testing::Combine(::testing::Range<std::size_t>(0,
                                                                          std::size(kOutsideCalls)),
                                            ::testing::Values(testing::FirstToEnd::Runtime,
                                                              testing::FirstToEnd::Object)),
                         [](const auto& info) {
                           // Joins the two parts into a name such as "answers_" followed by the
                           // word for what ends first, which keeps each name unique.
                           return std::string(kOutsideCalls[std::get<0>(info.param)].name) + "_" +
                                  testing::first_to_end_word(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace teleop::room::protoo_client_test
