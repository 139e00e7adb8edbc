/*
 * Tests camera capture in layers, each with the one below replaced by a fake. V4l2Device runs over
 * simulated system calls, DeviceCapture over a scripted device with a manual clock and a recorded
 * sleep, and the synthetic source over a manual clock alone. Because sleeping just adds to a
 * counter, back-off times can be compared exactly without waiting. Scripts are consumed from the
 * front, and an empty one means failure, so a test ends its capture loop by setting the stop flag,
 * usually from inside an open.
 */
#include "media/capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "media/image.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace teleop::capture_test {
namespace {

using testing::LogCapture;
using testing::ManualClock;

// ---- FourCC -----------------------------------------------------------------------------

TEST(ParseFourcc, Texts) {
  struct Case {
    const char* text;
    const char* code;
  };
  // Text is trimmed and upper-cased, and anything that is not then four characters long falls back
  // to MJPG: "mjpeg" has five and "abc" three. An inner blank counts as a character, so "ab d" is
  // kept.
  const Case cases[] = {{" mjpg ", "MJPG"},   {"YUYV", "YUYV"},  {"yuyv", "YUYV"},
                        {"", "MJPG"},         {"mjpeg", "MJPG"}, {"abc", "MJPG"},
                        {"\tnv12\n", "NV12"}, {"ab d", "AB D"}};
  for (const Case& c : cases) {
    EXPECT_EQ(fourcc_text(parse_fourcc(c.text)), c.code) << '"' << c.text << '"';
  }
  // The codes must equal the kernel's own constants, since they are handed to the driver as they
  // are.
  EXPECT_EQ(parse_fourcc("MJPG"), static_cast<std::uint32_t>(V4L2_PIX_FMT_MJPEG));
  EXPECT_EQ(parse_fourcc("YUYV"), static_cast<std::uint32_t>(V4L2_PIX_FMT_YUYV));
}

// ---- V4L2 device over simulated system calls ---------------------------------------------

struct FakeFrame {
  std::vector<std::uint8_t> bytes;
  // Kept apart from the size of bytes so that a test can report too many or no bytes used, as a
  // driver might.
  std::uint32_t bytesused;
  long sec;
  long usec;
};

// Plays the driver for one file descriptor, 7. Calls return a negative error number on failure
// instead of setting errno. The public fields either steer the driver or count what the device did
// to it.
class FakeV4l2 final : public V4l2Syscalls {
 public:
  bool exists = true;
  bool is_video = true;
  std::uint32_t driver_fourcc = 0;  // 0: accept what is asked
  // Zero leaves the size as it was asked for.
  std::uint32_t driver_w = 0, driver_h = 0;
  std::uint32_t granted = 4;
  std::size_t buffer_size = 64;
  // A positive error number; it is negated when a buffer is taken out.
  int dqbuf_error = 0;
  std::deque<FakeFrame> frames;

  int opens = 0, closes = 0, unmaps = 0, streamons = 0, streamoffs = 0;
  std::uint32_t fps_denominator = 0;
  // Indices of the buffers the driver holds, oldest first. The front one is filled next, and a
  // buffer that is not given back stays out of this list.
  std::vector<std::uint32_t> queued;
  std::vector<std::vector<std::uint8_t>> memory;

