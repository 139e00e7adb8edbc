// MeetingEventListener: what a meeting tells the application about the room as a whole.
//
// Operations keep a fixed order (the reserved ones hold their places). Every operation
// does nothing by default, so an implementation overrides what it needs. Each call gets
// its own copy of its arguments, except on_data_channel_message, whose bytes and texts
// are borrowed for the call. Calls that stem from room events are made one at a time
// from the meeting's event task, after the meeting's own state has been updated. A call
// that throws is caught, counted and logged by the meeting; the other listeners and the
// event handling go on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "room/records/enums.hpp"
#include "room/records/payloads.hpp"
#include "room/tracer/room_events.hpp"

namespace teleop::room {

class Meeting;
class Participant;
class RoomClientLink;

// An error room event: a message, an optional detail and two numbers.
struct MeetingError {
  std::string message;
  std::optional<std::string> detail;
  std::uint32_t code = 0;
  std::uint32_t extra = 0;
};

// The server asks this peer to turn its microphone (is_webcam false) or camera on.
struct DeviceRequest {
  std::optional<std::string> requester_id;
  std::shared_ptr<Meeting> meeting;
  bool is_webcam = false;
};

// Handed over with an entry request; names the peer asking to enter.
struct EntryResponder {
  std::string participant_id;
  std::shared_ptr<RoomClientLink> room_client;
};

// One sample of the room client's bitrate sampler.
using TransportSample = room_event::TransportBitrate;

class MeetingEventListener {
 public:
  virtual ~MeetingEventListener() = default;

  virtual void on_error(MeetingError /*error*/) {}                           // 0
  virtual void on_meeting_joined(Json /*data*/) {}                           // 1
  virtual void on_meeting_left(Json /*data*/) {}                             // 2
  virtual void on_meeting_state_changed(std::string /*state*/) {}            // 3
  virtual void on_participant_joined(std::shared_ptr<Participant> /*p*/) {}  // 4
  virtual void on_participant_left(std::shared_ptr<Participant> /*p*/,       // 5
                                   LeaveReason /*reason*/) {}
  virtual void reserved_6(Json /*data*/) {}                              // 6
  virtual void on_speaker_changed(ActiveSpeakerData /*speaker*/) {}      // 7
  virtual void on_presenter_changed(Json /*data*/) {}                    // 8
  virtual void reserved_9(Json /*data*/) {}                              // 9
  virtual void on_chat_message(Json /*data*/) {}                         // 10
  virtual void on_recording_state_changed(std::string /*state*/) {}      // 11
  virtual void on_recording_started(Json /*data*/) {}                    // 12
  virtual void on_recording_stopped(Json /*data*/) {}                    // 13
  virtual void on_livestream_state_changed(std::string /*state*/) {}     // 14
  virtual void on_livestream_started(Json /*data*/) {}                   // 15
  virtual void on_livestream_stopped(Json /*data*/) {}                   // 16
  virtual void on_hls_state_changed(std::string /*state*/) {}            // 17
  virtual void on_hls_started(Json /*data*/) {}                          // 18
  virtual void on_hls_stopped(Json /*data*/) {}                          // 19
  virtual void on_hls_playable_state_changed(Json /*data*/) {}           // 20
  virtual void reserved_21() {}                                          // 21
  virtual void reserved_22() {}                                          // 22
  virtual void on_transcription_state_changed(std::string /*state*/) {}  // 23
  virtual void on_transcription_text(TranscriptionTextData /*text*/) {}  // 24
  virtual void on_mic_requested(DeviceRequest /*request*/) {}            // 25
  virtual void on_webcam_requested(DeviceRequest /*request*/) {}         // 26
  virtual void reserved_27(std::string /*text*/) {}                      // 27
  virtual void reserved_28(std::string /*text*/) {}                      // 28
  virtual void reserved_29() {}                                          // 29
  virtual void on_whiteboard_started(Json /*data*/) {}                   // 30
  virtual void on_whiteboard_stopped(Json /*data*/) {}                   // 31
  virtual void reserved_32(Json /*data*/) {}                             // 32
  virtual void on_pin_state_changed(Json /*data*/) {}                    // 33
  virtual void reserved_34(Json /*data*/) {}                             // 34
  virtual void reserved_35(Json /*data*/) {}                             // 35
  virtual void on_entry_requested(std::string /*participant_id*/,        // 36
                                  std::string /*name*/, EntryResponder /*responder*/) {}
  virtual void on_entry_responded(Json /*decision*/) {}                         // 37
  virtual void on_data(Json /*data*/) {}                                        // 38
  virtual void on_data_channel_message(std::span<const std::uint8_t> /*data*/,  // 39
                                       std::string_view /*from*/, bool /*is_binary*/,
                                       std::string_view /*label*/) {}
  virtual void reserved_40(Json /*data*/) {}                   // 40
  virtual void on_topic_messages(Json /*data*/) {}             // 41
  virtual void on_realtime_store_changed(std::string /*key*/,  // 42
                                         std::optional<std::string> /*value*/,
                                         std::string /*updated_by*/) {}
  virtual void on_media_relay_request_received(Json /*data*/) {}        // 43
  virtual void on_media_relay_request_response(Json /*data*/) {}        // 44
  virtual void on_media_relay_started(Json /*data*/) {}                 // 45
  virtual void on_media_relay_stopped(Json /*data*/) {}                 // 46
  virtual void on_media_relay_error(Json /*data*/) {}                   // 47
  virtual void on_local_stream_enabled(std::string /*participant_id*/,  // 48
                                       std::string /*producer_id*/, std::string /*kind*/) {}
  virtual void on_local_stream_disabled(std::string /*participant_id*/,  // 49
                                        std::string /*producer_id*/, std::string /*kind*/) {}
  virtual void reserved_50() {}                                        // 50
  virtual void on_agent_joined(std::shared_ptr<Participant> /*p*/) {}  // 51
  virtual void on_agent_left(std::shared_ptr<Participant> /*p*/,       // 52
                             LeaveReason /*reason*/) {}
  virtual void on_agent_state_changed(Json /*data*/) {}           // 53
  virtual void on_agent_transcript(Json /*data*/) {}              // 54
  virtual void on_agent_metrics(Json /*data*/) {}                 // 55
  virtual void on_character_joined(Json /*data*/) {}              // 56
  virtual void on_character_left(Json /*data*/) {}                // 57
  virtual void on_character_message(Json /*data*/) {}             // 58
  virtual void on_character_state_changed(Json /*data*/) {}       // 59
  virtual void on_transport_stats(TransportSample /*sample*/) {}  // 60
};

}  // namespace teleop::room
