// The local tracks published when the meeting wants its microphone or webcam on and the
// application handed over no track of its own: an Opus or VP8 sample track into which
// nothing is written, so the room sees a silent microphone or a camera without frames.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/api/local_track.hpp"
#include "engine/api/sample_track.hpp"

namespace teleop::room {

// Builds the engine's own sample track from a codec, a track id and a stream id.
using SampleTrackMaker = std::function<std::shared_ptr<engine::LocalTrack>(
    const engine::CodecCapability& codec, std::string track_id, std::string stream_id)>;

// Installs the maker the engine adapter provides (process-wide; empty: the room-side
// placeholder below, which only an engine that accepts foreign tracks will publish).
void set_sample_track_maker(SampleTrackMaker maker);

// A local track described by its codec alone; nothing is ever written into it.
class SilentLocalTrack final : public engine::LocalTrack {
 public:
  SilentLocalTrack(engine::CodecCapability codec, std::string id, std::string stream_id,
                   engine::MediaKind kind)
      : codec_(std::move(codec)),
        id_(std::move(id)),
        stream_id_(std::move(stream_id)),
        kind_(kind) {}
  std::string id() const override { return id_; }
  std::string stream_id() const override { return stream_id_; }
  engine::MediaKind kind() const override { return kind_; }
  engine::AnyRef as_any() override { return engine::AnyRef(this); }
  const engine::CodecCapability& codec() const { return codec_; }

 private:
  engine::CodecCapability codec_;
  std::string id_;
  std::string stream_id_;
  engine::MediaKind kind_;
};

// "audio/opus", 48000 Hz, 2 channels, "minptime=10;useinbandfec=1".
engine::CodecCapability default_audio_codec();
// "video/VP8", 90000 Hz.
engine::CodecCapability default_video_codec();

// Fresh random (version 4) track and stream ids for each track.
std::shared_ptr<engine::LocalTrack> create_default_audio_track();
std::shared_ptr<engine::LocalTrack> create_default_video_track();

}  // namespace teleop::room
