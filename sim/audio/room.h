// The room around the microphone array: renders the eight capture channels of
// hw:3,0 block by block from the talkers, the loudspeaker's emission, line-in,
// auxiliary and noise. Not thread-safe: the model calls it under its lock.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

#include "sim/audio/convolver.h"
#include "sim/audio/diffuse.h"
#include "sim/audio/shoebox.h"
#include "sim/audio/sim_audio.h"
#include "sim/audio/sources.h"

namespace sim::audio::detail {

constexpr int kCaptureChannels = 8;
constexpr int kMics = 4;
// The room renders in blocks of this many frames; the capture path's latency
// equals it, so that a block is complete by the time its last frame is due.
constexpr int kRoomBlock = 128;

// The scene, for kt800-sim and for offline harnesses that render a room
// without the cards (the quality tests of the algorithm library):
//
//   Room room;                              // the synthetic echo, quiet
//   room.set_geometry({4, 40.0, 343.0});    // the array
//   Shoebox box;                            // a 6 x 5 x 3 m room, RT60 0.4 s
//   box.size[0] = 6; box.size[1] = 5; box.size[2] = 3; box.rt60 = 0.4;
//   room.set_shoebox(box);                  // throws std::invalid_argument
//   room.add_talker(make_source("speech:3000"), 60.0, 2.0);  // 60 deg, 2 m
//   room.set_diffuse_noise(NoiseKind::Fan, -50.0);
//   room.set_speaker_clip(-6.0);            // a mildly non-linear speaker
//   room.set_echo_change(10 * 48000);       // someone moves at 10 s
//   for (int64_t i = 0;; i += kRoomBlock) {
//       room.render_block(i, far_end, frames);  // far_end: stereo emission
//       const float *near = room.component(Component::Near);  // microphone 0
//   }
//
// Levels: a talker's source is its level at 1 m in the open; at distance r
// the direct path is 1/r of it (-6 dB at 2 m), reflections come on top. The
// loudspeaker sits 6 cm in front of the array centre, inside the device;
// its direct path reaches the microphones at 0.3 of its emission.
// Angles are those of the plane-wave talkers: 0 to 180 degrees from the
// array axis (microphone 0 towards microphone 3, the room's x axis); 90
// points into the room (y). A talker's angle and distance are taken in the
// array's horizontal plane; its height (0: seated, at the array's height; 0.4 m
// standing) lifts the mouth above that plane, so that a line array hears it
// at the angle between its axis and the line to the mouth (apparent_angle).
//
// A person walking near the device is a reflector moving along a line in front
// of it: one more path from the loudspeaker to every microphone, whose delay and
// level follow the person (set_walker).
struct Shoebox {
    double size[3] = {0, 0, 0};  // width (x, along the array), depth (y), height (z), metres
    double rt60 = 0.4;           // s (Eyring's formula, checked by measurement); used while absorption < 0
    double absorption = -1.0;    // 0 < a < 1: the walls' absorption instead
    bool device_given = false;
    Point device;                // the array centre; default (width / 2, depth / 3, min(1 m, height / 2))
};

enum class Component { Near, Echo, Noise, Mic };

// Someone walking past the device during a passage: from board sample
// `start` for `frames` samples they walk `span_m` along the array axis,
// centred on the device, `distance_m` in front of it at the array's height;
// before the walk they stand at its start, after it at its end. Their body
// reflects the loudspeaker's sound back to the microphones with `reflectance`
// (a pressure ratio, as a wall's beta), as an image of the loudspeaker in a
// mirror at the person.
struct Walker {
    int64_t start = 0;
    int64_t frames = 0;
    double distance_m = 0.8;
    double span_m = 3.0;
    double reflectance = 0.4;
};

// The angle (degrees) at which a line array sees a source at `angle_deg` and
// `distance_m` in its horizontal plane and `height_m` above it: the angle
// between the array axis and the line to the source.
double apparent_angle(double angle_deg, double distance_m, double height_m);

class Room {
public:
    Room();
    ~Room();
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;

