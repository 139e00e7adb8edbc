// Capture sources: cameras the follower reads itself.
//
// A camera with a device path is read through V4L2 (`DeviceCapture` over `VideoDevice`):
// it opens the device in the requested pixel format and size, survives unplugging and
// stalls by reopening with a back-off, and maps the driver's buffer timestamps onto the
// session clock. A camera without a device gets a `SyntheticCapture`, a moving test
// image at the nominal rate. Each source is owned by its camera's capture thread.
//
// MJPG buffers are handed on as JPEG data; YUYV buffers are converted to I420 (they are
// never passed off as JPEG). Any other pixel format is refused when the source is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/stop_flag.hpp"
#include "media/frame_pool.hpp"
#include "media/pixels.hpp"

namespace teleop {

// Per-camera counters, incremented from any thread and read without a lock.
struct CaptureCounters {
  std::atomic<std::uint64_t> missed_reads{0};
  std::atomic<std::uint64_t> reopens{0};
  std::atomic<std::uint64_t> decode_errors{0};
  std::atomic<std::uint64_t> publish_errors{0};
};

// One frame from a source: the image and its capture instant in seconds on the session
// clock's time line.
struct CapturedFrame {
  FramePixels pixels;
  double capture_s = 0.0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual std::string label() const = 0;
  // Declared size and rate (rate at least 1).
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;
  virtual std::uint32_t fps() const = 0;
  // Blocks until a frame is there, or returns nothing (a failed read, or stopping).
  virtual std::optional<CapturedFrame> read() = 0;
  virtual std::shared_ptr<CaptureCounters> counters() const { return nullptr; }
};

// ---- FourCC -----------------------------------------------------------------------------

constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) noexcept {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24);
}
inline constexpr std::uint32_t kFourccMjpg = make_fourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kFourccYuyv = make_fourcc('Y', 'U', 'Y', 'V');

// Trims white space and upper-cases ASCII letters; exactly four bytes are the code,
// anything else gives MJPG.
std::uint32_t parse_fourcc(std::string_view text);
// The four characters of a code (non-printable bytes as '?').
std::string fourcc_text(std::uint32_t code);

// ---- Device layer -----------------------------------------------------------------------

// The system calls the V4L2 device uses. Every call returns a negative errno on failure.
// Tests replace it with a simulated device.
class V4l2Syscalls {
 public:
  virtual ~V4l2Syscalls() = default;
  virtual int open(const char* path, int flags) = 0;                // fd, or -errno
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;  // >= 0, or -errno
  // Maps `length` bytes of `fd` at `offset` shared read-write; -errno in *error on failure.
  virtual void* mmap(std::size_t length, int fd, std::int64_t offset, int* error) = 0;
  virtual void munmap(void* addr, std::size_t length) = 0;
  virtual int poll_readable(int fd, int timeout_ms) = 0;  // > 0 ready, 0 timed out, or -errno
  virtual void close(int fd) = 0;
};

// The operating system's calls.
std::shared_ptr<V4l2Syscalls> system_v4l2_syscalls();

// Why a capture source could not be built, opened or read: a refused setting names the
// camera ("camera \"{label}\": no clock"); a device failure is the bare system text, which
// the caller logs with the device path.
struct CaptureError {
  std::string detail;

  const std::string& message() const noexcept { return detail; }
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// A frame as the device delivered it.
struct DeviceFrame {
  SharedBytes bytes;
  double timestamp_s = 0.0;  // the driver's buffer timestamp
};

// Device-level access behind DeviceCapture. Error texts are ready for a log line.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  // Returns the size the driver applied.
  virtual Result<std::pair<std::uint32_t, std::uint32_t>, CaptureError> open(
      const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
      std::uint32_t fourcc) = 0;
  virtual Result<DeviceFrame, CaptureError> read() = 0;
  virtual void close() = 0;
};

// VideoDevice over the Linux V4L2 capture interface: four memory-mapped buffers, a
// one-second poll per read.
class V4l2Device final : public VideoDevice {
 public:
  explicit V4l2Device(std::shared_ptr<V4l2Syscalls> sys = system_v4l2_syscalls());
  ~V4l2Device() override;
  V4l2Device(const V4l2Device&) = delete;
  V4l2Device& operator=(const V4l2Device&) = delete;

  Result<std::pair<std::uint32_t, std::uint32_t>, CaptureError> open(const std::string& path,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t fps,
                                                                     std::uint32_t fourcc) override;
  Result<DeviceFrame, CaptureError> read() override;
  void close() override;

