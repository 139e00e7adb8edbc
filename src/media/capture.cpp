/*
 * Produces timestamped camera frames, either from a V4L2 device or from a generated test pattern.
 * V4l2Device owns the file descriptor and the mapped buffers and reports each failure as an error.
 * DeviceCapture wraps a video device in a retry loop that backs off, reopens, converts YUYV to
 * I420 and maps device time onto the local clock, giving up only when the stop flag is set.
 * SyntheticCapture needs no device and paces itself by its frame rate. System calls go through
 * V4l2Syscalls, so V4l2Device can run on another implementation.
 */
#include "media/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/videodev2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "media/image.hpp"

namespace teleop {

namespace {

constexpr std::string_view kCaptureLogTarget = "zentrova_teleop::capture";
// This is the number requested; the driver may grant a different one, and the code then works with
// the granted count.
constexpr std::uint32_t kBufferCount = 4;
// Upper bound for one whole wait for a frame, including repeated polls.
constexpr int kDequeueWaitMs = 1000;

// Forwards to the kernel and folds errno into the result: a failure comes back as a negative errno
// value, so callers never read errno themselves.
class SystemV4l2 final : public V4l2Syscalls {
 public:
  int open(const char* path, int flags) override {
    const int fd = ::open(path, flags);
    return fd >= 0 ? fd : -errno;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    // A signal can interrupt the call before it does its work, so EINTR repeats it and other
    // errors are returned.
    for (;;) {
      const int rc = ::ioctl(fd, request, arg);
      if (rc >= 0) return rc;
      if (errno != EINTR) return -errno;
    }
  }
  void* mmap(std::size_t length, int fd, std::int64_t offset, int* error) override {
    void* p =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    // The system call signals failure with MAP_FAILED, which is not null. It is translated to
    // nullptr here because callers test for that.
    if (p == MAP_FAILED) {
      *error = -errno;
      return nullptr;
    }
    return p;
  }
  void munmap(void* addr, std::size_t length) override { ::munmap(addr, length); }
  // Gives 0 on timeout and a positive value when the descriptor has an event. EINTR is passed on,
  // not retried, so that the caller can recompute the time left.
  int poll_readable(int fd, int timeout_ms) override {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0) return -errno;
    return rc;
  }
  void close(int fd) override { ::close(fd); }
};

void default_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

std::shared_ptr<V4l2Syscalls> system_v4l2_syscalls() {
  static const std::shared_ptr<V4l2Syscalls> sys = std::make_shared<SystemV4l2>();
  return sys;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

// ---- FourCC -----------------------------------------------------------------------------

std::uint32_t parse_fourcc(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  // After trimming, a text that is not exactly four characters long falls back to MJPG: " yuyv "
  // gives YUYV, while "" and "jpeg2" give MJPG.
  if (e - b != 4) return kFourccMjpg;
  char c[4];
  for (int i = 0; i < 4; ++i) {
    char ch = text[b + i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    c[i] = ch;
  }
  return make_fourcc(c[0], c[1], c[2], c[3]);
}

std::string fourcc_text(std::uint32_t code) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    // The lowest byte holds the first character. Bytes outside printable ASCII stay '?', so a code
    // from a driver can be put in a log line.
    const auto ch = static_cast<unsigned char>((code >> (8 * i)) & 0xFF);
    if (ch >= 0x20 && ch < 0x7F) s[i] = static_cast<char>(ch);
  }
  return s;
}

// ---- V4L2 device ------------------------------------------------------------------------

V4l2Device::V4l2Device(std::shared_ptr<V4l2Syscalls> sys) : sys_(std::move(sys)) {}

V4l2Device::~V4l2Device() { close(); }

// Opens the device, negotiates format and rate, and maps the buffers without starting the stream;
// the first read() does that. Everything is gathered in a local Stream that moves into stream_
// only at the end, so a failed open leaves the object closed.
Result<std::pair<std::uint32_t, std::uint32_t>, CaptureError> V4l2Device::open(
    const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::uint32_t fourcc) {
  close();
  if (path.find('\0') != std::string::npos) {
    return err(CaptureError{"device path contains a NUL byte"});
  }
  // Non-blocking mode makes a dequeue with no frame ready return EAGAIN at once, which leaves the
  // waiting to the bounded poll in read().
  const int fd = sys_->open(path.c_str(), O_RDWR | O_NONBLOCK);
  // The bare system text: the caller knows the path and names it where it logs.
  if (fd < 0) return err(CaptureError{os_error_text(-fd)});

  Stream stream;
  stream.fd = fd;
  // Undoes a partial open: it unmaps the buffers mapped so far and then closes the descriptor.
  // Each error exit from here on has to go through it, or both would leak.
  auto fail = [&](std::string text) {
    for (const Mapping& m : stream.buffers) sys_->munmap(m.addr, m.length);
    sys_->close(fd);
    return err(CaptureError{std::move(text)});
  };

  v4l2_format vf{};
  vf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Reading the current format first shows whether this is a capture device at all, and fills the
  // fields that the following set request leaves as they are.
  if (int rc = sys_->ioctl(fd, VIDIOC_G_FMT, &vf); rc < 0) {
    if (-rc == ENOTTY || -rc == EINVAL) {
      return fail(fmt::format("{}: not a video capture device ({})", path, os_error_text(-rc)));
    }
    return fail(fmt::format("{}: VIDIOC_G_FMT: {}", path, os_error_text(-rc)));
  }
  vf.fmt.pix.width = width;
  vf.fmt.pix.height = height;
  vf.fmt.pix.pixelformat = fourcc;
  if (int rc = sys_->ioctl(fd, VIDIOC_S_FMT, &vf); rc < 0) {
    return fail(fmt::format("{}: VIDIOC_S_FMT: {}", path, os_error_text(-rc)));
  }
  // A driver may answer the set request with success and a different format. A changed pixel
  // format is refused here, but a changed size is handed back for the caller to judge.
  if (vf.fmt.pix.pixelformat != fourcc) {
    return fail(fmt::format("{}: asked for {}, driver gave {}", path, fourcc_text(fourcc),
                            fourcc_text(vf.fmt.pix.pixelformat)));
  }

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Setting the rate is best effort, so a failure here does not fail the open. The value is a
  // frame period: 30 fps becomes 1/30 s, and 0 fps is treated as 1.
  if (sys_->ioctl(fd, VIDIOC_G_PARM, &parm) >= 0) {
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = std::max<std::uint32_t>(fps, 1);
    (void)sys_->ioctl(fd, VIDIOC_S_PARM, &parm);  // the camera may keep its own rate
  }

  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (int rc = sys_->ioctl(fd, VIDIOC_REQBUFS, &req); rc < 0) {
    return fail(fmt::format("{}: VIDIOC_REQBUFS: {}", path, os_error_text(-rc)));
  }
  if (req.count == 0) return fail(fmt::format("{}: the driver granted no buffers", path));
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (int rc = sys_->ioctl(fd, VIDIOC_QUERYBUF, &buf); rc < 0) {
      return fail(fmt::format("{}: VIDIOC_QUERYBUF: {}", path, os_error_text(-rc)));
    }
    if (buf.length == 0) return fail(fmt::format("{}: buffer {} has no memory", path, i));
    int merr = 0;
    void* addr = sys_->mmap(buf.length, fd, buf.m.offset, &merr);
    if (addr == nullptr) return fail(fmt::format("{}: mmap: {}", path, os_error_text(-merr)));
    stream.buffers.push_back({addr, buf.length});
  }
  stream_ = std::move(stream);
  return std::pair<std::uint32_t, std::uint32_t>{vf.fmt.pix.width, vf.fmt.pix.height};
}

