#include "core/record/recorder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/thread.hpp"

namespace teleop {
namespace {

constexpr std::string_view kRecorderLogTarget = "zentrova_teleop_core::recorder";
constexpr std::size_t kTextBufferStart = 128;
// Episode openings and closings beyond the row queue's bound: a full queue (a writer held up
// by the disk or by pictures) takes them at once, so that the thread that opens or closes an
// episode (the control tick) never waits for room, and no episode loses its summary to a
// burst of rows.
constexpr std::uint64_t kStructureReserve = 64;
constexpr auto kStopDrainWait = std::chrono::seconds(10);
// A drain waits in steps of this, looking each time whether the writer has ended.
constexpr auto kDrainStep = std::chrono::milliseconds(200);
// How often a wait for an episode's close runs the caller's work (`meanwhile`).
constexpr auto kCloseWaitStep = std::chrono::milliseconds(20);
constexpr std::size_t kMaxRefusedLabels = 16;
// Session folders tried for one session id: the id itself, then "<id>-2" up to this.
constexpr int kMaxSessionSuffix = 999;

constexpr const char* kStreamObservations = "observations";
constexpr const char* kStreamCommands = "commands";
constexpr const char* kStreamApplied = "applied";
constexpr const char* kStreamActions = "actions";
constexpr const char* kStreamStates = "states";
// The streams' places in kEpisodeStreams.
constexpr std::size_t kObservationsIndex = 0;
constexpr std::size_t kCommandsIndex = 1;
constexpr std::size_t kAppliedIndex = 2;
constexpr std::size_t kActionsIndex = 3;
constexpr std::size_t kStatesIndex = 4;
static_assert(std::string_view(kEpisodeStreams[kObservationsIndex]) == kStreamObservations &&
              std::string_view(kEpisodeStreams[kCommandsIndex]) == kStreamCommands &&
              std::string_view(kEpisodeStreams[kAppliedIndex]) == kStreamApplied &&
              std::string_view(kEpisodeStreams[kActionsIndex]) == kStreamActions &&
              std::string_view(kEpisodeStreams[kStatesIndex]) == kStreamStates);

constexpr std::string_view kCountNames[] = {"observations", "commands", "applied",
                                            "actions",      "states",   "images"};
constexpr std::string_view kDroppedNames[] = {
    "observations", "commands",  "applied",     "actions",   "states",
    "images",       "structure", "orphan_rows", "unlabeled", "orphan_labels"};

CounterMap zeroed(std::span<const std::string_view> names) {
  CounterMap map;
  for (std::string_view n : names) map.emplace(std::string(n), 0);
  return map;
}

std::uint64_t count_of(const CounterMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? 0 : it->second;
}

OrderedJson f64_value(double v) {
  if (!std::isfinite(v)) return OrderedJson(nullptr);
  return OrderedJson(v);
}

template <class T>
OrderedJson opt_value(const std::optional<T>& v) {
  if (!v) return OrderedJson(nullptr);
  return OrderedJson(*v);
}

OrderedJson counter_object(const std::map<std::string, std::uint64_t, std::less<>>& map) {
  OrderedJson obj = OrderedJson::object();
  for (const auto& [k, v] : map) obj[k] = v;
  return obj;
}

// Days since 1970-01-01 to (year, month, day), proleptic Gregorian.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

void push_le64(std::string& bytes, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t since(std::uint64_t value, std::uint64_t base) {
  return value > base ? value - base : 0;
}

// Adds the writer's losses since `base` to a dropped map: rows without a stream file,
// images not stored (`image_failures` when the episode's own count is known), rows a
// failed write lost under their stream, events and metrics.
void add_writer_losses(CounterMap& out, const WriterCounters& base, const WriterCounters& now,
                       std::optional<std::uint64_t> image_failures) {
  out["orphan_rows"] += since(now.rows_without_stream, base.rows_without_stream);
  out["images"] +=
      image_failures ? *image_failures : since(now.image_write_failures, base.image_write_failures);
  for (std::size_t i = 0; i < kEpisodeStreams.size(); ++i) {
    if (const std::uint64_t lost = since(now.rows_lost[i], base.rows_lost[i]); lost > 0)
      out[kEpisodeStreams[i]] += lost;
  }
  if (const std::uint64_t lost = since(now.events_lost, base.events_lost); lost > 0)
    out["events"] += lost;
  if (const std::uint64_t lost = since(now.metrics_lost, base.metrics_lost); lost > 0)
    out["metrics"] += lost;
}

}  // namespace

// What the owner knows of an episode when it closes it; the writer completes it into
// episode.json with what reached the disk (EpisodeCloseFacts).
struct EpisodeRecorder::SummaryDraft {
  OrderedJson head;  // "episode_id" to "success", in their order
  CounterMap counts;
  CounterMap dropped;
  double camera_skew_ms_max = 0.0;
  std::map<std::string, std::uint64_t, std::less<>> images_per_label;
  std::map<std::string, std::uint64_t, std::less<>> images_refused;  // full image queue
  WriterCounters base;  // the writer's counters when the episode started
};

std::string EpisodeRecorder::render_summary(SummaryDraft& d, const EpisodeCloseFacts& facts) {
  std::uint64_t failed_total = 0;
  for (const auto& [label, n] : facts.image_failures) failed_total += n;
  std::uint64_t lost_total = 0;
  for (auto& [label, kept] : d.images_per_label) {
    const std::uint64_t lost =
        std::min(count_of(d.images_refused, label) + count_of(facts.image_failures, label), kept);
    kept -= lost;
    lost_total += lost;
  }
  auto& images = d.counts["images"];
  images -= std::min(images, lost_total);
  add_writer_losses(d.dropped, d.base, facts.counters, failed_total);
  OrderedJson summary = std::move(d.head);
  summary["counts"] = counter_object(d.counts);
  summary["dropped"] = counter_object(d.dropped);
  summary["camera_skew_ms_max"] = f64_value(round_dp(d.camera_skew_ms_max, 3));
  summary["images_per_label"] = counter_object(d.images_per_label);
  std::string text;
  text.reserve(kTextBufferStart);
  text += write_json_pretty(summary);
  return text;
}

// ---------------------------------------------------------------------------
// Names, ids and the manifest

Status<RecorderError> check_path_component(std::string_view text, std::string_view what) {
  const char* problem = nullptr;
  if (text.empty()) {
    problem = "is empty";
  } else if (text == "." || text == "..") {
    problem = "names a folder link";
  } else {
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '/' || c == '\\') {
        problem = "contains a path separator";
        break;
      }
      if (u == 0) {
        problem = "contains a NUL byte";
        break;
      }
      if (u < 0x20 || u == 0x7F) {
        problem = "contains a control character";
        break;
      }
    }
  }
  if (problem == nullptr) return ok_unit;
  std::string message(what);
  message += ' ';
  append_json_string(message, text);
  message += ' ';
  message += problem;
  message += "; it must be one file name inside the session folder";
  return err(RecorderError{RecorderError::Kind::InvalidInput, 0, std::move(message)});
}

