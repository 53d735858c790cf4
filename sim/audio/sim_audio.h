// The simulated board's sound: its three sound cards, served to ALSA by our
// ioplug plugin, the board's audio clock, faults on request, and the room
// around the microphone array. This is the model library's interface
// (libkt800sim_model.so); kt800-sim and the tests use it in-process, and the
// plugin reaches the same model when ALSA loads it into that process.
//
// Everything here may be called from any thread. Errors in arguments (an
// unknown card, a source that cannot be read) throw std::invalid_argument or
// std::runtime_error.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::audio {

// ---- the cards -------------------------------------------------------------

// The board's PCMs: "playback" (the speaker, opened as plug:playback, two or
// more streams mixed), hw:3,0 (8-channel I2S capture), hw:4,0 (the USB
// gadget's card; what it plays is what the USB host records).
enum class Card { Speaker = 1, Capture = 3, Gadget = 4 };

// "playback" (also "speaker" or "1"), "3", "4"; false for anything else.
bool parse_card(const std::string &text, Card *card);
const char *card_name(Card card);  // "playback", "hw:3,0", "hw:4,0"

// ---- the ALSA configuration ------------------------------------------------

// What a process that does not host the model itself (aplay, arecord) sets it
// up with from the configuration. The process that wrote the configuration
// keeps its own in-process settings and ignores these.
struct StandaloneOptions {
    double speed = 1.0;
    std::vector<std::string> talkers;  // "SOURCE:DEG", as --talker
    std::string line_in;               // a source, as --line-in
    double noise_db = -INFINITY;       // as --noise
    std::string speaker_out;           // WAV of what the speaker emitted
    std::string gadget_out;            // WAV of what hw:4,0 played
};

// Writes a self-contained ALSA configuration at `path`: pcm.hw (cards 3 and 4
// reach the plugin, every other card is absent), pcm.plughw, pcm.plug,
// pcm.playback, pcm.default, pcm.null, and the plugin loaded by its path.
void write_alsa_config(const std::string &path, const StandaloneOptions &standalone = {});

// Writes the configuration for a board root at <root>/etc/asound.conf, points
// ALSA_CONFIG_PATH at it and returns its path. Must run before the process's
// first ALSA call (ALSA reads its configuration once).
std::string install_alsa_config(const std::string &root);

// The plugin library the configuration loads: next to the model library.
std::string plugin_path();

// ---- the board's audio clock ----------------------------------------------

// 1 = real time; X runs the board's audio X times faster. Every stream of
// every card is paced by this clock.
void set_speed(double x);
double speed();
// Nanoseconds of board time since the model started.
int64_t board_ns();
// Sleeps until the board clock reads at least `ns`.
void sleep_until(int64_t ns);

// A board clock that stands still until the caller moves it, for tests that
// must not depend on how fast the machine runs them: the test moves the
// clock only once the application has done what it had to by then, so that
// no one is ever late. Streams' timers and sleep_until() follow it; the
// application's own waits (select, usleep) keep real time. Switching it off
// goes on from where it stood, at the speed set.
void set_manual_clock(bool manual);
// Moves the manual clock forward to `ns` (never back); std::logic_error
// while the clock is not manual.
void advance_clock(int64_t ns);
// Threads in sleep_until() waiting for a time the manual clock has not
// reached: one whose time came counts again only once it has done its work
// and waits for a later one.
int clock_sleepers();
// The earliest time they wait for; -1 when none waits.
int64_t clock_next_wake();

// ---- the USB host's clock --------------------------------------------------

// The host's USB frame clock: `ppm` parts per million faster (or, negative,
// slower) than the board's (-1000 to 1000), each 1 ms frame's data moved up
// to `jitter_us` early or late (0 to 400); std::invalid_argument otherwise.
// hw:4,0 plays by it, continuously without jitter and a USB frame's worth
// (rate / 1000 frames) at a time with it; the USB host model plays by it.
// Default 0, 0: the board's own clock.
void set_host_clock(double ppm, double jitter_us = 0);
struct HostClockSetting {
    double ppm = 0;
    double jitter_us = 0;
};
HostClockSetting host_clock();
// Host time at board time `board_ns`, both counted from the board's time zero.
int64_t host_ns(int64_t board_ns);
// The board time by which the host's data up to host time `host_ns` has
// moved (with jitter: the time of the USB frame carrying its last frame).
int64_t host_data_board_ns(int64_t host_ns);