    void set_geometry(const Geometry &g);
    const Geometry &geometry() const { return geometry_; }
    // A talker at angle_deg. Without a shoebox, a plane wave (distance_m must
    // be 0); in one, at distance_m (0: 1.5 m), 0.5 to 4 m from the array
    // centre and inside the room, with its own image-source response to
    // each microphone (a curved wave front, the room's reverberation), and
    // height_m above the array's plane (in a shoebox only).
    void add_talker(std::unique_ptr<Source> src, double angle_deg, double distance_m = 0.0,
                    double height_m = 0.0);
    void clear_talkers();
    void set_line_in(std::unique_ptr<Source> src) { line_in_ = std::move(src); }
    void set_aux(std::unique_ptr<Source> src) { aux_ = std::move(src); }
    void set_channel(int ch, std::unique_ptr<Source> src) { override_[static_cast<size_t>(ch)] = std::move(src); }
    void set_noise(double dbfs);
    // A recording on the microphones: `w` has one channel (every microphone)
    // or one per microphone of the geometry; its frame k reaches the
    // microphones at board sample k, so it is in the frame captured at
    // k + kRoomBlock (the capture latency, as for the speaker's loopback).
    // Once, or looped. Throws std::invalid_argument for a channel count that
    // fits neither. Near-end sound.
    void add_mic_in(const WavData &w, double gain_db, bool loop);
    // Impulse responses per microphone (48 kHz taps, full scale 1.0); empty
    // for no echo.
    void set_rir(std::vector<std::vector<float>> per_mic);
    void set_synthetic_rir();
    void reset();

    // The shoebox room: the loudspeaker's responses and every talker's come
    // from it (replacing set_rir's). Throws std::invalid_argument, one line,
    // for a size that is not positive, an RT60 outside 0.1 to 2 s or one the
    // room cannot have, an absorption outside (0, 1), a device outside.
    void set_shoebox(const Shoebox &box);
    bool has_shoebox() const { return box_.size[0] > 0; }
    // The walls' absorption in use: for an RT60, Eyring's corrected by
    // measurement (see set_shoebox).
    double absorption() const { return 1.0 - box_.beta * box_.beta; }
    Point mic_position(int mic) const;
    Point speaker_position() const;
    Point talker_position(size_t talker) const;
    // The responses in use (tests): a talker's to microphone m, the
    // loudspeaker's before (set 0) and after (set 1) the echo-path change.
    const std::vector<float> &talker_response(size_t talker, int mic) const;
    const std::vector<float> &speaker_response(int set, int mic) const;
    // Diffuse noise (see diffuse.h) at `dbfs` RMS on every microphone;
    // -INFINITY switches it off.
    void set_diffuse_noise(NoiseKind kind, double dbfs);
    // Soft clipping of what the loudspeaker radiates (not of the reference
    // channels): y = L tanh(x / L), L at `dbfs`; +INFINITY switches it off.
    void set_speaker_clip(double dbfs);
    // From the room block at board sample `sample` on (-1: never), the
    // loudspeaker's responses are those of the device moved 25 cm along the
    // wall and 20 cm back: the direct path stays, every reflection changes.
    // Needs a shoebox.
    void set_echo_change(int64_t sample);
    // A person walking near the device (see Walker); frames 0 switches them
    // off. Throws std::invalid_argument, one line, for a walk outside the
    // room, a reflectance outside [0, 1] or a distance outside 0.3 to 3 m.
    void set_walker(const Walker &w);
    // Where the walker stands at board sample i.
    Point walker_position(int64_t i) const;
    // What reached microphone 0 in the last rendered block, kRoomBlock
    // samples in sample units: near-end speech (talkers and recordings), the
    // loudspeaker's echo, noise (white and diffuse), and their sum, the
    // microphone's signal before it is rounded to 16 bits.
    const float *component(Component c) const { return comp_[static_cast<size_t>(c)].data(); }
    // Writes the components of every rendered block from now on as a
    // 4-channel float WAV (near, echo, noise, microphone), frame n being
    // board sample n (silence where nothing was rendered); nullptr stops.
    // The room closes the file.
    void set_components_out(SNDFILE *f);