std::string session_id_from_time(double now) {
  // Negative and NaN count as 0; the value saturates at 2^63 - 1 seconds.
  const std::int64_t secs = (std::isnan(now) || now < 0.0) ? 0 : saturating_cast<std::int64_t>(now);
  const std::int64_t days = secs / 86400;
  const std::int64_t sod = secs % 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(year), month,
                day, static_cast<unsigned>(sod / 3600), static_cast<unsigned>((sod / 60) % 60),
                static_cast<unsigned>(sod % 60));
  return buf;
}

std::string episode_id_for(std::string_view session_id, std::uint64_t episode_number,
                           double started) {
  std::string bytes(session_id);
  push_le64(bytes, episode_number);
  push_le64(bytes, std::bit_cast<std::uint64_t>(started));
  const std::uint64_t h = fnv1a64(bytes);
  const auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(folded));
  return buf;
}

OrderedJson session_manifest(std::string_view session_id, const RobotDescriptor& descriptor,
                             const SafetyConfig& safety, std::uint32_t dataset_fps,
                             double created_at) {
  OrderedJson groups = OrderedJson::array();
  for (const Group& g : descriptor.groups) {
    OrderedJson group = OrderedJson::object();
    group["name"] = g.name;
    group["names"] = g.names;
    group["space"] = std::string(space_text(g.space));
    group["units"] = std::string(units_text(g.units));
    groups.push_back(std::move(group));
  }
  OrderedJson robot = OrderedJson::object();
  robot["robot_id"] = descriptor.robot_id;
  robot["profile"] = descriptor.profile;
  robot["control_hz"] = descriptor.control_hz;
  robot["schema_hash"] = compute_schema_hash(descriptor);
  robot["groups"] = std::move(groups);

  // One limit per joint: a uniform slew for every joint, a per-joint slew by exact
  // name with 5.0 for a joint it does not list. Ordered by joint name.
  struct Resolved {
    double limit;
    std::string_view units;
  };
  std::map<std::string, Resolved, std::less<>> resolved;
  for (const Group& g : descriptor.groups) {
    for (const std::string& name : g.names) {
      double limit = 5.0;
      if (safety.slew.is_uniform()) {
        limit = safety.slew.uniform_value();
      } else {
        const auto& map = safety.slew.per_joint_map();
        if (auto it = map.find(name); it != map.end()) limit = it->second;
      }
      resolved.insert_or_assign(name, Resolved{limit, units_text(g.units)});
    }
  }
  OrderedJson slew_resolved = OrderedJson::object();
  for (const auto& [name, r] : resolved) {
    OrderedJson entry = OrderedJson::object();
    entry["limit"] = f64_value(r.limit);
    entry["units"] = std::string(r.units);
    slew_resolved[name] = std::move(entry);
  }
  OrderedJson slew;
  if (safety.slew.is_uniform()) {
    slew = f64_value(safety.slew.uniform_value());
  } else {
    slew = OrderedJson::object();
    for (const auto& [name, limit] : safety.slew.per_joint_map()) slew[name] = f64_value(limit);
  }
  OrderedJson safety_json = OrderedJson::object();
  safety_json["watchdog_timeout_s"] = f64_value(safety.watchdog_timeout_s);
  safety_json["max_staleness_ms"] = f64_value(safety.max_staleness_ms);
  safety_json["slew"] = std::move(slew);
  safety_json["slew_resolved"] = std::move(slew_resolved);
  safety_json["on_starvation"] = std::string(failsafe_action_text(safety.on_starvation));
  safety_json["resume_requires_reclaim"] = safety.resume_requires_reclaim;

  OrderedJson clocks = OrderedJson::object();
  clocks["capture_ts"] = "wall clock ms on the follower";
  clocks["capture_mono"] = "perf_counter seconds on the follower";
  clocks["note"] =
      "all timestamps in this session share one machine's clocks; no cross-machine timestamps are "
      "recorded";
  OrderedJson writer = OrderedJson::object();
  writer["version"] = std::string(kRecorderWriterVersion);
  writer["build"] = std::string(kRecorderWriterBuild);

  OrderedJson m = OrderedJson::object();
  m["session_id"] = std::string(session_id);
  m["created_at"] = f64_value(created_at);
  m["wire_version"] = kRecordingWireVersion;
  m["schema"] = std::string(kRecordingSchema);
  m["labels"] = std::string(kRecordingLabels);
  m["robot"] = std::move(robot);
  m["safety"] = std::move(safety_json);
  m["dataset_fps"] = dataset_fps;
  m["clocks"] = std::move(clocks);
  m["writer"] = std::move(writer);
  return m;
}