  int open(const char*, int flags) override {
    // Non-blocking mode is required so that taking a buffer reports EAGAIN instead of hanging when
    // no frame is there.
    EXPECT_EQ(flags & O_NONBLOCK, O_NONBLOCK);
    if (!exists) return -ENOENT;
    ++opens;
    return 7;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    EXPECT_EQ(fd, 7);
    switch (request) {
      case VIDIOC_G_FMT: {
        // This is the error an ordinary device such as /dev/null gives for a video request.
        if (!is_video) return -ENOTTY;
        auto* f = static_cast<v4l2_format*>(arg);
        f->fmt.pix.width = 1920;
        f->fmt.pix.height = 1080;
        f->fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (driver_fourcc) f->fmt.pix.pixelformat = driver_fourcc;
        if (driver_w) f->fmt.pix.width = driver_w;
        if (driver_h) f->fmt.pix.height = driver_h;
        return 0;
      }
      case VIDIOC_G_PARM:
        return 0;
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        EXPECT_EQ(p->parm.capture.timeperframe.numerator, 1u);
        fps_denominator = p->parm.capture.timeperframe.denominator;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Four buffers are requested, but the driver answers with its own count, which may be
        // lower or zero.
        EXPECT_EQ(r->count, 4u);
        EXPECT_EQ(r->memory, V4L2_MEMORY_MMAP);
        r->count = granted;
        memory.assign(granted, std::vector<std::uint8_t>(buffer_size));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->length = static_cast<std::uint32_t>(buffer_size);
        // The offset encodes the buffer index, which mmap divides back out: buffer 1 is reported
        // at 4096 and maps to memory[1].
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF:
        queued.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_DQBUF: {
        if (dqbuf_error) return -dqbuf_error;
        // A frame is delivered only if the device has also queued a buffer for it. A device that
        // forgot to give buffers back would run dry here.
        if (frames.empty() || queued.empty()) return -EAGAIN;
        auto* b = static_cast<v4l2_buffer*>(arg);
        const std::uint32_t idx = queued.front();
        queued.erase(queued.begin());
        FakeFrame f = frames.front();
        frames.pop_front();
        // The copy is limited to the buffer, while the bytes used are reported unchanged below, so
        // the device itself has to clamp them.
        std::memcpy(memory[idx].data(), f.bytes.data(), std::min(f.bytes.size(), buffer_size));
        b->index = idx;
        b->bytesused = f.bytesused;
        b->timestamp.tv_sec = f.sec;
        b->timestamp.tv_usec = f.usec;
        return 0;
      }
      case VIDIOC_STREAMON:
        ++streamons;
        return 0;
      case VIDIOC_STREAMOFF:
        ++streamoffs;
        return 0;
      default:
        return -EINVAL;
    }
  }
  void* mmap(std::size_t length, int, std::int64_t offset, int*) override {
    EXPECT_EQ(length, buffer_size);
    return memory.at(static_cast<std::size_t>(offset / 4096)).data();
  }
  void munmap(void*, std::size_t) override { ++unmaps; }
  int poll_readable(int, int timeout_ms) override {
    // One wait may last at most a second, which bounds how long a silent camera can hold a read.
    EXPECT_LE(timeout_ms, 1000);
    // A failing device reports itself readable, so the read goes on to take a buffer and meets the
    // error there.
    if (dqbuf_error) return 1;
    return frames.empty() ? 0 : 1;
  }
  void close(int) override { ++closes; }
};

TEST(V4l2Device, OpenNegotiatesAndMapsBuffers) {
  auto sys = std::make_shared<FakeV4l2>();
  sys->granted = 2;  // the driver may grant another count
  V4l2Device dev(sys);
  auto size = dev.open("/dev/video0", 640, 480, 30, kFourccMjpg);
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(size->first, 640u);
  EXPECT_EQ(size->second, 480u);
  EXPECT_EQ(sys->fps_denominator, 30u);
  EXPECT_EQ(sys->memory.size(), 2u);

  // The buffer holds 64 bytes but reports ten used, so ten are returned. The timestamp joins both
  // parts: 12 s and 500000 microseconds make 12.5.
  sys->frames.push_back({std::vector<std::uint8_t>(64, 0xAB), 10, 12, 500000});
  sys->frames.push_back({std::vector<std::uint8_t>(64, 0xCD), 500, 13, 0});  // bytesused > length
  auto f1 = dev.read();
  ASSERT_TRUE(f1.ok()) << f1.error().message();
  EXPECT_EQ(sys->streamons, 1);
  EXPECT_EQ(f1->bytes->size(), 10u);
  EXPECT_EQ((*f1->bytes)[0], 0xAB);
  EXPECT_DOUBLE_EQ(f1->timestamp_s, 12.5);
  auto f2 = dev.read();
  ASSERT_TRUE(f2.ok()) << f2.error().message();
  EXPECT_EQ(f2->bytes->size(), 64u);  // the smaller of length and bytes used
  EXPECT_EQ((*f1->bytes)[0], 0xAB);   // the first frame was copied out, not aliased
  // Both buffers queued at start; the first one handed out was queued again.
  EXPECT_EQ(sys->queued.size(), 1u);

  dev.close();
  EXPECT_EQ(sys->streamoffs, 1);
  // One unmap for each of the two granted buffers, not for the four requested.
  EXPECT_EQ(sys->unmaps, 2);
  EXPECT_EQ(sys->closes, 1);
  dev.close();  // closing a closed device does nothing
  EXPECT_EQ(sys->closes, 1);
  auto after = dev.read();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "device not open");
}