// ---- faults ----------------------------------------------------------------

// Opens fail with -ENOENT while a card is absent.
void set_absent(Card card, bool absent = true);
// The card is absent for `ms` ms of board time from now, then appears.
void set_late(Card card, int ms);
// Opens fail with -EBUSY while a card is busy.
void set_busy(Card card, bool busy = true);
// Every n-th read or write call (n > 0; 0 switches it off) on a stream of the
// card fails as if the reader or writer had been late: the stream stops with
// an overrun (capture) or underrun (playback), the call returns -EPIPE. A
// playback stream that has not started cannot be late: its xrun falls on the
// first call that finds it running. The calls ALSA makes to recover count.
void set_xrun_every(Card card, int n);
// Once: the n-th call from now (1 = the next one).
void set_xrun_once(Card card, int n);
// After `ms` ms of board time from now (0: at once) the card's open streams
// are suspended, as by a system suspend; snd_pcm_resume() brings them back.
void suspend_after(Card card, int ms);
// Clears every fault.
void clear_faults();

// What happened on a card since the model started (for tests).
struct CardStats {
    int opens = 0;          // successful opens
    int refused = 0;        // opens refused (absent, late, busy, wrong direction)
    int open_streams = 0;   // streams open now
    int xruns = 0;          // overruns and underruns, injected or real
    int injected = 0;       // of them, injected (--overrun-every and the like)
    int suspends = 0;       // streams suspended
    uint64_t frames = 0;    // frames moved by the streams' read and write calls
};
CardStats card_stats(Card card);

// ---- the room --------------------------------------------------------------
//
// Sources, for talkers, line-in, auxiliary and channel overrides:
//   a WAV file (48000 Hz, any channel count: the first channel; looped)
//   tone:HZ[:AMP]    sine, amplitude AMP (default 8000)
//   noise[:RMS]      white noise (default RMS 3000)
//   speech[:RMS]     speech-like: a voiced pulse train through formants, in
//                    syllables and pauses (default RMS 3000)
//   say:TEXT         TEXT spoken by espeak-ng (rendered once, resampled to
//                    48 kHz, 3000 RMS, repeated after 0.5 s of silence)
//   click[:AMP]      one sample of AMP (default 16000) every 500 ms
//   dc:VALUE         the constant VALUE
//   silence
//
// Capture channels (hw:3,0): 0-3 microphones 0-3 (talkers through the array
// geometry, the loudspeaker through the room impulse response, noise), 4 and 5
// the speaker feed looped back, 6 line-in, 7 auxiliary. What the loudspeaker
// emits at board sample n is on channels 4 and 5 of the frame captured at
// board sample n + capture_latency(), and reaches the microphones through the
// impulse response from there. A talker's signal is what the array centre
// hears; each microphone hears it earlier or later by the geometry.

struct Geometry {
    int mics = 4;              // on a line, centre to centre spacing_mm apart
    double spacing_mm = 40.0;
    double sound_speed = 343.0;  // m/s
};
// Reads array.mics, array.spacing_mm and array.sound_speed from the algorithm
// configuration file (libconfig syntax); missing values keep their defaults.
// A file the algorithm library would refuse (unreadable, a syntax error, a
// non-linear array, an array value of the wrong type or out of range) gives
// the built-in geometry, as the library's own defaults; `why` then says why
// (it is empty when the file was used).
Geometry read_array_config(const std::string &path, std::string *why = nullptr);
void room_set_geometry(const Geometry &geometry);
Geometry room_geometry();