Status<RecorderError> write_session_manifest(std::string& buffer, const OrderedJson& manifest) {
  try {
    buffer += write_json_pretty(manifest);
  } catch (const std::exception& ex) {
    return err(RecorderError{RecorderError::Kind::InvalidData, 0,
                             std::string("cannot render the session manifest: ") + ex.what()});
  }
  return ok_unit;
}

void bump_counter(CounterMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), 0).first;
  it->second += 1;
}

// ---------------------------------------------------------------------------
// Start and stop

Result<EpisodeRecorder, RecorderError> EpisodeRecorder::start(EpisodeRecorderConfig config,
                                                              const RobotDescriptor& descriptor,
                                                              const SafetyConfig& safety,
                                                              std::optional<std::string> session_id,
                                                              double now) {
  std::string id;
  if (session_id) {
    if (auto ok = check_path_component(*session_id, "session id"); !ok) return err(ok.error());
    id = std::move(*session_id);
  } else {
    id = session_id_from_time(now);
  }
  std::error_code ec;
  std::filesystem::create_directories(config.root, ec);
  if (ec) return err(recorder_os_error("cannot create " + config.root.string(), ec.value()));

  // A session folder is never reused: the folder is made with one mkdir, which
  // fails when it exists, and a taken name moves on to the next suffix.
  std::filesystem::path dir;
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? id : id + "-" + std::to_string(n);
    dir = config.root / candidate;
    if (::mkdir(dir.c_str(), 0777) == 0) {
      id = std::move(candidate);
      break;
    }
    if (errno != EEXIST) return err(recorder_os_error("cannot create " + dir.string(), errno));
    if (n >= kMaxSessionSuffix) {
      return err(RecorderError{RecorderError::Kind::AlreadyExists, EEXIST,
                               "session folders " + (config.root / id).string() + " to " +
                                   dir.string() + " all exist; a session folder is never reused"});
    }
  }
  std::filesystem::create_directories(dir / "episodes", ec);
  if (ec) return err(recorder_os_error("cannot create " + (dir / "episodes").string(), ec.value()));
  sync_path(config.root);

  std::string text;
  text.reserve(kTextBufferStart);
  const OrderedJson manifest = session_manifest(id, descriptor, safety, config.dataset_fps, now);
  if (auto ok = write_session_manifest(text, manifest); !ok) return err(ok.error());
  if (auto ok = write_file_atomic(dir / "manifest.json", text); !ok) return err(ok.error());

  EpisodeRecorder r;
  r.shared_ = std::make_shared<RecorderShared>(config.row_queue_capacity,
                                               config.image_queue_capacity, config.image_encoders);
  auto writer = start_named_thread(
      "teleop-recorder", [events = dir / "events.jsonl", metrics = dir / "metrics.jsonl",
                          shared = r.shared_]() mutable {
        recorder_writer_loop(std::move(events), std::move(metrics), std::move(shared));
      });
  if (!writer.ok()) {
    return err(
        recorder_os_error("cannot start the recorder writer thread", writer.error().value()));
  }
  r.writer_ = std::move(writer).value();
  // The row batches and the row line are made, their memory touched, before any row.
  (void)r.shared_->queue.with([&](RecorderQueues& q) {
    q.prepare_batches(prepared_row_batches(config.row_queue_capacity));
  });
  r.row_line_.resize(kTextBufferStart * 8, '\0');
  r.row_line_.clear();
  r.config_ = std::move(config);
  r.session_id_ = std::move(id);
  r.session_dir_ = std::move(dir);
  r.manifest_text_ = std::move(text);
  r.reset_episode_maps();
  return r;
}