// Waits up to kDequeueWaitMs for one frame and returns a copy of it. The first call queues the
// mapped buffers and starts the stream; a later call first returns the buffer taken by the
// previous one, so at most one is kept from the driver.
Result<DeviceFrame, CaptureError> V4l2Device::read() {
  if (!stream_) return err(CaptureError{"device not open"});
  Stream& s = *stream_;
  if (!s.started) {
    for (std::uint32_t i = 0; i < s.buffers.size(); ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (int rc = sys_->ioctl(s.fd, VIDIOC_QBUF, &buf); rc < 0)
        return err(CaptureError{os_error_text(-rc)});
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int rc = sys_->ioctl(s.fd, VIDIOC_STREAMON, &type); rc < 0)
      return err(CaptureError{os_error_text(-rc)});
    s.started = true;
  } else if (s.handed_out) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = *s.handed_out;
    s.handed_out.reset();
    if (int rc = sys_->ioctl(s.fd, VIDIOC_QBUF, &buf); rc < 0)
      return err(CaptureError{os_error_text(-rc)});
  }

  // A fixed deadline keeps interruptions and false wake-ups from extending the wait, since each
  // round polls only for what is left.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDequeueWaitMs);
  v4l2_buffer buf{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The cast drops fractions, so less than one millisecond remaining already counts as a
    // timeout.
    if (left <= 0) return err(CaptureError{"VIDIOC_DQBUF"});
    const int ready = sys_->poll_readable(s.fd, static_cast<int>(left));
    if (ready == -EINTR) continue;
    if (ready < 0) return err(CaptureError{os_error_text(-ready)});
    if (ready == 0) return err(CaptureError{"VIDIOC_DQBUF"});
    buf = v4l2_buffer{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    const int rc = sys_->ioctl(s.fd, VIDIOC_DQBUF, &buf);
    // The poll can report an event although no filled buffer is available; the loop then waits
    // again within the same deadline.
    if (rc == -EAGAIN) continue;
    if (rc < 0) return err(CaptureError{os_error_text(-rc)});
    break;
  }
  // The index comes from the driver and is used to address s.buffers, so it is checked first.
  if (buf.index >= s.buffers.size()) {
    return err(CaptureError{fmt::format("driver returned unknown buffer {}", buf.index)});
  }
  // Noted before the size check below, so that a buffer rejected as empty is also queued again by
  // the next read.
  s.handed_out = buf.index;
  const Mapping& m = s.buffers[buf.index];
  // The driver's byte count is capped at the mapped length, so the copy cannot run past the
  // mapping.
  const std::size_t n = std::min<std::size_t>(m.length, buf.bytesused);
  if (n == 0) return err(CaptureError{"empty buffer"});
  const auto* src = static_cast<const std::uint8_t*>(m.addr);
  DeviceFrame frame;
  FrameBufferPool::Buffer bytes = pool_->take();
  // The bytes are copied because the driver overwrites the mapped buffer once it is queued again,
  // while the frame may live longer.
  bytes.assign(src, src + n);
  frame.bytes = FrameBufferPool::share(std::move(bytes), pool_);
  frame.timestamp_s = static_cast<double>(buf.timestamp.tv_sec) +
                      static_cast<double>(buf.timestamp.tv_usec) / 1'000'000.0;
  return frame;
}