TEST(V4l2Device, OpenFailures) {
  struct Case {
    const char* name;
    void (*setup)(FakeV4l2&);
    // A std::string and not a C string, so that one path can hold a NUL byte. Its length is given
    // as 12: eight characters, the NUL and three more.
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"missing device", [](FakeV4l2& s) { s.exists = false; }, "/dev/v4l/by-id/usb-cam",
       "No such file or directory (os error 2)"},
      {"not a video device", [](FakeV4l2& s) { s.is_video = false; }, "/dev/null",
       "/dev/null: not a video capture device (Inappropriate ioctl for device (os error 25))"},
      {"driver refuses the format", [](FakeV4l2& s) { s.driver_fourcc = V4L2_PIX_FMT_YUYV; },
       "/dev/video2", "/dev/video2: asked for MJPG, driver gave YUYV"},
      {"no buffers", [](FakeV4l2& s) { s.granted = 0; }, "/dev/video2",
       "/dev/video2: the driver granted no buffers"},
      {"NUL in the path", [](FakeV4l2&) {}, std::string("/dev/vid\0eo0", 12),
       "device path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<FakeV4l2>();
    c.setup(*sys);
    V4l2Device dev(sys);
    auto r = dev.open(c.path, 640, 480, 30, kFourccMjpg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.expected);
    // Holds for each case: where the open was not reached both counts are zero, and where a later
    // step failed the descriptor was closed once.
    EXPECT_EQ(sys->closes, sys->opens);  // nothing left open
    EXPECT_EQ(sys->unmaps, 0);
  }
}