EpisodeRecorder::EpisodeRecorder(EpisodeRecorder&& o) noexcept
    : config_(std::move(o.config_)),
      session_id_(std::move(o.session_id_)),
      session_dir_(std::move(o.session_dir_)),
      shared_(std::move(o.shared_)),
      writer_(std::move(o.writer_)),
      episode_number_(o.episode_number_),
      used_episode_ids_(std::move(o.used_episode_ids_)),
      used_episode_order_(std::move(o.used_episode_order_)),
      episode_ids_forgotten_(o.episode_ids_forgotten_),
      episode_id_(std::move(o.episode_id_)),
      episode_dir_(std::move(o.episode_dir_)),
      task_(std::move(o.task_)),
      episode_started_(o.episode_started_),
      start_oid_(o.start_oid_),
      end_oid_(o.end_oid_),
      first_observation_(o.first_observation_),
      last_observation_(o.last_observation_),
      last_observation_mono_(o.last_observation_mono_),
      last_action_oid_(o.last_action_oid_),
      counts_(std::move(o.counts_)),
      dropped_(std::move(o.dropped_)),
      camera_skew_ms_max_(o.camera_skew_ms_max_),
      last_frame_id_(std::move(o.last_frame_id_)),
      images_per_label_(std::move(o.images_per_label_)),
      refused_labels_(std::move(o.refused_labels_)),
      awaiting_label_(std::move(o.awaiting_label_)),
      awaiting_observation_(std::move(o.awaiting_observation_)),
      manifest_text_(std::move(o.manifest_text_)),
      writer_base_(o.writer_base_),
      image_failures_base_(std::move(o.image_failures_base_)),
      images_refused_(std::move(o.images_refused_)),
      poison_reported_(o.poison_reported_),
      last_close_(std::move(o.last_close_)) {
  // A moved-from recorder holds no episode and no writer.
  o.episode_id_.reset();
  o.episode_dir_.reset();
}

EpisodeRecorder::~EpisodeRecorder() {
  if (writer_.joinable()) stop(episode_started_);
}

void EpisodeRecorder::stop(double now) {
  if (!shared_) return;
  end_episode(std::nullopt, now);
  // A writer slowed by the disk gets about 10 s; it still writes every queued
  // message after `closed` is set, before the join returns.
  if (drain_writer(std::chrono::steady_clock::now() + kStopDrainWait) == Drain::Done) {
    // The last episode is on disk: its images count what reached it.
    settle_image_counts();
  }
  (void)shared_->queue.with([](RecorderQueues& q) { q.closed = true; });
  shared_->wake.notify_all();
  if (writer_.joinable()) writer_.join();
  sync_path(session_dir_);
}

// ---------------------------------------------------------------------------
// Queueing

void EpisodeRecorder::enqueue(RecorderMessage message) {
  if (!shared_) return;
  RecorderShared& s = *shared_;
  if (std::holds_alternative<recorder_msg::Image>(message)) {
    // Some(whether to wake the writer) when queued; none when the image queue is full.
    auto queued = s.queue.with([&](RecorderQueues& q) {
      if (q.image_queue.size() >= s.image_queue_capacity) return std::optional<bool>();
      q.image_queue.push_back(std::move(message));
      const bool wake = q.dozing || q.image_queue.size() == image_batch(s.image_queue_capacity);
      q.dozing = false;
      return std::optional<bool>(wake);
    });
    if (queued.ok() && *queued) {
      if (**queued) s.wake.notify_all();
      return;
    }
    if (!queued.ok()) report_poisoned(queued.error());
    bump_counter(dropped_, "images");
    bump_counter(images_refused_, std::get<recorder_msg::Image>(message).label);
    return;
  }
  const bool opens = std::holds_alternative<recorder_msg::OpenEpisode>(message);
  const bool structure = opens || std::holds_alternative<recorder_msg::CloseEpisode>(message);
  // Some(whether to wake the writer) when queued; none when the row queue had no room.
  auto queued = s.queue.with_held([&](Guarded<RecorderQueues>::Held& q) -> std::optional<bool> {
    if (q->row_depth() < s.row_queue_capacity) {
      if (const auto* batch = std::get_if<recorder_msg::RowBatch>(&message)) {
        // A batch made elsewhere counts as its rows, as the owner's own batches do.
        ++q->row_batches;
        q->batched_rows += batch->total_rows();
        q->batched_bytes += batch->bytes.size();
      }
      if (opens) ++q->opens_queued;
      q->row_queue.push_back(std::move(message));
      const bool wake = structure || q->dozing || q->row_depth() == row_batch(s.row_queue_capacity);
      q->dozing = false;
      return wake;
    }
    // An episode opening or closing takes the reserve beyond the bound, in order behind
    // the rows already queued; it never waits.
    if (!structure || q->row_depth() >= s.row_queue_capacity + kStructureReserve)
      return std::nullopt;
    if (opens) ++q->opens_queued;
    q->row_queue.push_back(std::move(message));
    q->dozing = false;
    return true;
  });
  if (queued.ok() && *queued) {
    // The writer takes rows in batches on its own timer (kWriterBatchWait): it is
    // woken only for a full batch, an episode opening or closing, or after a doze, which
    // spares the control thread a wake-up (and the writer's competition) per row.
    if (**queued) s.wake.notify_all();
    return;
  }
  if (!queued.ok()) report_poisoned(queued.error());
  const char* drop_name = nullptr;
  if (structure) {
    drop_name = "structure";
  } else if (auto* row = std::get_if<recorder_msg::Row>(&message)) {
    drop_name = row->stream;
  } else if (auto* batch = std::get_if<recorder_msg::RowBatch>(&message)) {
    const auto per_stream = batch->rows_per_stream();
    for (std::size_t i = 0; i < kEpisodeStreams.size(); ++i) {
      if (per_stream[i] > 0) dropped_[kEpisodeStreams[i]] += per_stream[i];
    }
  } else if (std::holds_alternative<recorder_msg::Event>(message)) {
    drop_name = "events";
  } else if (std::holds_alternative<recorder_msg::Metrics>(message)) {
    drop_name = "metrics";
  }
  // A shadow line is lost without a count.
  if (drop_name != nullptr) bump_counter(dropped_, drop_name);
}