// Stops the stream before unmapping, so the driver is no longer filling the buffers when they go
// away. Calling it on a closed device does nothing, which lets open() and the destructor call it
// unconditionally.
void V4l2Device::close() {
  if (!stream_) return;
  Stream& s = *stream_;
  if (s.started) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)sys_->ioctl(s.fd, VIDIOC_STREAMOFF, &type);  // a vanished device is no error
  }
  for (const Mapping& m : s.buffers) sys_->munmap(m.addr, m.length);
  sys_->close(s.fd);
  stream_.reset();
}

// ---- Device capture ---------------------------------------------------------------------

double reopen_backoff_s(std::uint32_t failures) noexcept {
  // The argument counts consecutive failures including the current one. The first is retried at
  // once, and from the sixth on the wait stays at 2 s.
  switch (failures) {
    case 0:
    case 1:
      return 0.0;
    case 2:
      return 0.05;
    case 3:
      return 0.2;
    case 4:
      return 0.5;
    case 5:
      return 1.0;
    default:
      return 2.0;
  }
}

Result<std::unique_ptr<DeviceCapture>, CaptureError> DeviceCapture::create(
    std::string label, std::string device, std::uint32_t fourcc, std::uint32_t width,
    std::uint32_t height, std::uint32_t fps, std::shared_ptr<Clock> clock, StopFlag stop,
    std::unique_ptr<VideoDevice> video, SleepFn sleep) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) {
    return err(CaptureError{fmt::format("camera \"{}\": size {}x{} is outside 1..{} per side",
                                        label, width, height, kMaxImageSide)});
  }
  if (fourcc != kFourccMjpg && fourcc != kFourccYuyv) {
    return err(CaptureError{fmt::format(
        "camera \"{}\": pixel format {} cannot be captured; use MJPG (or YUYV, which is "
        "converted to I420)",
        label, fourcc_text(fourcc))});
  }
  // In YUYV two neighbouring pixels share one pair of chroma samples, so a row must hold whole
  // pairs.
  if (fourcc == kFourccYuyv && (width & 1u) != 0) {
    return err(
        CaptureError{fmt::format("camera \"{}\": YUYV needs an even width, not {}", label, width)});
  }
  if (!clock) return err(CaptureError{fmt::format("camera \"{}\": no clock", label)});
  std::unique_ptr<DeviceCapture> c(new DeviceCapture());
  c->label_ = std::move(label);
  c->device_ = std::move(device);
  c->video_ = video ? std::move(video) : std::make_unique<V4l2Device>();
  c->clock_ = std::move(clock);
  // Without a flag from the caller a private one is made, so read() can test it without a null
  // check; nothing outside can then stop the capture through it.
  c->stop_ = stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false);
  c->sleep_ = sleep ? std::move(sleep) : SleepFn(default_sleep);
  c->width_ = width;
  c->height_ = height;
  c->fps_ = std::max<std::uint32_t>(fps, 1);
  c->fourcc_ = fourcc;
  return c;
}