 private:
  struct Mapping {
    void* addr = nullptr;
    std::size_t length = 0;
  };
  struct Stream {
    int fd = -1;
    std::vector<Mapping> buffers;
    std::optional<std::uint32_t> handed_out;
    bool started = false;
  };
  std::shared_ptr<V4l2Syscalls> sys_;
  std::optional<Stream> stream_;
  // The frames' bytes, copied out of the driver's buffers.
  std::shared_ptr<FrameBufferPool> pool_ = std::make_shared<FrameBufferPool>(kCameraSpareBytes);
};

// "{message} (os error {n})" for an errno value.
std::string os_error_text(int errnum);

// ---- Device capture ---------------------------------------------------------------------

// Back-off before the n-th consecutive failure is retried: 0, 0.05, 0.2, 0.5, 1, 2, 2, ... s.
double reopen_backoff_s(std::uint32_t failures) noexcept;

class DeviceCapture final : public CaptureSource {
 public:
  // Sleeps on the machine clock (tests replace it).
  using SleepFn = std::function<void(double seconds)>;

  // Refuses, with a text naming the camera, a size of 0 or above the image limit and a
  // pixel format other than MJPG or YUYV (or YUYV at an odd width).
  static Result<std::unique_ptr<DeviceCapture>, CaptureError> create(
      std::string label, std::string device, std::uint32_t fourcc, std::uint32_t width,
      std::uint32_t height, std::uint32_t fps, std::shared_ptr<Clock> clock, StopFlag stop,
      std::unique_ptr<VideoDevice> video = nullptr, SleepFn sleep = nullptr);

  ~DeviceCapture() override;

  std::string label() const override { return label_; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {width_, height_}; }
  std::uint32_t fps() const override { return fps_; }
  std::optional<CapturedFrame> read() override;
  std::shared_ptr<CaptureCounters> counters() const override { return counters_; }

  // The failure policy: counts the failure, backs off, and from the third consecutive
  // failure closes an open device so the next read reopens it. False when stopping.
  bool reopen_capture(const std::string& message);

  // The newest failure text (empty before the first), for diagnostics.
  const std::string& last_error() const { return last_error_; }
  bool is_open() const { return opened_; }

  // Device clock to session clock: the smallest (session - device) offset seen, re-anchored
  // every 10 s; a device clock that stands still or runs back gives the arrival time.
  double map_timestamp(double device_s, double now_s);

 private:
  DeviceCapture() = default;

  std::string label_;
  std::string device_;
  std::unique_ptr<VideoDevice> video_;
  std::shared_ptr<Clock> clock_;
  StopFlag stop_;
  std::shared_ptr<CaptureCounters> counters_ = std::make_shared<CaptureCounters>();
  SleepFn sleep_;
  double anchor_s_ = -std::numeric_limits<double>::infinity();
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 1;
  std::uint32_t fourcc_ = kFourccMjpg;
  std::uint32_t failures_ = 0;
  bool opened_ = false;
  std::optional<double> offset_s_;
  std::optional<double> last_device_s_;
  std::string last_error_;
  std::string last_logged_open_error_;
};

// ---- Synthetic capture ------------------------------------------------------------------

// The n-th test image: grey with a diagonal luma ramp moving 7 steps per frame and a
// white 64x64 square (smaller on small frames) moving across. With a pool its bytes are
// taken from the pool and go back to it.
FramePixels synthetic_frame(std::uint32_t width, std::uint32_t height, std::uint64_t n,
                            const std::shared_ptr<FrameBufferPool>& pool = nullptr);

class SyntheticCapture final : public CaptureSource {
 public:
  // Refuses a size above the image limit. The first frame is due at the clock's now.
  static Result<std::unique_ptr<SyntheticCapture>, CaptureError> create(
      std::string label, std::shared_ptr<Clock> clock, std::uint32_t width, std::uint32_t height,
      std::uint32_t fps);

  std::string label() const override { return label_; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {width_, height_}; }
  std::uint32_t fps() const override { return fps_; }
  std::optional<CapturedFrame> read() override;

  std::uint64_t frames() const { return frames_; }
  const std::shared_ptr<FrameBufferPool>& pool() const { return pool_; }

 private:
  SyntheticCapture() = default;
  std::shared_ptr<FrameBufferPool> pool_ = std::make_shared<FrameBufferPool>(kCameraSpareBytes);
  std::string label_;
  std::shared_ptr<Clock> clock_;
  std::uint64_t frames_ = 0;
  double next_due_s_ = 0.0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 1;
};

}  // namespace teleop