void EpisodeRecorder::report_poisoned(const RuntimeFault& fault) {
  if (poison_reported_) return;
  poison_reported_ = true;
  TLOG_ERROR(kRecorderLogTarget, "{}; nothing more is recorded", fault.message());
}

void EpisodeRecorder::queue_row(std::size_t stream) {
  if (!shared_) return;
  RecorderShared& s = *shared_;
  const std::uint64_t batch_rows = row_batch(s.row_queue_capacity);
  // Some(whether to wake the writer) when queued; none when the row queue had no room.
  const auto add = [&](RecorderQueues& q) -> std::optional<bool> {
    const std::uint64_t before = q.row_depth();
    if (q.row_depth() >= s.row_queue_capacity ||
        q.batched_bytes + row_line_.size() > s.row_queue_bytes() || !q.add_row(stream, row_line_))
      return std::nullopt;
    // Woken as `enqueue` wakes it for a row: once a batch is waiting, or out of a doze.
    const bool wake = q.dozing || (before < batch_rows && q.row_depth() >= batch_rows);
    q.dozing = false;
    return wake;
  };
  auto queued = s.queue.with(add);
  if (queued.ok() && *queued) {
    if (**queued) s.wake.notify_all();
    return;
  }
  if (!queued.ok()) report_poisoned(queued.error());
  bump_counter(dropped_, kEpisodeStreams[stream]);
}

EpisodeRecorder::Drain EpisodeRecorder::drain_writer(
    std::chrono::steady_clock::time_point deadline) {
  if (!shared_ || !writer_.joinable()) return Drain::WriterGone;
  RecorderShared& s = *shared_;
  auto waited = s.queue.with_held([&](Guarded<RecorderQueues>::Held& q) {
    const std::uint64_t ticket = ++q->sync_requested;
    s.wake.notify_all();
    for (;;) {
      if (q->sync_done >= ticket) return Drain::Done;
      if (s.writer_ended.load()) return Drain::WriterGone;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Drain::TimedOut;
      if (!q.wait_until(s.drained, std::min(deadline, now + kDrainStep))) return Drain::WriterGone;
    }
  });
  if (!waited.ok()) {
    report_poisoned(waited.error());
    return Drain::WriterGone;
  }
  return *waited;
}

// ---------------------------------------------------------------------------
// Episodes

void EpisodeRecorder::reset_episode_maps() {
  counts_ = zeroed(kCountNames);
  dropped_ = zeroed(kDroppedNames);
}

Result<std::string, RecorderError> EpisodeRecorder::start_episode(
    std::string task, std::optional<std::string> episode_id, std::optional<std::uint64_t> start_oid,
    double now) {
  if (!shared_) {
    return err(RecorderError{RecorderError::Kind::Io, EBADF,
                             "the recorder holds no session (it was moved)"});
  }
  if (episode_open()) end_episode(std::nullopt, now);

  first_observation_.reset();
  last_observation_.reset();
  last_observation_mono_.reset();
  last_action_oid_.reset();
  end_oid_.reset();
  start_oid_ = start_oid;
  awaiting_label_.clear();
  awaiting_observation_.clear();
  episode_number_ += 1;

  std::string id =
      episode_id ? std::move(*episode_id) : episode_id_for(session_id_, episode_number_, now);
  if (auto ok = check_path_component(id, "episode id"); !ok) return err(ok.error());

  // Nothing recorded is ever overwritten: an id this recorder has used is refused here,
  // without touching the disk (this may run on the control tick). The writer makes the
  // folder, and refuses one that holds data all the same (a folder made behind this
  // recorder's back), losing that episode loudly rather than writing over anything.
  if (used_episode_ids_.contains(id)) {
    return err(RecorderError{RecorderError::Kind::AlreadyExists, EEXIST,
                             "episode folder " + (session_dir_ / "episodes" / id).string() +
                                 " already holds data; an episode id is never reused"});
  }
  used_episode_ids_.insert(id);
  used_episode_order_.push_back(id);
  while (used_episode_order_.size() > std::max<std::size_t>(config_.remembered_episode_ids, 1)) {
    used_episode_ids_.erase(used_episode_order_.front());
    used_episode_order_.pop_front();
    ++episode_ids_forgotten_;
  }
  const std::filesystem::path dir = session_dir_ / "episodes" / id;
  task_ = std::move(task);
  reset_episode_maps();
  camera_skew_ms_max_ = 0.0;
  last_frame_id_.clear();
  images_per_label_.clear();
  refused_labels_.clear();
  episode_started_ = now;

  writer_base_ = shared_->counters_snapshot();
  image_failures_base_ = shared_->image_failures_by_label();
  images_refused_.clear();

  episode_id_ = id;
  episode_dir_ = dir;
  // The writer makes the folder and writes the manifest's copy first (whole or not at all;
  // a failure is counted and kept as the recording's loss), so that this call, made on the
  // control tick or with the handle locked, never waits for the disk.
  enqueue(recorder_msg::OpenEpisode{dir, manifest_text_});

  Json payload = Json::object();
  payload["episode"] = id;
  payload["task"] = task_;
  payload["oid"] = start_oid ? Json(*start_oid) : Json(nullptr);
  record_event("episode_start", std::move(payload), now);
  return id;
}

