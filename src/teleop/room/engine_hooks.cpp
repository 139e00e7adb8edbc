// The engine this build carries: GStreamer's webrtcbin behind the engine interfaces, our
// own VP8 sample tracks for cameras, and the received RTP of a remote track read
// packet by packet.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "engine/codec_track.hpp"
#include "engine/gst/stack_factory.hpp"
#include "engine/gst/stack_tracks.hpp"
#include "room/runtime/async_queue.hpp"
#include "teleop/room/meeting_session.hpp"

namespace teleop {

namespace {

constexpr const char* kEngineHooksLogTarget = "zentrova_teleop::zentrova_transport";

namespace net = boost::asio;

// Packets of one remote track, handed from the engine's thread to the reader's coroutine
// through a bounded queue (a packet that finds it full is dropped and counted; the jitter
// buffer before it has already repaired what it could). The reader waits on the queue
// alone: the end of the track (the engine's end, or close()) closes the queue and lets go
// of what it held, which wakes the reader, so no wait is ever cancelled half-way. The
// engine's thread may outlive the reader's runtime: the queue wakes the reader only while
// its runtime lives, and holds nothing of that runtime once the read has ended.
class EngineRtpSource final : public RtpSource {
 public:
  static constexpr std::size_t kCapacity = 512;
  using Packets = room::AsyncQueue<std::vector<std::uint8_t>>;

  explicit EngineRtpSource(std::shared_ptr<engine::gst::RemoteRtpSource> source)
      : source_(std::move(source)) {
    std::weak_ptr<Packets> weak = packets_;
    auto dropped = dropped_;
    std::string id = source_->id();
    // Packets arrive one at a time (the engine delivers under its delivery lock): the size
    // seen here only falls until the push.
    source_->set_handler([weak, dropped, id](std::span<const std::uint8_t> packet) {
      auto packets = weak.lock();
      if (!packets || packets->closed()) return;
      if (packets->size() < kCapacity &&
          packets->push(std::vector<std::uint8_t>(packet.begin(), packet.end())))
        return;
      if (!packets->closed() && dropped->fetch_add(1, std::memory_order_relaxed) == 0) {
        TLOG_WARN(kEngineHooksLogTarget,
                  "video track {}: its reader falls behind, received packets are dropped "
                  "(they count as lost)",
                  id);
      }
    });
    source_->set_end_handler([weak] {
      if (auto packets = weak.lock()) end(*packets);
    });
  }

  ~EngineRtpSource() override {
    source_->set_handler(nullptr);
    source_->set_end_handler(nullptr);
    end(*packets_);
    if (const auto n = dropped_->load(); n > 0)
      TLOG_DEBUG(kEngineHooksLogTarget,
                 "video track {}: {} received packets dropped before decoding", source_->id(), n);
  }

  // A read whose wait is cancelled gives none, as the end of the track does.
  RoomTask<std::optional<std::vector<std::uint8_t>>> read_rtp() override {
    try {
      co_return co_await packets_->recv();
    } catch (const boost::system::system_error&) {
      co_return std::nullopt;
    }
  }

  void close() override { end(*packets_); }

 private:
  // A read waiting now, and every later one, gives none: what is queued is let go.
  static void end(Packets& packets) {
    packets.close();
    while (packets.try_recv()) {
    }
  }

  std::shared_ptr<engine::gst::RemoteRtpSource> source_;
  std::shared_ptr<Packets> packets_ = std::make_shared<Packets>();
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

bool is_ip_address(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

std::vector<std::string> ice_local_addresses(const char* env_value, bool only_loopback_up) {
  std::vector<std::string> out;
  if (env_value != nullptr) {
    const std::string_view text(env_value);
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t end = text.find_first_of(", \t", i);
      const std::string word(text.substr(i, end == std::string_view::npos ? text.npos : end - i));
      if (!word.empty()) {
        if (is_ip_address(word))
          out.push_back(word);
        else
          TLOG_WARN(kEngineHooksLogTarget,
                    "{} names \"{}\", which is not an IP address; it is left out",
                    kIceAddressesVariable, word);
      }
      if (end == std::string_view::npos) break;
      i = end + 1;
    }
    if (!out.empty()) return out;
  }
  if (only_loopback_up) out.emplace_back("127.0.0.1");
  return out;
}

bool host_has_only_loopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool other = false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) == 0) other = true;
  }
  ::freeifaddrs(list);
  return !other;
}

bool url_names_loopback(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host;
  if (!url.empty() && url.front() == '[') {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(url.substr(1, close - 1));
  } else {
    host = std::string(url.substr(0, url.find(':')));
  }
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

EngineHooks default_engine_hooks(std::string_view room_url, std::string_view ice_addresses) {
  EngineHooks hooks;
  std::string why;
  if (!engine::gst::ensure_gstreamer(&why)) {
    TLOG_WARN(kEngineHooksLogTarget, "no WebRTC engine: {}", why);
    return hooks;
  }
  engine::gst::StackFactoryOptions options;
  const std::string setting(ice_addresses);
  const bool room_here = url_names_loopback(room_url);
  options.local_addresses = ice_local_addresses(setting.empty() ? nullptr : setting.c_str(),
                                                room_here || host_has_only_loopback());
  if (room_here && setting.empty())
    TLOG_INFO(kEngineHooksLogTarget,
              "the room is on this host: ICE gathers on 127.0.0.1 ({} sets otherwise)",
              kIceAddressesVariable);
  if (!options.local_addresses.empty())
    TLOG_DEBUG(kEngineHooksLogTarget, "ICE gathers on {} local address(es) only, the first {}",
               options.local_addresses.size(), options.local_addresses.front());
  hooks.factory = std::make_shared<engine::gst::StackFactory>(std::move(options));
  hooks.local_track =
      [](std::shared_ptr<engine::CodecTrack> track) -> std::shared_ptr<engine::LocalTrack> {
    if (!track) return nullptr;
    std::weak_ptr<engine::CodecTrack> weak = track;
    return engine::gst::StackLocalTrack::create(track->track, engine::MediaKind::Video, [weak] {
      if (auto t = weak.lock()) t->request_keyframe();
    });
  };
  hooks.rtp_source =
      [](const std::shared_ptr<engine::RemoteTrack>& track,
         const net::any_io_executor& /*reader wakes on its own*/) -> std::shared_ptr<RtpSource> {
    if (!track) return nullptr;
    auto* stack = track->as_any().get<engine::gst::StackRemoteTrack>();
    if (!stack) return nullptr;
    return std::make_shared<EngineRtpSource>(stack->inner());
  };
  return hooks;
}

}  // namespace teleop