    // The delay in samples from the array centre to microphone m for a
    // plane-wave talker at angle_deg, as the room applies it.
    double mic_delay(int mic, double angle_deg) const;

    // Renders capture frames [index, index + kRoomBlock) (index a multiple of
    // kRoomBlock) into out (interleaved, 8 channels). speaker holds the
    // loudspeaker's stereo emission for board samples
    // [index - kRoomBlock, index), interleaved; successive calls are
    // successive blocks of the echo path.
    void render_block(int64_t index, const int16_t *speaker, int16_t *out);
    // Forgets the echo path's history (before a jump in time), and feeds it
    // with emission that is not rendered, so that the reverberation tail of
    // what came before is there.
    void restart_echo();
    void prime_echo(const int16_t *speaker);
    // Frames of emission the echo path remembers.
    int64_t echo_reach() const { return echo_.reach(); }

private:
    struct Talker {
        std::unique_ptr<Source> src;
        double angle = 90.0;
        double distance = 0.0;
        double height = 0.0;
        std::array<std::vector<float>, kMics> taps;  // fractional-delay filters
        std::array<int, kMics> shift{};               // their integer delays
        std::vector<float> hist;                       // source samples, see render
        int64_t next = INT64_MIN;
        // In a shoebox: the responses and their convolution.
        std::vector<std::vector<float>> rir;
        std::unique_ptr<Convolver> conv;
    };
    struct MicIn {
        std::vector<float> samples;  // sample units, interleaved
        unsigned channels = 1;
        int64_t frames = 0;
        bool loop = false;
    };
    void add_mic_ins(int64_t index);
    void design(Talker &t) const;
    void room_talker(Talker &t, int64_t index);
    void plane_talker(Talker &t, int64_t index);
    void echo_block(const int16_t *speaker);
    void walker_block(int64_t index);
    void walker_delays(int64_t index, double *delays) const;
    void build_speaker();
    void write_components(int64_t index);

    Geometry geometry_;
    std::vector<Talker> talkers_;
    std::vector<MicIn> mic_ins_;
    std::unique_ptr<Source> line_in_, aux_;
    std::array<std::unique_ptr<Source>, kCaptureChannels> override_;
    float noise_rms_ = 0.0f;

    RoomBox box_;
    Point device_;
    double rt60_ = 0.0;  // what the responses' length follows
    std::unique_ptr<DiffuseNoise> diffuse_;
    NoiseKind diffuse_kind_ = NoiseKind::Fan;
    double diffuse_db_ = -INFINITY;
    // Each diffuse noise the room makes is a new one, but the same in every
    // room made alike: a scene renders the same samples wherever it is
    // rendered, and the next noise a scene switches to is independent of it.
    uint64_t diffuse_made_ = 0;
    float clip_ = 0.0f;            // 0: off
    int64_t echo_change_ = -1;
    std::array<std::vector<std::vector<float>>, 2> speaker_rir_;
    // The walker: the loudspeaker's recent emission, and fractional-delay
    // filters for kWalkFractions fractions of a sample.
    Walker walker_;
    double walk_x0_ = 0.0, walk_x1_ = 0.0, walk_y_ = 0.0;
    std::vector<float> walk_hist_;
    std::vector<float> walk_taps_;

    Convolver echo_;
    bool synthetic_ = false;  // the built-in room's responses are in use
    std::vector<float> echo_in_;
    // A block's microphone signals, a source's samples and the components,
    // kept from one block to the next: rendering allocates nothing.
    std::array<std::vector<float>, kMics> mics_;
    std::vector<float> scratch_;
    std::array<std::vector<float>, 4> comp_;
    SNDFILE *comp_out_ = nullptr;
    int64_t comp_next_ = 0;
    std::vector<float> comp_frames_;
};

}  // namespace sim::audio::detail