void EpisodeRecorder::end_episode(std::optional<bool> success, double now) {
  std::optional<std::string> id = std::exchange(episode_id_, std::nullopt);
  std::optional<std::filesystem::path> dir = std::exchange(episode_dir_, std::nullopt);
  if (!id || !dir) return;

  const std::uint64_t observations = count_of(counts_, "observations");
  dropped_["unlabeled"] += awaiting_label_.size();

  // The summary is finished by the writer once it has stored the episode's rows and
  // images, so that it counts what reached the disk and every loss; this thread never
  // waits for that.
  const auto [started_at, ended_at] = episode_span(now);
  auto draft = std::make_shared<SummaryDraft>();
  OrderedJson& head = draft->head;
  head = OrderedJson::object();
  head["episode_id"] = *id;
  head["task"] = task_;
  head["started_at"] = f64_value(started_at);
  head["ended_at"] = f64_value(ended_at);
  head["start_oid"] = opt_value(start_oid_);
  head["end_oid"] = opt_value(end_oid_);
  head["first_oid"] =
      first_observation_ ? OrderedJson(first_observation_->oid) : OrderedJson(nullptr);
  head["last_oid"] = last_observation_ ? OrderedJson(last_observation_->oid) : OrderedJson(nullptr);
  head["success"] = opt_value(success);
  draft->counts = counts_;
  draft->dropped = dropped_;
  draft->camera_skew_ms_max = camera_skew_ms_max_;
  draft->images_per_label = images_per_label_;
  draft->images_refused = images_refused_;
  draft->base = writer_base_;

  const std::uint64_t structure_drops = count_of(dropped_, "structure");
  const std::filesystem::path summary_path = *dir / "episode.json";
  enqueue(recorder_msg::CloseEpisode{summary_path, {}, [draft](const EpisodeCloseFacts& facts) {
                                       return render_summary(*draft, facts);
                                     }});
  const bool summary_queued = count_of(dropped_, "structure") == structure_drops;

  Json payload = Json::object();
  payload["episode"] = *id;
  payload["observations"] = observations;
  payload["success"] = success ? Json(*success) : Json(nullptr);
  payload["oid"] = last_observation_ ? Json(last_observation_->oid) : Json(nullptr);
  record_event("episode_end", std::move(payload), now);

  // The writer syncs what it wrote once it has handled every message queued so far:
  // the summary, the boundary event and the episode's rows and images.
  last_close_ =
      EpisodeClose(shared_, *id, summary_path, summary_queued ? request_sync() : 0, summary_queued);
}

Status<RecorderError> EpisodeRecorder::close_episode(std::optional<bool> success, double now,
                                                     const std::function<void()>& meanwhile) {
  if (!episode_open()) return ok_unit;
  end_episode(success, now);
  const double wait_s =
      std::isfinite(config_.episode_close_wait_s) && config_.episode_close_wait_s > 0.0
          ? std::min(config_.episode_close_wait_s, 86400.0)
          : 0.0;
  auto closed = last_close_->wait_for(wait_s, meanwhile);
  // Once the episode is on disk its images count what reached it.
  if (closed.ok()) settle_image_counts();
  if (!closed.ok()) TLOG_WARN(kRecorderLogTarget, "{}", closed.error().message());
  return closed;
}

std::uint64_t EpisodeRecorder::request_sync() {
  if (!shared_) return 0;
  auto ticket = shared_->queue.with([](RecorderQueues& q) { return ++q.sync_requested; });
  if (!ticket.ok()) {
    report_poisoned(ticket.error());
    return 0;
  }
  shared_->wake.notify_all();
  return *ticket;
}

// ---------------------------------------------------------------------------
// An episode's close

EpisodeClose::EpisodeClose(std::shared_ptr<RecorderShared> shared, std::string episode_id,
                           std::filesystem::path summary_path, std::uint64_t sync_ticket,
                           bool summary_queued)
    : shared_(std::move(shared)),
      episode_id_(std::move(episode_id)),
      summary_path_(std::move(summary_path)),
      sync_ticket_(sync_ticket),
      summary_queued_(summary_queued) {}