TEST(V4l2Device, ReadFailures) {
  struct Case {
    const char* name;
    void (*setup)(FakeV4l2&);
    std::string expected;
  };
  const Case cases[] = {
      {"no buffer within the wait", [](FakeV4l2&) {}, "VIDIOC_DQBUF"},
      {"empty buffer",
       [](FakeV4l2& s) {
         s.frames.push_back({{1}, 0, 1, 0});
       },
       "empty buffer"},
      {"device gone", [](FakeV4l2& s) { s.dqbuf_error = ENODEV; }, "No such device (os error 19)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<FakeV4l2>();
    V4l2Device dev(sys);
    ASSERT_TRUE(dev.open("/dev/video0", 640, 480, 30, kFourccMjpg).ok());
    // The fault is set up after a successful open, so the failure belongs to the read.
    c.setup(*sys);
    auto r = dev.read();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

// Uses the default constructor, and with it the system's own calls, to check that the simulated
// error texts match what Linux reports. A failed open leaves the device closed, so the read says
// so.
TEST(V4l2Device, RealSystemCallsGiveClearErrors) {
  V4l2Device dev;
  auto missing = dev.open("/dev/teleop-no-such-camera", 640, 480, 30, kFourccMjpg);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto null_dev = dev.open("/dev/null", 640, 480, 30, kFourccMjpg);
  ASSERT_FALSE(null_dev.ok());
  EXPECT_EQ(null_dev.error().message(),
            "/dev/null: not a video capture device (Inappropriate ioctl for device (os error 25))");
  auto read = dev.read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "device not open");
}

// ---- Device capture over a scripted device ----------------------------------------------

class ScriptedDevice final : public VideoDevice {
 public:
  // Results are handed out in order. Once the list is empty, each open fails like a missing path,
  // so a device with no script can't be opened.
  std::deque<Result<std::pair<std::uint32_t, std::uint32_t>, CaptureError>> opens;
  std::deque<Result<DeviceFrame, CaptureError>> reads;
  // Called inside open, after the call was counted and before its result is returned. A test can
  // thus look at the state left by the previous attempt.
  std::function<void()> on_open;
  const double* slept = nullptr;
  std::vector<double> open_times;  // total back-off slept before each open
  int open_calls = 0, close_calls = 0, read_calls = 0;

  Result<std::pair<std::uint32_t, std::uint32_t>, CaptureError> open(const std::string&,
                                                                     std::uint32_t, std::uint32_t,
                                                                     std::uint32_t,
                                                                     std::uint32_t) override {
    ++open_calls;
    open_times.push_back(slept ? *slept : 0.0);
    if (on_open) on_open();
    if (opens.empty()) return err(CaptureError{"No such file or directory (os error 2)"});
    auto r = opens.front();
    opens.pop_front();
    return r;
  }
  Result<DeviceFrame, CaptureError> read() override {
    ++read_calls;
    if (reads.empty()) return err(CaptureError{"VIDIOC_DQBUF"});
    auto r = reads.front();
    reads.pop_front();
    return r;
  }
  void close() override { ++close_calls; }
};

// Builds a DeviceCapture over a scripted device and replaces its sleep. The sleep function and the
// device point into the rig, so the rig has to stay where it was built while the capture is in
// use.
struct CaptureRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5.0);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  double slept = 0.0;
  std::vector<double> slices;
  // Not owned: the capture takes the device over, and this pointer is valid as long as the capture
  // lives.
  ScriptedDevice* dev = nullptr;
  std::unique_ptr<DeviceCapture> cap;

  explicit CaptureRig(std::uint32_t fourcc = kFourccMjpg, std::uint32_t w = 640,
                      std::uint32_t h = 480) {
    auto d = std::make_unique<ScriptedDevice>();
    dev = d.get();
    dev->slept = &slept;
    auto made = DeviceCapture::create("wrist", "/dev/v4l/by-id/cam", fourcc, w, h, 30, clock, stop,
                                      std::move(d), [this](double s) {
                                        // Waits are cut into slices of at most 20 ms, so a stop
                                        // request is noticed quickly even during a two-second
                                        // back-off. The tiny extra allows for rounding.
                                        EXPECT_LE(s, 0.02 + 1e-12);
                                        slices.push_back(s);
                                        // Sleeping raises this total but does not move the manual
                                        // clock.
                                        slept += s;
                                      });
    EXPECT_TRUE(made.ok());
    cap = std::move(made).value();
  }
  // Stop once the device has been opened `n` times.
  void stop_after_opens(int n) {
    dev->on_open = [this, n] {
      // A read that keeps failing retries until the flag is set. Setting it from inside the nth
      // open fixes the number of attempts exactly.
      if (dev->open_calls >= n) stop->store(true);
    };
  }
  // The waits between neighbouring opens, taken from the total slept at each one. Eight opens
  // therefore give seven values.
  std::vector<double> backoffs() const {
    std::vector<double> out;
    for (std::size_t i = 1; i < dev->open_times.size(); ++i) {
      out.push_back(dev->open_times[i] - dev->open_times[i - 1]);
    }
    return out;
  }
};

// Just the start and end markers of a JPEG. That suffices here because the capture passes JPEG
// bytes on without decoding them.
DeviceFrame jpeg_frame(double ts) { return {share_bytes({0xFF, 0xD8, 0xFF, 0xD9}), ts}; }