DeviceCapture::~DeviceCapture() {
  if (video_) video_->close();
}

double DeviceCapture::map_timestamp(double t, double now) {
  // A repeated or backward timestamp means the device clock restarted, so the old offset no longer
  // applies. This frame gets the local time and the next one starts a new estimate.
  if (last_device_s_ && t <= *last_device_s_) {
    offset_s_.reset();
    last_device_s_.reset();
    return now;
  }
  last_device_s_ = t;
  const double d = now - t;
  // After ten seconds the offset is replaced even by a larger one. The minimum alone could only
  // shrink and would not follow a device clock that runs slow.
  if (now - anchor_s_ >= 10.0) {
    anchor_s_ = now;
    offset_s_ = d;
  } else if (!offset_s_ || d < *offset_s_) {
    offset_s_ = d;
  }
  return t + *offset_s_;
}

// Handles one failed attempt: it counts the failure, waits out the backoff and, from the third
// failure in a row, closes an open device so that read() opens it afresh. It returns false only
// when the stop flag is set.
bool DeviceCapture::reopen_capture(const std::string& message) {
  last_error_ = message;
  counters_->missed_reads.fetch_add(1, std::memory_order_relaxed);
  failures_ += 1;
  const std::uint32_t n = failures_;
  const double backoff = reopen_backoff_s(n);
  if (backoff <= 0.0) {
    if (stop_->load()) return false;
  } else {
    double left = backoff;
    // Sleeping in slices of at most 20 ms lets a stop request end even a 2 s backoff quickly.
    while (left > 0.0) {
      if (stop_->load()) return false;
      const double slice = std::min(left, 0.02);
      sleep_(slice);
      left -= slice;
    }
  }
  if (n < 3) return true;
  // Failures of open() itself skip this block, so they neither count as reopens nor produce the
  // warning.
  if (opened_) {
    video_->close();
    opened_ = false;
    offset_s_.reset();
    last_device_s_.reset();
    counters_->reopens.fetch_add(1, std::memory_order_relaxed);
    TLOG_WARN(kCaptureLogTarget,
              "camera \"{}\" stopped responding ({} after {} failed reads); reopening it \u2014 "
              "check the cable if this repeats",
              label_, message, n);
    TLOG_DEBUG(kCaptureLogTarget, "camera {}: reopening {}", label_, device_);
  }
  return true;
}

// Blocks until a frame is ready and returns nothing only after a stop. Open, size, read and
// conversion failures all go through reopen_capture and start the loop again.
std::optional<CapturedFrame> DeviceCapture::read() {
  for (;;) {
    if (stop_->load()) return std::nullopt;
    if (!opened_) {
      auto opened = video_->open(device_, width_, height_, fps_, fourcc_);
      if (!opened) {
        const std::string message = fmt::format("open failed ({})", opened.error().message());
        // A camera that never opens is retried without warnings (it may simply not be
        // plugged in yet); an info line names the path, once per distinct reason.
        if (message != last_logged_open_error_) {
          last_logged_open_error_ = message;
          TLOG_INFO(kCaptureLogTarget, "camera \"{}\" cannot open {}: {}; retrying", label_,
                    device_, message);
        }
        if (!reopen_capture(message)) return std::nullopt;
        continue;
      }
      if (opened->first != width_ || opened->second != height_) {
        // Closed here because opened_ is still false, so reopen_capture would not close it.
        video_->close();
        const std::string message = fmt::format("driver gave {}x{}, not the declared {}x{}",
                                                opened->first, opened->second, width_, height_);
        if (!reopen_capture(message)) return std::nullopt;
        continue;
      }
      opened_ = true;
      last_logged_open_error_.clear();
    }
    auto frame = video_->read();
    if (!frame) {
      if (!reopen_capture(fmt::format("read failed ({})", frame.error().message())))
        return std::nullopt;
      continue;
    }
    FramePixels pixels;
    if (fourcc_ == kFourccYuyv) {
      const auto& bytes = *frame->bytes;
      auto i420 = yuyv_to_i420(bytes.data(), bytes.size(), width_, height_);
      if (!i420) {
        if (!reopen_capture(fmt::format("read failed ({})", i420.error().message()))) {
          return std::nullopt;
        }
        continue;
      }
      pixels = FramePixels::i420(share_bytes(std::move(i420->data)), width_, height_);
    } else {
      pixels = FramePixels::jpeg(std::move(frame->bytes));
    }
    // Reset only once a usable frame exists, so a stream that delivers unconvertible data still
    // reaches the reopen threshold.
    failures_ = 0;
    const double now = clock_->mono_s();
    return CapturedFrame{std::move(pixels), map_timestamp(frame->timestamp_s, now)};
  }
}