Status<RecorderError> EpisodeClose::wait_for(double seconds,
                                             const std::function<void()>& meanwhile) const {
  const double s = std::isfinite(seconds) && seconds > 0.0 ? std::min(seconds, 86400.0) : 0.0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(s));
  enum class Outcome : std::uint8_t { Done, Failed, TimedOut, WriterGone, Step };
  Outcome outcome = Outcome::WriterGone;
  if (!summary_queued_) {
    return err(RecorderError{
        RecorderError::Kind::Io, ENOSPC,
        "episode " + episode_id_ + " has no episode.json: the recorder queue was full"});
  }
  while (shared_ && sync_ticket_ != 0) {
    RecorderShared& sh = *shared_;
    const auto step_end = std::chrono::steady_clock::now() + kCloseWaitStep;
    auto waited = sh.queue.with_held([&](Guarded<RecorderQueues>::Held& q) {
      for (;;) {
        if (q->sync_done >= sync_ticket_) {
          const bool failed = std::find(q->failed_summaries.begin(), q->failed_summaries.end(),
                                        summary_path_) != q->failed_summaries.end();
          return failed ? Outcome::Failed : Outcome::Done;
        }
        if (sh.writer_ended.load()) return Outcome::WriterGone;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Outcome::TimedOut;
        if (meanwhile && now >= step_end) return Outcome::Step;
        // The caller's thread waits here, at most until `deadline`, looking every
        // kDrainStep whether the writer has ended (every kCloseWaitStep with `meanwhile`).
        const auto until = std::min(deadline, meanwhile ? step_end : now + kDrainStep);
        if (!q.wait_until(sh.drained, until)) return Outcome::WriterGone;
      }
    });
    if (!waited.ok()) break;
    outcome = *waited;
    if (outcome != Outcome::Step) break;
    // Without the queue lock: the caller's work between two looks.
    meanwhile();
    outcome = Outcome::WriterGone;
  }
  switch (outcome) {
    case Outcome::Done:
      return ok_unit;
    case Outcome::Failed: {
      // The first failure the writer noted says why (not always this file's own).
      const auto why = shared_ ? shared_->first_failure() : std::nullopt;
      return err(RecorderError{RecorderError::Kind::Io, EIO,
                               "episode " + episode_id_ + " has no episode.json: its write failed" +
                                   (why ? " (" + *why + ")" : std::string())});
    }
    case Outcome::TimedOut:
      return err(RecorderError{
          RecorderError::Kind::Io, ETIMEDOUT,
          "episode " + episode_id_ + " is not on disk after " + fmt::format("{}", s) +
              " s: the recorder's writer is held up by the disk and goes on in the background"});
    case Outcome::WriterGone:
    case Outcome::Step:
      break;
  }
  return err(RecorderError{
      RecorderError::Kind::Io, EPIPE,
      "episode " + episode_id_ + " may be incomplete on disk: the recorder's writer has stopped"});
}

void EpisodeRecorder::settle_image_counts() {
  if (!shared_) return;
  const auto failures = shared_->image_failures_by_label();
  std::uint64_t lost_total = 0;
  for (auto& [label, kept] : images_per_label_) {
    std::uint64_t lost = count_of(images_refused_, label);
    const std::uint64_t failed_now = count_of(failures, label);
    const std::uint64_t failed_before = count_of(image_failures_base_, label);
    if (failed_now > failed_before) lost += failed_now - failed_before;
    lost = std::min(lost, kept);
    kept -= lost;
    lost_total += lost;
  }
  // Settled once per episode: the same losses are not taken off twice.
  images_refused_.clear();
  image_failures_base_ = failures;
  auto& images = counts_["images"];
  images -= std::min(images, lost_total);
}

std::pair<double, double> EpisodeRecorder::episode_span(double now) const {
  return {first_observation_ ? first_observation_->capture_s : episode_started_,
          last_observation_ ? last_observation_->capture_s : now};
}

bool EpisodeRecorder::awaits_label(std::uint64_t oid) const {
  return awaiting_label_.contains(oid);
}

CounterMap EpisodeRecorder::dropped_snapshot() const {
  CounterMap out = dropped_;
  if (!shared_) return out;
  add_writer_losses(out, writer_base_, shared_->counters_snapshot(), std::nullopt);
  return out;
}

// ---------------------------------------------------------------------------
// Rows

template <class Row, class Append>
void EpisodeRecorder::record_stream_row(const Row& row, std::size_t stream, Append append) {
  // The line is made in a buffer kept from row to row and copied into the row queue's
  // batch under the lock: no allocation once both have grown to a row's size.
  row_line_.clear();
  try {
    append(row_line_, row);
  } catch (const std::exception&) {
    bump_counter(dropped_, kEpisodeStreams[stream]);
    return;
  }
  queue_row(stream);
}

bool EpisodeRecorder::record_observation(const ObservationRow& row, const StateRow& state) {
  if (!episode_open()) return false;
  // A row behind the last one written (a late arrival) would break the stream's order: it
  // is counted as come and dropped, so that what was written is the count less the drops.
  if ((last_observation_ && row.oid <= last_observation_->oid) ||
      (last_observation_mono_ && row.capture_mono < *last_observation_mono_)) {
    bump_counter(counts_, kStreamObservations);
    bump_counter(counts_, kStreamStates);
    bump_counter(dropped_, kStreamObservations);
    bump_counter(dropped_, kStreamStates);
    return false;
  }
  if (row.skew_ms > camera_skew_ms_max_) camera_skew_ms_max_ = row.skew_ms;
  const ObservationMark mark{row.oid, row.capture_ts / 1000.0};
  if (!first_observation_) first_observation_ = mark;
  last_observation_ = mark;
  last_observation_mono_ = row.capture_mono;
  if (awaiting_observation_.erase(row.oid) == 0) {
    awaiting_label_.insert(row.oid);
    // An observation left unlabeled for this many more is unlabeled for good: counted now,
    // so that the set stays bounded however long the episode runs.
    if (awaiting_label_.size() > kMaxAwaitingRows) {
      awaiting_label_.erase(awaiting_label_.begin());
      dropped_["unlabeled"] += 1;
    }
  }
  bump_counter(counts_, kStreamObservations);
  bump_counter(counts_, kStreamStates);
  record_stream_row(row, kObservationsIndex, append_observation_row);
  record_stream_row(state, kStatesIndex, append_state_row);
  return true;
}

void EpisodeRecorder::record_command(const CommandRow& row) {
  if (!episode_open()) return;
  bump_counter(counts_, kStreamCommands);
  record_stream_row(row, kCommandsIndex, append_command_row);
}

