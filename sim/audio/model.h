// Inside the board's audio model: the clock, the cards and their streams,
// the speaker's mix, the room's capture ring. One model per process, shared
// by the in-process API and the ALSA plugin.
#pragma once

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sndfile.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/audio/host_clock.h"
#include "sim/audio/room.h"
#include "sim/audio/sim_audio.h"

namespace sim::audio::detail {

// Frames of a rate's grid elapsed at board time ns: floor(ns * rate / 1e9).
int64_t grid_index(int64_t ns, unsigned rate);
// Board time of grid point `index`: ceil(index * 1e9 / rate).
int64_t grid_time(int64_t index, unsigned rate);

struct CardInfo {
    Card card;
    bool capture;
    unsigned channels;
    std::vector<unsigned> rates;
    int max_streams;  // 0: any number (the speaker's mixing PCM)
};
const CardInfo &card_info(Card card);

// Hardware limits shared by the cards, as a DMA engine has them: periods are
// multiples of 48 frames (1 ms at 48 kHz) up to 8160 frames, 2 to 1024
// periods, at most 512 KiB in the buffer (32768 frames, 683 ms, of the
// 8-channel capture; 131072 frames of stereo).
constexpr unsigned kPeriodStep = 48;
constexpr unsigned kPeriodMax = 8160;
constexpr unsigned kBufferBytesMax = 512 * 1024;
constexpr unsigned kPeriodsMin = 2;
constexpr unsigned kPeriodsMax = 1024;

struct Faults {
    bool absent = false;
    int64_t late_until = -1;   // board ns
    bool busy = false;
    int xrun_every = 0;
    int xrun_once = 0;         // countdown of calls; 0: none
    int64_t suspend_at = -1;   // board ns; -1: none
    uint64_t calls = 0;        // read and write calls, for xrun_every
    bool xrun_pending = false; // due, waiting for a running stream
};

// One open stream. Positions count frames since the last prepare.
struct Stream {
    Card card;
    bool capture = false;
    int64_t opened_at = 0;
    unsigned rate = 0, channels = 0;
    uint64_t period = 0, buffer = 0, boundary = 0, avail_min = 1, stop_threshold = 0;
    uint64_t appl = 0;           // frames the application moved
    bool running = false;
    int64_t start = 0;           // grid index of frame 0 at `rate`
    bool stopped = false;        // xrun or suspend froze hw at `frozen`
    bool xrun = false, suspended = false;
    uint64_t frozen = 0;
    int64_t suspend_seen = -1;   // the card suspend this stream went through
    bool was_running = false;    // before the suspend
    std::vector<int16_t> ring;   // playback data, buffer x channels
    uint64_t delivered = 0;      // gadget: frames handed to the consumer
    snd_pcm_ioplug_t *io = nullptr;  // ALSA's side of the stream
    int tfd = -1;                    // its poll timer
    int64_t armed = -2;              // what the timer is set to (see pcm.cpp); -2: unknown
    int64_t board_wake = -1;         // a manual clock's: board time the timer is to go off; -1: none
};

struct Model {
    std::mutex mu;

    // Clock: board = board_anchor + (mono - mono_anchor) * speed; or, while
    // `manual`, manual_now, moved only by advance_clock().
    int64_t mono_anchor = 0, board_anchor = 0;
    double speed = 1.0;
    bool manual = false;
    int64_t manual_now = 0;
    std::condition_variable clock_moved;  // with mu: a manual clock moved
    std::multiset<int64_t> sleeping;      // what sleep_until() waits for, on a manual clock
    int64_t now() const;                 // board ns
    int64_t mono_of(int64_t board) const;

    // The USB host's frame clock, which hw:4,0 plays by.
    HostClock host_clock;
    // A stream's frame grid at its rate, from the board's time zero, on the
    // clock its card plays by: frames moved by board time t, and the board
    // time at which `index` frames have moved.
    int64_t clock_index(const Stream &s, int64_t t) const;
    int64_t clock_time(const Stream &s, int64_t index) const;

    std::array<Faults, 5> faults;        // by card number
    std::array<CardStats, 5> stats;
    std::list<Stream> streams;

    // The loudspeaker's emission, stereo, by board sample index.
    static constexpr int64_t kSpeakerRing = 1 << 16;
    std::vector<int16_t> speaker;        // kSpeakerRing x 2
    int64_t emitted = 0;                 // emission is known below this index
    SNDFILE *speaker_out = nullptr;
    SpeakerTap speaker_tap;

    // The capture source: rendered room frames, by board sample index.
    static constexpr int64_t kRoomRing = 1 << 16;  // more than a capture buffer
    std::vector<int16_t> capture;        // kRoomRing x 8
    int64_t rendered = 0;                // frames below this are rendered
    bool room_started = false;
    Room room;

    // Shared, so that a stream can call it outside the lock while it is
    // replaced, and without copying (nor allocating) per transfer.
    std::shared_ptr<const GadgetConsumer> gadget_consumer;
    std::vector<int32_t> mix;            // advance_speaker's accumulator

    // The standalone recording of hw:4,0, written by the consumer outside mu.
    std::mutex gadget_out_mu;
    SNDFILE *gadget_out = nullptr;
    unsigned gadget_out_rate = 0;

    bool hosted = false;                 // set up in-process (install_alsa_config)
    bool standalone_done = false;

    Model();

    // All below run with `mu` held.
    Faults &fault(Card c) { return faults[static_cast<size_t>(c)]; }
    CardStats &stat(Card c) { return stats[static_cast<size_t>(c)]; }
    int open_check(Card c);              // 0 or -errno
    uint64_t hw(Stream &s, int state, int64_t t);  // the hardware position, xruns noticed
    void advance_speaker(int64_t upto);
    // Capture frames [from, upto) rendered (all due by now).
    void render_room(int64_t from, int64_t upto);
    void suspend_check(Stream &s, int64_t t);
    void due_suspends(int64_t t);        // every stream's, as of board time t
    // Gadget frames played up to hw, copied out for the consumer.
    size_t take_gadget(Stream &s, uint64_t hw_pos, std::vector<int16_t> &out, int64_t *first_ns);
    void finish_files();
};

Model &model();

int64_t mono_now();
// A 16-bit WAV for writing; throws std::runtime_error.
SNDFILE *open_wav_out(const std::string &path, unsigned channels, unsigned rate);

// The stream's timer goes off by board time `at` (at once when that has
// passed), unless it is set to go off sooner; with `mu` held.
void wake_stream_by(Model &m, Stream &s, int64_t at);

// Standalone set-up from the configuration a process was started with.
void apply_standalone(const StandaloneOptions &o);

}  // namespace sim::audio::detail