// A talker at `angle_deg` (0..180, between the array axis from microphone 0
// towards microphone 3 and the direction to the talker), as a plane wave.
void room_add_talker(const std::string &source, double angle_deg);
// "SOURCE:DEG", split at the last colon.
void room_add_talker(const std::string &desc);
void room_clear_talkers();
void room_set_line_in(const std::string &source);  // "" = silence
void room_set_aux(const std::string &source);      // "" = silence
// Independent white noise on each microphone at `dbfs` RMS relative to full
// scale (32768); -INFINITY switches it off.
void room_set_noise(double dbfs);
// The loudspeaker-to-microphone impulse responses: a 48000 Hz WAV with one
// channel (all microphones) or one per microphone; "" = the built-in
// synthetic room (direct path plus decaying reflections); "none" = no echo.
void room_set_rir(const std::string &wav_path);
// Replaces everything on capture channel `ch` (0..7) with `source`; ""
// gives the channel back to the room.
void room_set_channel(int ch, const std::string &source);
// Records what the loudspeaker emits, from now on (or from board time zero,
// while the board is younger than the speaker's ring, 1.36 s), as a
// 2-channel 48000 Hz 16-bit WAV; "" finishes the file.
void room_set_speaker_out(const std::string &wav_path, bool from_board_zero = false);
// Called with what the loudspeaker emits from now on, in order, with the
// board sample index of its first frame (interleaved stereo at 48000 Hz),
// with the model's lock held: it may only copy. An empty function removes it.
using SpeakerTap = std::function<void(const int16_t *stereo, size_t frames, int64_t first_index)>;
void set_speaker_tap(SpeakerTap tap);
// Back to an empty, quiet room with the built-in impulse responses (the
// geometry stays).
void room_reset();

// Frames of latency of the capture path (the same on every channel).
int capture_latency();

// ---- recordings and the shoebox room (scene.cpp) ---------------------------

// A recording added to what the microphones hear, "FILE[:GAIN_DB][:loop]":
// a 48000 Hz WAV (16, 24 or 32-bit, or float) with one channel (every
// microphone) or one per microphone. Frame k of the file reaches the
// microphones at board sample k, so it is in the frame captured at board
// sample k + capture_latency(); once (silence after its end) or looped. It
// never reaches the reference channels 4 and 5. Repeatable: recordings add.
// Throws std::runtime_error for a file that cannot be used and
// std::invalid_argument for a malformed description.
void room_add_mic_in(const std::string &desc);

// The shoebox room, "WxDxH[:rt60=S][:absorption=A][:at=X,Y,Z]" in metres
// and seconds (RT60 default 0.4 s; at: the array centre, default
// W/2, D/3, min(1, H/2)); see Room in room.h. Talkers become sources in it,
// with the reverberation; the loudspeaker's responses come from it.
void room_set_shoebox(const std::string &desc);
// "SOURCE:DEG" as room_add_talker, or "SOURCE:DEG:DISTm" at DIST metres
// (0.5 to 4; in a shoebox only; there the default is 1.5 m), either with
// ":height=H" for a mouth H metres above the array (in a shoebox only: 0.4 a
// standing talker).
void room_add_placed_talker(const std::string &desc);
// A person walking past the device, "START:SECONDS[:DISTm]": from board
// time START for SECONDS, 3 m along the array, DIST metres in front of it
// (default 0.8); see Walker in room.h.
void room_set_walker(const std::string &desc);
// Diffuse noise "fan:DB" or "babble:DB", DB dBFS RMS on each microphone.
void room_set_diffuse_noise(const std::string &desc);
// Soft clipping of what the loudspeaker radiates, knee at `dbfs`.
void room_set_speaker_clip(double dbfs);
// The echo path changes at board time `seconds` (a shoebox only).
void room_set_echo_change(double seconds);
// Writes what reached microphone 0 as a 4-channel 48000 Hz float WAV:
// near-end speech (talkers and recordings), echo, noise, and the
// microphone's own signal, frame n being board sample n; "" finishes it.
void room_set_components(const std::string &wav_path);

// ---- the USB gadget's card (hw:4,0) --------------------------------------

// Called with what hw:4,0 plays, in order, as the card's clock plays it, on
// the thread that drives the stream (so it must not block for long; it may
// call this interface). `board_ns` is the board time of the first frame; a
// gap between calls is a time the card played nothing.
using GadgetConsumer = std::function<void(const int16_t *frames, size_t count,
                                          unsigned channels, unsigned rate, int64_t board_ns)>;
// An empty function detaches the consumer.
void set_gadget_consumer(GadgetConsumer consumer);

struct GadgetStatus {
    bool open = false;     // a playback stream is open on hw:4,0
    bool running = false;  // and it is playing
    unsigned rate = 0;     // its rate once configured
    unsigned channels = 0;
};
GadgetStatus gadget_status();

// Frames written to the card's running playback streams and not yet played,
// the most of any one of them; -1 when none is running.
int64_t queued_frames(Card card);

// ---- life --------------------------------------------------------------

// Finishes the WAV files being written (speaker out, standalone gadget out).
void finish();

}  // namespace sim::audio