void EpisodeRecorder::record_applied(const AppliedRow& row) {
  if (!episode_open()) return;
  bump_counter(counts_, kStreamApplied);
  record_stream_row(row, kAppliedIndex, append_applied_row);
}

void EpisodeRecorder::record_action(const ActionRow& row) {
  if (!episode_open()) return;
  if (start_oid_ && row.oid < *start_oid_) {
    bump_counter(dropped_, "orphan_labels");
    return;
  }
  if (last_action_oid_ && row.oid <= *last_action_oid_) {
    bump_counter(dropped_, kStreamActions);
    return;
  }
  last_action_oid_ = row.oid;
  if (awaiting_label_.erase(row.oid) == 0) {
    awaiting_observation_.insert(row.oid);
    if (awaiting_observation_.size() > kMaxAwaitingRows)
      awaiting_observation_.erase(awaiting_observation_.begin());
  }
  bump_counter(counts_, kStreamActions);
  record_stream_row(row, kActionsIndex, append_action_row);
}

void EpisodeRecorder::record_shadow_command(const ShadowCommandRow& row) {
  if (!episode_open()) return;
  std::string line;
  try {
    line.reserve(kTextBufferStart);
    append_shadow_command_row(line, row);
  } catch (const std::exception&) {
    return;
  }
  enqueue(recorder_msg::Shadow{*episode_dir_, std::move(line)});
}

void EpisodeRecorder::record_image(const ImageRow& image) {
  if (!admit_image(image.label, image.frame_id)) return;
  enqueue(recorder_msg::Image{*episode_dir_, image.label, image.jpeg, image.frame_id, {}});
}

void EpisodeRecorder::record_image_encoded(std::string label, std::uint32_t frame_id,
                                           recorder_msg::ImageEncoder encode) {
  if (!encode || !admit_image(label, frame_id)) return;
  enqueue(recorder_msg::Image{*episode_dir_, std::move(label), {}, frame_id, std::move(encode)});
}

bool EpisodeRecorder::admit_image(const std::string& label, std::uint32_t frame_id) {
  if (!episode_open() || !config_.record_images) return false;
  if (auto ok = check_path_component(label, "camera label"); !ok) {
    // Said once per label and episode (a bad label would repeat every frame).
    if (refused_labels_.size() < kMaxRefusedLabels && refused_labels_.insert(label).second) {
      TLOG_WARN(kRecorderLogTarget, "image refused: {}", ok.error().message());
    }
    bump_counter(dropped_, "images");
    return false;
  }
  if (auto it = last_frame_id_.find(label); it != last_frame_id_.end() && it->second == frame_id) {
    return false;
  }
  last_frame_id_.insert_or_assign(label, frame_id);
  bump_counter(images_per_label_, label);
  bump_counter(counts_, "images");
  return true;
}

void EpisodeRecorder::record_event(std::string_view kind, Json payload, double now) {
  Json map = Json::object();
  map["ts"] = json_f64(now);
  map["kind"] = std::string(kind);
  if (payload.is_object()) {
    for (auto& [k, v] : payload.items()) map[k] = std::move(v);
  }
  enqueue(recorder_msg::Event{write_json(map)});
}

void EpisodeRecorder::record_metrics(Json payload, double now) {
  Json map = Json::object();
  map["ts"] = json_f64(now);
  if (payload.is_object()) {
    for (auto& [k, v] : payload.items()) map[k] = std::move(v);
  }
  enqueue(recorder_msg::Metrics{write_json(map)});
}

// ---------------------------------------------------------------------------
// Counters and report

RecorderCounters EpisodeRecorder::counters() const {
  RecorderCounters c;
  c.dropped = dropped_snapshot();
  if (shared_) {
    const WriterCounters w = shared_->counters_snapshot();
    c.rows_written = w.rows_written;
    c.write_errors = w.write_errors;
    c.image_faults = w.image_encode_failures;
    auto depths = shared_->queue.with(
        [](RecorderQueues& q) { return std::make_pair(q.row_depth(), q.image_queue.size()); });
    if (depths.ok()) {
      c.queue_depth = depths->first;
      c.image_queue_depth = depths->second;
    }
  }
  c.episode_id = episode_id_;
  c.counts = counts_;
  c.queue_capacity = config_.row_queue_capacity;
  c.image_queue_capacity = config_.image_queue_capacity;
  c.recording = episode_open();
  return c;
}

Json recorder_stats_report(RecorderCounters counters, double timestamp) {
  std::uint64_t dropped = 0;
  for (const auto& [name, n] : counters.dropped) dropped += n;
  Json r = Json::object();
  r["type"] = "teleop-recorder";
  r["id"] = "recorder";
  r["timestamp"] = json_f64(timestamp);
  r["recordingCurrent"] = counters.recording;
  r["episodeIdCurrent"] = counters.episode_id.value_or(std::string());
  r["queueDepthCurrent"] = counters.queue_depth;
  r["queueCapacityCurrent"] = counters.queue_capacity;
  r["rowsWritten"] = counters.rows_written;
  r["writeErrors"] = counters.write_errors;
  r["observationsRecorded"] = count_of(counters.counts, "observations");
  r["commandsRecorded"] = count_of(counters.counts, "commands");
  r["appliedRecorded"] = count_of(counters.counts, "applied");
  r["imagesRecorded"] = count_of(counters.counts, "images");
  r["rowsDropped"] = dropped;
  return r;
}

}  // namespace teleop