// The length is asserted first, since a shorter list would be read out of bounds in the loop.
void expect_backoffs(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

TEST(DeviceCapture, MissingPathRetriesWithBackoffAndNoReopen) {
  CaptureRig rig;
  rig.stop_after_opens(8);
  EXPECT_FALSE(rig.cap->read().has_value());
  EXPECT_EQ(rig.dev->open_calls, 8);
  // The first retry comes at once, then the wait grows and stays at two seconds.
  expect_backoffs(rig.backoffs(), {0.0, 0.05, 0.2, 0.5, 1.0, 2.0, 2.0});
  EXPECT_EQ(rig.cap->counters()->missed_reads.load(), 8u);
  // A reopen means losing a camera that had worked. This one has not opened yet, so its attempts
  // count as missed reads alone.
  EXPECT_EQ(rig.cap->counters()->reopens.load(), 0u);
  EXPECT_EQ(rig.cap->last_error(), "open failed (No such file or directory (os error 2))");
}

TEST(DeviceCapture, CameraThatNeverOpensRetriesWithoutWarnings) {
  // The real V4L2 access over a path that does not exist: the failure text is the system's
  // alone, the path appears in one info line, and no retry warns.
  LogCapture logs("zentrova_teleop=debug");
  auto sys = std::make_shared<FakeV4l2>();
  sys->exists = false;
  auto clock = std::make_shared<ManualClock>(5.0);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  double slept = 0.0;
  auto made = DeviceCapture::create("wrist", "/dev/v4l/by-id/usb-cam", kFourccMjpg, 640, 480, 30,
                                    clock, stop, std::make_unique<V4l2Device>(sys), [&](double s) {
                                      slept += s;
                                      // Ends the loop after ten seconds of waiting. The waits of
                                      // 0, 0.05, 0.2, 0.5 and 1 s and four of 2 s add up to 9.75
                                      // s, which makes ten opens, above the eight required below.
                                      if (slept >= 10.0) stop->store(true);
                                    });
  ASSERT_TRUE(made.ok());
  auto cap = std::move(made).value();
  EXPECT_FALSE(cap->read().has_value());
  EXPECT_GE(cap->counters()->missed_reads.load(), 8u);
  EXPECT_EQ(cap->counters()->reopens.load(), 0u);
  EXPECT_EQ(cap->last_error(), "open failed (No such file or directory (os error 2))");
  EXPECT_TRUE(logs.messages_at(log::Level::Warn).empty());
  const auto infos = logs.messages_at(log::Level::Info);
  // The reason is logged once although the open was retried many times, so an absent camera does
  // not flood the log.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0],
            "camera \"wrist\" cannot open /dev/v4l/by-id/usb-cam: open failed (No such file or "
            "directory (os error 2)); retrying");
}

TEST(DeviceCapture, UnpluggedWhileStreamingReopensOnce) {
  LogCapture logs("zentrova_teleop=debug");
  CaptureRig rig;
  // One open succeeds and two frames follow. After that both scripts are empty, so reads fail
  // first and then opens do too.
  rig.dev->opens.push_back(std::pair<std::uint32_t, std::uint32_t>{640, 480});
  rig.dev->reads.push_back(jpeg_frame(1.0));
  rig.dev->reads.push_back(jpeg_frame(1.033));
  ASSERT_TRUE(rig.cap->read().has_value());
  ASSERT_TRUE(rig.cap->read().has_value());
  EXPECT_TRUE(rig.cap->is_open());

  rig.stop_after_opens(5);  // the first reopen and three failing retries
  EXPECT_FALSE(rig.cap->read().has_value());
  EXPECT_EQ(rig.dev->read_calls, 5);  // two good reads, then three failed ones
  // Three failed reads in a row lead to one close. The later opens fail, so there is nothing more
  // to close.
  EXPECT_EQ(rig.dev->close_calls, 1);
  EXPECT_EQ(rig.cap->counters()->reopens.load(), 1u);
  // Three failed reads plus four failed opens. Both kinds raise the same counter.
  EXPECT_EQ(rig.cap->counters()->missed_reads.load(), 3u + 4u);
  // Failed reads: at once, after 50 ms, after 200 ms (then closed and reopened at once);
  // failed opens then back off 0.5, 1 and 2 s.
  expect_backoffs(rig.backoffs(), {0.25, 0.5, 1.0, 2.0});
  std::size_t reopen_warnings = 0;
  for (const auto& w : logs.messages_at(log::Level::Warn)) {
    if (w.find("stopped responding") != std::string::npos) {
      ++reopen_warnings;
      EXPECT_EQ(w,
                "camera \"wrist\" stopped responding (read failed (VIDIOC_DQBUF) after 3 failed "
                "reads); reopening it \u2014 check the cable if this repeats");
    }
  }
  EXPECT_EQ(reopen_warnings, 1u);
}

