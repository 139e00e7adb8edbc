// The reader's order check of a recording: in every stream of every episode below a folder,
// ids and times increase from row to row. Each finding names the file, the row and what
// went backwards ("observations.jsonl row 12: oid 68 decreases (previous 78)"); none for a
// recording written in order. A line that is not JSON is a finding too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace teleop::testing {

namespace recording_order_detail {

// One column of a stream that must increase: strictly (ids) or never go down (times).
struct Column {
  const char* key;
  bool strict;
};

struct Stream {
  const char* file;
  std::vector<Column> columns;
};

inline const std::vector<Stream>& streams() {
  static const std::vector<Stream> kStreams = {
      {"observations.jsonl", {{"oid", true}, {"capture_mono", false}}},
      {"states.jsonl", {{"mono", false}}},
      {"actions.jsonl", {{"oid", true}}},
      // applied_seq is the command stream's own sequence, which starts again when a leader
      // takes control anew (after a cut, within one episode): the rows' order is their time.
      {"applied.jsonl", {{"applied_mono", false}}},
      {"commands.jsonl", {{"recv_mono", false}}},
  };
  return kStreams;
}

inline std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

inline void check_stream(const std::filesystem::path& file, const Stream& stream,
                         std::vector<std::string>& findings, std::size_t per_file) {
  std::ifstream in(file);
  std::string line;
  std::map<std::string, double> previous;
  // Per camera: the frame id the last observation joined.
  std::map<std::string, std::uint64_t> previous_frame;
  std::size_t row = 0, found = 0;
  const auto say = [&](const std::string& what) {
    if (found++ < per_file)
      findings.push_back(file.string() + " row " + std::to_string(row) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++row;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
      say("not a JSON object");
      continue;
    }
    for (const auto& c : stream.columns) {
      const auto it = j.find(c.key);
      if (it == j.end() || !it->is_number()) continue;
      const double v = it->get<double>();
      if (const auto p = previous.find(c.key); p != previous.end()) {
        if (v < p->second || (c.strict && v == p->second))
          say(std::string(c.key) + " " + number_text(v) +
              (v == p->second ? " repeats" : " decreases") + " (previous " +
              number_text(p->second) + ")");
      }
      previous[c.key] = v;
    }
    const auto frames = j.find("frames");
    if (frames == j.end() || !frames->is_object()) continue;
    for (const auto& [label, frame] : frames->items()) {
      if (!frame.is_object() || !frame.contains("frame_id") || !frame["frame_id"].is_number())
        continue;
      const auto id = frame["frame_id"].get<std::uint64_t>();
      if (const auto p = previous_frame.find(label); p != previous_frame.end() && id < p->second)
        say("camera " + label + " frame " + std::to_string(id) + " decreases (previous " +
            std::to_string(p->second) + ")");
      previous_frame[label] = id;
    }
  }
  if (found > per_file)
    findings.push_back(file.string() + ": " + std::to_string(found - per_file) + " more");
}

}  // namespace recording_order_detail

// Every episode folder below `root` (any depth: a role's folder, a session, an episode).
inline std::vector<std::string> recording_order_findings(const std::filesystem::path& root,
                                                         std::size_t per_file = 5) {
  namespace fs = std::filesystem;
  std::vector<std::string> findings;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    for (const auto& stream : recording_order_detail::streams()) {
      if (it->path().filename() == stream.file)
        recording_order_detail::check_stream(it->path(), stream, findings, per_file);
    }
  }
  return findings;
}

// The number of stream files below `root` that the check read.
inline std::size_t recording_streams_below(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".jsonl" &&
        it->path().parent_path().parent_path().filename() == "episodes")
      ++n;
  }
  return n;
}

}  // namespace teleop::testing