// ---- Synthetic capture ------------------------------------------------------------------

FramePixels synthetic_frame(std::uint32_t w, std::uint32_t h, std::uint64_t n,
                            const std::shared_ptr<FrameBufferPool>& pool) {
  FrameBufferPool::Buffer buf = pool ? pool->take() : FrameBufferPool::Buffer();
  // Filling with 128 sets the chroma planes to neutral grey; the loop below then overwrites the
  // luma plane.
  buf.assign(i420_size(w, h), 128);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = buf.data() + std::size_t{y} * w;
    // Each luma value is (7n + y + x) mod 256, so the gradient shifts with the frame number: n=2,
    // y=3, x=5 gives 22.
    const std::uint64_t base = 7 * n + y;
    for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>((base + x) & 0xFF);
  }
  const std::uint32_t bw = std::min<std::uint32_t>(w, 64);
  const std::uint32_t bh = std::min<std::uint32_t>(h, 64);
  // The modulus keeps the bright block inside the picture: at w=640 there are 577 positions, so
  // n=60 gives 660 mod 577 = 83. For widths up to 64 the modulus is 1, which gives 0 and avoids
  // dividing by zero.
  const std::uint64_t left = (11 * n) % (std::uint64_t{w} - bw + 1);
  const std::uint64_t top = (7 * n) % (std::uint64_t{h} - bh + 1);
  for (std::uint32_t y = 0; y < bh; ++y) {
    std::uint8_t* row = buf.data() + (top + y) * w + left;
    std::memset(row, 235, bw);
  }
  return FramePixels::i420(
      pool ? FrameBufferPool::share(std::move(buf), pool) : share_bytes(std::move(buf)), w, h);
}

Result<std::unique_ptr<SyntheticCapture>, CaptureError> SyntheticCapture::create(
    std::string label, std::shared_ptr<Clock> clock, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps) {
  if (width > kMaxImageSide || height > kMaxImageSide) {
    return err(CaptureError{fmt::format("camera \"{}\": size {}x{} is above {} per side", label,
                                        width, height, kMaxImageSide)});
  }
  if (!clock) return err(CaptureError{fmt::format("camera \"{}\": no clock", label)});
  std::unique_ptr<SyntheticCapture> c(new SyntheticCapture());
  c->label_ = std::move(label);
  // The clock is read before the next statement moves the pointer away.
  c->next_due_s_ = clock->mono_s();
  c->clock_ = std::move(clock);
  c->width_ = width;
  c->height_ = height;
  c->fps_ = std::max<std::uint32_t>(fps, 1);
  return c;
}

std::optional<CapturedFrame> SyntheticCapture::read() {
  const double period = 1.0 / static_cast<double>(fps_);
  const double now = clock_->mono_s();
  // Waits until the frame is due, but for no longer than one period.
  if (next_due_s_ > now) default_sleep(std::min(next_due_s_ - now, period));
  const double due = next_due_s_;
  next_due_s_ = due + period;
  const double later = clock_->mono_s();
  // A short delay is caught up, but a longer one restarts the schedule from the present instead of
  // releasing a burst of frames. At 10 fps with the next frame due at 5.1, being at 5.15 changes
  // nothing, while 5.3 moves the due time to 5.3.
  if (later - period > next_due_s_) next_due_s_ = later;
  // The frame is stamped with its scheduled time, so sleep jitter does not show in the timestamps.
  CapturedFrame frame{synthetic_frame(width_, height_, frames_, pool_), due};
  frames_ += 1;
  return frame;
}

}  // namespace teleop