TEST(DeviceCapture, DriverSizeMismatchIsClosedAndRetried) {
  CaptureRig rig;
  // The open itself succeeds, but with a size other than the declared 640x480. The capture must
  // not stream at that size, so it closes the device and treats the open as failed.
  rig.dev->opens.push_back(std::pair<std::uint32_t, std::uint32_t>{320, 240});
  rig.stop_after_opens(2);
  EXPECT_FALSE(rig.cap->read().has_value());
  EXPECT_EQ(rig.dev->close_calls, 1);
  EXPECT_EQ(rig.cap->counters()->reopens.load(), 0u);
  // By now the second open has failed as well and its text has replaced the size message, which is
  // why a second rig is needed to see the first one.
  EXPECT_EQ(rig.cap->last_error(), "open failed (No such file or directory (os error 2))");
  // The first failure's text.
  CaptureRig rig2;
  rig2.dev->opens.push_back(std::pair<std::uint32_t, std::uint32_t>{320, 240});
  // Checks the error at the start of the second open, while the text of the first failure is still
  // in place.
  rig2.dev->on_open = [&] {
    if (rig2.dev->open_calls >= 2) {
      EXPECT_EQ(rig2.cap->last_error(), "driver gave 320x240, not the declared 640x480");
      rig2.stop->store(true);
    }
  };
  EXPECT_FALSE(rig2.cap->read().has_value());
}

TEST(DeviceCapture, TimestampMapping) {
  CaptureRig rig;
  struct Step {
    double device, now, expected;
  };
  // The offset is arrival minus device time, and the smallest one seen is kept because delays can
  // only add to it. The first gives 5.010, so device time 0.033 maps to 5.043 although it arrived
  // at 5.050. A repeated or backward time drops the offset. In the last row 5.45 is below 5.5 and
  // becomes the new offset.
  const Step steps[] = {
      {0.000, 5.010, 5.010}, {0.033, 5.050, 5.043},
      {0.066, 5.076, 5.076}, {0.066, 5.100, 5.100},  // repeated: arrival time, offset restarts
      {0.100, 5.200, 5.200}, {0.133, 5.250, 5.233},  // the smaller offset (5.100) is kept
      {0.050, 5.300, 5.300},                         // backwards
      {10.0, 15.5, 15.5},  // ten seconds after the anchor: re-anchored to the new offset
      {10.1, 15.55, 15.55},
  };
  for (const Step& s : steps) {
    EXPECT_NEAR(rig.cap->map_timestamp(s.device, s.now), s.expected, 1e-9)
        << s.device << " at " << s.now;
  }
}

TEST(DeviceCapture, FramesCarryTheMappedInstantAndJpegBytes) {
  CaptureRig rig;
  rig.dev->opens.push_back(std::pair<std::uint32_t, std::uint32_t>{640, 480});
  rig.dev->reads.push_back(jpeg_frame(100.0));
  rig.dev->reads.push_back(jpeg_frame(100.033));
  // Arrival at 5.010 of device time 100.0 sets an offset of -94.99. The second frame, 100.033,
  // then maps to 5.043, earlier than its arrival at 5.050. The two clocks need not share a
  // starting point.
  rig.clock->set(5.010);
  auto f1 = rig.cap->read();
  ASSERT_TRUE(f1.has_value());
  EXPECT_TRUE(f1->pixels.is_jpeg());
  EXPECT_EQ(f1->pixels.size(), 4u);
  EXPECT_NEAR(f1->capture_s, 5.010, 1e-9);
  rig.clock->set(5.050);
  auto f2 = rig.cap->read();
  ASSERT_TRUE(f2.has_value());
  EXPECT_NEAR(f2->capture_s, 5.043, 1e-9);
}

TEST(DeviceCapture, YuyvIsConvertedNotPassedOffAsJpeg) {
  CaptureRig rig(kFourccYuyv, 4, 2);
  rig.dev->opens.push_back(std::pair<std::uint32_t, std::uint32_t>{4, 2});
  rig.dev->reads.push_back(
      DeviceFrame{share_bytes({1, 100, 2, 200, 3, 10, 4, 20, 5, 100, 6, 200, 7, 10, 8, 20}), 1.0});
  // A 4x2 YUYV image needs 16 bytes, so these three can't be converted.
  rig.dev->reads.push_back(DeviceFrame{share_bytes({1, 2, 3}), 1.1});  // short buffer
  auto f = rig.cap->read();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->pixels.is_i420());
  EXPECT_EQ(f->pixels.width, 4u);
  EXPECT_EQ(f->pixels.height, 2u);
  // Eight luma values come first, then two U and two V. Both source rows carry the same chroma, so
  // the halved height gives 100, 10 and 200, 20.
  EXPECT_EQ(*f->pixels.data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 100, 10, 200, 20}));
  // The short buffer is a failed read like any other: retried, then the device is reopened.
  rig.stop_after_opens(2);
  EXPECT_FALSE(rig.cap->read().has_value());
  // The short buffer and two reads from the empty script make three failed reads, and the failed
  // reopen is the fourth miss.
  EXPECT_EQ(rig.cap->counters()->missed_reads.load(), 4u);
  EXPECT_EQ(rig.cap->counters()->reopens.load(), 1u);
}

TEST(DeviceCapture, UnsupportedSetupsAreRefused) {
  auto clock = std::make_shared<ManualClock>();
  struct Case {
    std::uint32_t fourcc, w, h;
    std::string expected;
  };
  const Case cases[] = {
      {make_fourcc('R', 'G', 'B', '3'), 640, 480,
       "camera \"top\": pixel format RGB3 cannot be captured; use MJPG (or YUYV, which is "
       "converted to I420)"},
      {kFourccYuyv, 641, 480, "camera \"top\": YUYV needs an even width, not 641"},
      {kFourccMjpg, 0, 480, "camera \"top\": size 0x480 is outside 1..16384 per side"},
      {kFourccMjpg, 640, 20000, "camera \"top\": size 640x20000 is outside 1..16384 per side"},
  };
  for (const Case& c : cases) {
    auto made = DeviceCapture::create("top", "/dev/video0", c.fourcc, c.w, c.h, 30, clock, nullptr);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.expected);
  }
  EXPECT_FALSE(SyntheticCapture::create("top", clock, 20000, 10, 30).ok());
}

// ---- Synthetic capture ------------------------------------------------------------------

TEST(SyntheticFrame, RampAndMovingSquare) {
  // Frame 0 puts the square in the corner, where it has no left neighbour. The larger numbers make
  // its position wrap around.
  for (std::uint64_t n : {0ull, 1ull, 7ull, 100ull, 1000ull}) {
    SCOPED_TRACE(n);
    const FramePixels px = synthetic_frame(640, 480, n);
    ASSERT_TRUE(px.is_i420());
    ASSERT_EQ(px.size(), 640u * 480u * 3u / 2u);
    const auto& d = *px.data;
    // 577 is 640 - 64 + 1 and 417 is 480 - 64 + 1, so the 64-pixel square stays inside the image.
    // For frame 100 that gives 1100 % 577 = 523 and 700 % 417 = 283.
    const std::size_t left = (11 * n) % 577;
    const std::size_t top = (7 * n) % 417;
    auto luma = [&](std::size_t x, std::size_t y) { return d[y * 640 + x]; };
    auto ramp = [&](std::size_t x, std::size_t y) {
      return static_cast<std::uint8_t>((7 * n + x + y) % 256);
    };
    EXPECT_EQ(luma(left, top), 235);
    EXPECT_EQ(luma(left + 63, top + 63), 235);
    // The pixels just outside the square must belong to the ramp, which pins its edges exactly. A
    // neighbour is checked only if it lies inside the frame.
    if (left > 0) {
      EXPECT_EQ(luma(left - 1, top), ramp(left - 1, top));
    }
    if (left + 64 < 640) {
      EXPECT_EQ(luma(left + 64, top), ramp(left + 64, top));
    }
    if (top + 64 < 480) {
      EXPECT_EQ(luma(left, top + 64), ramp(left, top + 64));
    }
    // Samples every 997th chroma byte instead of testing all 153600; 128 is neutral, so the
    // picture is grey.
    for (std::size_t i = 640 * 480; i < d.size(); i += 997) EXPECT_EQ(d[i], 128);
  }
  // Frames smaller than the square are all square.
  const FramePixels small = synthetic_frame(10, 4, 3);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ((*small.data)[i], 235);
  // Forty luma bytes plus two chroma planes of 5x2 make 60.
  EXPECT_EQ(small.size(), 40u + 2u * 5u * 2u);
}

TEST(SyntheticCapture, InstantsStepByOnePeriodAndSkipAheadWhenBehind) {
  auto clock = std::make_shared<ManualClock>(2.0);
  auto cap = SyntheticCapture::create("sim", clock, 64, 48, 30).value();
  // There is no device that could miss a read or be reopened, so callers have to expect a null
  // here.
  EXPECT_EQ(cap->counters(), nullptr);
  for (int i = 0; i < 6; ++i) {
    clock->set(2.0 + i / 30.0);  // keeping up
    auto f = cap->read();
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(f->capture_s, 2.0 + i / 30.0, 1e-9) << i;
    // The picture depends on the frame number alone, so a consumer can work out which frame it
    // received.
    EXPECT_EQ(*f->pixels.data, *synthetic_frame(64, 48, static_cast<std::uint64_t>(i)).data);
  }
  // A second behind: this frame keeps its due instant, the next one starts again from now
  // instead of bursting through the missed ones.
  clock->set(3.5);
  // Frame 6 was due at 2.2 and keeps that instant although the clock says 3.5. The following one
  // would be due at about 2.233, is behind too, and moves to 3.5.
  EXPECT_NEAR(cap->read()->capture_s, 2.0 + 6 / 30.0, 1e-9);
  EXPECT_NEAR(cap->read()->capture_s, 3.5, 1e-9);
  // Six frames on time and two after the jump. The skipped periods are not counted as frames.
  EXPECT_EQ(cap->frames(), 8u);
}

// The manual clock stays at 1.0, so a read that waited for it to reach the next due instant would
// hang. Instants still advance by one period, 1/50 = 0.02 s.
TEST(SyntheticCapture, StandingHostClockStillProducesFrames) {
  auto clock = std::make_shared<ManualClock>(1.0);
  auto cap = SyntheticCapture::create("sim", clock, 16, 16, 50).value();
  std::vector<double> instants;
  for (int i = 0; i < 3; ++i) instants.push_back(cap->read()->capture_s);
  EXPECT_NEAR(instants[1] - instants[0], 0.02, 1e-12);
  EXPECT_NEAR(instants[2] - instants[1], 0.02, 1e-12);
}

}  // namespace
}  // namespace teleop::capture_test
