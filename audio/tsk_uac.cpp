#include "audio/tsk_uac.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <speex/speex_resampler.h>

#include "state/appstate.h"
#include "state/task_thread.h"
#include "audio/audio_dev_io.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "audio/uac_gadget_abi.h"
#include "board/board.h"
#include "control/tsk_dock.h"
#include "control/usb_hid.h"

namespace {

constexpr const char *UDC_UNBIND = "echo > /sys/kernel/config/usb_gadget/g1/UDC";
constexpr const char *UDC_BIND = "echo ff400000.usb > /sys/kernel/config/usb_gadget/g1/UDC";

constexpr useconds_t NODE_WAIT_US = 50000;
constexpr int SELECT_TIMEOUT_MS = 1000;
// While the host captures and the gadget's card could not be opened (it may
// come up after the host's stream-on), the open is tried again after these
// pauses, doubling from the first to the last.
constexpr int REOPEN_FIRST_MS = 20;
constexpr int REOPEN_MAX_MS = 500;
// Bytes of one playback buffer per kilohertz: 20 ms of 16-bit stereo.
constexpr uint32_t BUFSIZE_PER_KHZ = 80;
// The rate of the microphone task's blocks and of the speaker; a host stream
// at any other rate is converted. A block is 20 ms: 960 stereo frames.
constexpr uint32_t BOARD_RATE = 48000;
constexpr int BLOCK_FRAMES = 960;
constexpr unsigned BLOCK_BYTES = BLOCK_FRAMES * 4;
constexpr int BLOCKS_PER_SECOND = 50;

constexpr auto relaxed = std::memory_order_relaxed;

// Converts interleaved 16-bit stereo from one rate to another and hands the
// result on in whole blocks of a fixed size, which at 44.1 kHz (880 frames in
// a host buffer, 957.8 of them at 48 kHz) is what makes the remainder carry
// over. Everything is allocated by open(), on the USB threads, when the
// stream starts; convert() allocates nothing.
class RateConverter {
public:
    RateConverter() = default;
    RateConverter(const RateConverter &) = delete;
    RateConverter &operator=(const RateConverter &) = delete;
    ~RateConverter() { close(); }

    // `block`: frames per block handed on. False (and closed) when speexdsp
    // has no resampler for the pair or memory runs out.
    bool open(uint32_t in_rate, uint32_t out_rate, int block)
    {
        close();
        if (in_rate == 0 || out_rate == 0 || block <= 0)
            return false;
        int err = 0;
        st_ = speex_resampler_init(2, in_rate, out_rate, RESAMPLE_QUALITY, &err);
        if (st_ == nullptr)
            return false;
        // Room for a block less one frame left over plus one chunk's output.
        const auto chunk_out = static_cast<uint64_t>(CHUNK) * out_rate / in_rate + 2;
        cap_ = static_cast<int>(chunk_out) + block;
        fifo_ = static_cast<int16_t *>(malloc(static_cast<size_t>(cap_) * 4));
        if (fifo_ == nullptr) {
            close();
            return false;
        }
        block_ = block;
        fill_ = 0;
        return true;
    }

    void close()
    {
        if (st_ != nullptr)
            speex_resampler_destroy(st_);
        st_ = nullptr;
        free(fifo_);
        fifo_ = nullptr;
        cap_ = block_ = fill_ = 0;
    }

    bool active() const { return st_ != nullptr; }
    // Converted frames waiting for a block to be made whole.
    int pending() const { return fill_; }

    // Moves the frames waiting (at most `cap`) to `out`; how many.
    int flush(int16_t *out, int cap)
    {
        int n = std::min(fill_, cap);
        memcpy(out, fifo_, static_cast<size_t>(n) * 4);
        memmove(fifo_, fifo_ + 2 * n, static_cast<size_t>(fill_ - n) * 4);
        fill_ -= n;
        return n;
    }

    // Converts `frames` frames straight to `out` (at most `cap` there), not
    // in blocks; how many came out.
    int convert_to(const int16_t *in, int frames, int16_t *out, int cap)
    {
        int made = 0;
        while (frames > 0 && made < cap && chunk(&in, &frames, out + 2 * made, cap - made, &made)) {
        }
        return made;
    }

    // Converts `frames` frames and calls sink(frames of one block) for each
    // block made whole; returns how many there were.
    template <class Sink>
    int convert(const int16_t *in, int frames, Sink &&sink)
    {
        int blocks = 0;
        while (frames > 0) {
            bool moved = chunk(&in, &frames, fifo_ + 2 * fill_, cap_ - fill_, &fill_);
            int taken = 0;
            for (; fill_ - taken >= block_; taken += block_, ++blocks)
                sink(fifo_ + 2 * taken);
            if (taken > 0) {
                memmove(fifo_, fifo_ + 2 * taken, static_cast<size_t>(fill_ - taken) * 4);
                fill_ -= taken;
            }
            if (!moved)
                break;  // cannot happen with the room made in open(); no spinning if it did
        }
        return blocks;
    }

private:
    // One resampler call: up to a chunk of *frames from *in into `out` (room
    // for `room`), both moved on, *made counting what came out. False when
    // nothing moved.
    bool chunk(const int16_t **in, int *frames, int16_t *out, int room, int *made)
    {
        auto in_len = static_cast<spx_uint32_t>(std::min(*frames, CHUNK));
        auto out_len = static_cast<spx_uint32_t>(room);
        speex_resampler_process_interleaved_int(st_, *in, &in_len, out, &out_len);
        *in += 2 * in_len;
        *frames -= static_cast<int>(in_len);
        *made += static_cast<int>(out_len);
        return in_len != 0 || out_len != 0;
    }

    // Input frames per resampler call: more than any buffer the driver offers.
    static constexpr int CHUNK = 1024;
    // speexdsp's "desktop" quality.
    static constexpr int RESAMPLE_QUALITY = 5;

    SpeexResamplerState *st_ = nullptr;
    int16_t *fifo_ = nullptr;
    int cap_ = 0;
    int block_ = 0;
    int fill_ = 0;
};

// ---- the host's clock ------------------------------------------------------
//
// The host plays and records by its own clock, some parts per million off
// the board's codec crystal: a stream across USB slowly gains or loses
// frames, and its queue would run dry or pile up. Each direction watches its
// queue and, once the queue has wandered from where the stream settled,
// converts the board's side by a fraction of a per cent, as much as brings
// the queue back and holds it there. Until then (and for a host on the
// board's clock, for good) the audio passes as it is.

// Resamples 48 kHz stereo by a ratio near 1 that may change at any frame: a
// windowed sinc of 32 taps (Kaiser, beta 10), its fractional phases
// tabulated 256 to the frame and interpolated between. Its error is below
// what 16-bit samples hold up to 19 kHz, it waits for 16 frames beyond the
// one it makes, and a ratio is set at no cost. Nothing is allocated.
class DriftResampler {
public:
    static constexpr int TAPS = 32;
    static constexpr int BEFORE = TAPS / 2 - 1;  // frames a phase reaches back
    static constexpr int AFTER = TAPS / 2;       // and ahead
    static constexpr int PHASES = 256;
    static constexpr int MAX_IN = 1024;          // frames it takes at a time

    // The kernel, once for the process.
    static void init_table()
    {
        auto bessel_i0 = [](double x) {
            double sum = 1, term = 1;
            for (int k = 1; k < 40; ++k) {
                term *= x / 2 / k;
                sum += term * term;
            }
            return sum;
        };
        constexpr double BETA = 10.0;
        const double norm = bessel_i0(BETA);
        for (int q = 0; q <= PHASES; ++q) {
            const double frac = static_cast<double>(q) / PHASES;
            double row[TAPS], sum = 0;
            for (int k = 0; k < TAPS; ++k) {
                const double t = k - BEFORE - frac;
                const double sinc = t == 0 ? 1.0 : sin(M_PI * t) / (M_PI * t);
                const double r = t / AFTER;
                const double w = r * r >= 1 ? 0.0 : bessel_i0(BETA * sqrt(1 - r * r)) / norm;
                row[k] = sinc * w;
                sum += row[k];
            }
            // Unity at DC in every phase.
            for (int k = 0; k < TAPS; ++k)
                s_table[q][k] = static_cast<float>(row[k] / sum);
        }
    }

    // Empty, its history the last frames that went out unconverted (or
    // silence): the first frame it makes is the next one in.
    void start(const int16_t *history, int frames)
    {
        avail_ = BEFORE;
        for (int i = 0; i < BEFORE; ++i) {
            int j = frames - BEFORE + i;
            for (int c = 0; c < 2; ++c)
                hist_[c][i] = history != nullptr && j >= 0 ? history[2 * j + c] : 0.0f;
        }
        pos_ = BEFORE;
        step_ = 1.0;
    }

    // Frames in and not yet made into output (a fraction: the position
    // between two frames).
    double pending() const { return avail_ - pos_; }

    // Takes `frames` frames and makes as many as it can, at most `cap`, into
    // `out`; the step (frames in per frame out) moves from the last call's
    // to `step` across them, so that the rate never jumps. How many.
    int run(const int16_t *in, int frames, int16_t *out, int cap, double step)
    {
        int made = 0;
        do {
            const int n = std::min(frames, MAX_IN);
            made += run_some(in, n, out + 2 * made, cap - made, step);
            in += 2 * n;
            frames -= n;
        } while (frames > 0 && made < cap);
        return made;
    }

private:
    int run_some(const int16_t *in, int frames, int16_t *out, int cap, double step)
    {
        // What an output short of room left unread stays; the history never
        // grows past its array (the callers' room is more than a call makes).
        frames = std::min(frames, TAPS + MAX_IN - avail_);
        for (int i = 0; i < frames; ++i) {
            hist_[0][avail_ + i] = in[2 * i];
            hist_[1][avail_ + i] = in[2 * i + 1];
        }
        avail_ += frames;
        const double from = step_;
        const double expect = std::max(1.0, (avail_ - AFTER - pos_) / std::max(from, step));
        int made = 0;
        while (made < cap) {
            const int i = static_cast<int>(pos_);
            if (i + AFTER >= avail_)
                break;
            const double qf = (pos_ - i) * PHASES;
            const int q = static_cast<int>(qf);
            const float a = static_cast<float>(qf - q);
            const float *r0 = s_table[q], *r1 = s_table[q + 1];
            const float *x0 = &hist_[0][i - BEFORE], *x1 = &hist_[1][i - BEFORE];
            float y0 = 0, y1 = 0;
            for (int k = 0; k < TAPS; ++k) {
                const float c = r0[k] + a * (r1[k] - r0[k]);
                y0 += c * x0[k];
                y1 += c * x1[k];
            }
            out[2 * made] = to_sample(y0);
            out[2 * made + 1] = to_sample(y1);
            ++made;
            step_ = from + (step - from) * std::min(1.0, made / expect);
            pos_ += step_;
        }
        step_ = step;
        // Keep what the next frames reach back to.
        const int drop = std::min(static_cast<int>(pos_) - BEFORE, avail_);
        if (drop > 0) {
            for (int c = 0; c < 2; ++c)
                memmove(hist_[c], hist_[c] + drop, static_cast<size_t>(avail_ - drop) * sizeof(float));
            avail_ -= drop;
            pos_ -= drop;
        }
        return made;
    }

    static int16_t to_sample(float v)
    {
        return static_cast<int16_t>(std::clamp(lrintf(v), -32768L, 32767L));
    }

    static float s_table[PHASES + 1][TAPS];
    float hist_[2][TAPS + MAX_IN];
    int avail_ = 0;
    double pos_ = 0;
    double step_ = 1.0;
};
float DriftResampler::s_table[DriftResampler::PHASES + 1][DriftResampler::TAPS];

// The correction a stream's queue asks for. Fed the queue before each block
// (in frames at 48 kHz, the board's side); its result, in parts per million,
// is how many more frames than it is given the converter is to make. The
// queue is judged by the most of it in each second, for a late block only
// ever makes it look shorter, against where it was in the first second
// after the stream started. Once it has wandered a millisecond from there,
// a loop of about ten seconds (PI, damped) takes over, set from the wander's
// slope so far; each second's new correction is reached in a ramp over the
// next second (at most 20 ppm a block), and from then on it stays engaged
// for the stream. A queue that went far off (a stream that restarted after
// an xrun with a backlog) is brought back by the proportional part alone,
// at most 2000 ppm, the integral keeping the clock; a queue longer than the
// stream ever starts with before it settled (a writer that fills it at
// once, not one paced by a clock) is no stream to correct.
class DriftControl {
public:
    // A new stream that starts with `start` frames (its threshold).
    // `keep`: the same host as the last stream, whose clock is then known
    // already (and corrected from the start if it was off).
    void reset(bool keep, double start)
    {
        const double known = keep && engaged_ ? integral_ : 0.0;
        *this = DriftControl{};
        ceiling_ = start + 48000 / 50;  // a block's margin
        if (std::fabs(known) >= KEEP_PPM) {
            integral_ = known;
            target_ = applied_ = known;
            engaged_ = true;
        }
    }

    bool engaged() const { return engaged_; }
    double ppm() const { return applied_; }

    // One block; `running`: the stream plays (it has reached its start
    // threshold). The correction for this block.
    double block(double queued, bool running)
    {
        if (!running) {
            window_n_ = 0;  // a window must be a stretch of a running stream
            return step();
        }
        window_max_ = window_n_ == 0 ? queued : std::max(window_max_, queued);
        if (++window_n_ == WINDOW)
            window_done(window_max_);
        return step();
    }

private:
    static constexpr int WINDOW = 50;           // blocks: one second
    static constexpr double WINDOW_S = 1.0;
    static constexpr double FRAMES_PER_PPM_S = 48000 * 1e-6;
    static constexpr double ENGAGE = 48;        // frames: 1 ms
    static constexpr double JUMP = 480;         // frames a window: 10 ms, no clock's
    static constexpr double WIND = 240;         // frames: 5 ms
    static constexpr double OMEGA = 0.1;        // rad/s
    static constexpr double ZETA = 0.8;
    static constexpr double KP = 2 * ZETA * OMEGA / FRAMES_PER_PPM_S;  // ppm per frame
    static constexpr double KI = OMEGA * OMEGA / FRAMES_PER_PPM_S;     // ppm per frame second
    static constexpr double SLEW = 20;          // ppm a block
    static constexpr double LIMIT = 2000;       // ppm: beyond, no clock
    static constexpr double KEEP_PPM = 10;
    static constexpr int HISTORY = 16;

    void window_done(double m)
    {
        window_n_ = 0;
        if (!have_ref_) {
            // Where the stream settled: a queue longer than it starts with
            // is a writer that filled it at once, not one paced by a clock.
            if (m > ceiling_)
                return;
            ref_ = m;
            have_ref_ = true;
        }
        const double e = m - ref_;
        const double step_in_e = e - last_e_;
        last_e_ = e;
        if (!engaged_) {
            history_[history_n_++ % HISTORY] = e;
            if (std::fabs(e) < ENGAGE)
                return;
            engaged_ = true;
            // A queue that jumped (a stream that restarted with a backlog
            // after an xrun) says nothing of the host's clock.
            integral_ = std::fabs(step_in_e) > JUMP ? 0.0 : -slope() / FRAMES_PER_PPM_S;
        }
        // The loop takes the median of the last three seconds: a second in
        // which every block came late is not taken for the queue.
        recent_[recent_n_++ % 3] = e;
        const double err = recent_n_ < 3 ? e
                                         : std::max(std::min(recent_[0], recent_[1]),
                                                    std::min(std::max(recent_[0], recent_[1]), recent_[2]));
        // The integral follows the clock, not a queue far off (a backlog
        // being played down): that is the proportional part's to bring back.
        if (std::fabs(err) <= WIND)
            integral_ = std::clamp(integral_ - KI * err * WINDOW_S, -LIMIT, LIMIT);
        target_ = std::clamp(integral_ - KP * err, -LIMIT, LIMIT);
        // Spread over the next second, so that the rate moves in a ramp
        // rather than in a step a second.
        ramp_ = std::clamp((target_ - applied_) / WINDOW, -SLEW, SLEW);
    }

    // Frames a second the queue moved by, over the windows seen.
    double slope() const
    {
        const int n = std::min(history_n_, HISTORY);
        if (n < 2)
            return n == 1 ? history_[0] / WINDOW_S : 0.0;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int k = 0; k < n; ++k) {
            const double x = k, y = history_[(history_n_ - n + k) % HISTORY];
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        return (n * sxy - sx * sy) / (n * sxx - sx * sx) / WINDOW_S;
    }

    double step()
    {
        if (engaged_)
            applied_ += ramp_ > 0 ? std::min(ramp_, target_ - applied_) : std::max(ramp_, target_ - applied_);
        return applied_;
    }

    bool engaged_ = false;
    double integral_ = 0, target_ = 0, applied_ = 0, ramp_ = 0;
    int window_n_ = 0;
    double window_max_ = 0;
    bool have_ref_ = false;
    double ref_ = 0, last_e_ = 0;
    double ceiling_ = 1e18;
    double history_[HISTORY] = {};
    int history_n_ = 0;
    double recent_[3] = {};
    int recent_n_ = 0;
};

// Frames in per frame out for a correction of `ppm` more frames out.
double step_for(double ppm)
{
    return 1.0 / (1.0 + ppm * 1e-6);
}

// The last frames of a stream that went out unconverted, for the resampler
// to reach back to once it takes over.
struct Tail {
    int16_t frames[2 * DriftResampler::BEFORE] = {};

    void keep(const int16_t *pcm, int n)
    {
        constexpr int K = DriftResampler::BEFORE;
        if (n >= K) {
            memcpy(frames, pcm + 2 * (n - K), sizeof frames);
        } else if (n > 0) {
            memmove(frames, frames + 2 * n, static_cast<size_t>(K - n) * 4);
            memcpy(frames + 2 * (K - n), pcm, static_cast<size_t>(n) * 4);
        }
    }
};

// Room for a piece of a stream on its way: a microphone block corrected and
// converted to the host's rate with what waited in the converter (under two
// blocks), or a piece of a host buffer at 48 kHz (PLAY_PIECE frames at the
// host's rate, six times as many from 8 kHz).
constexpr int DRIFT_OUT = 2048;
constexpr int PLAY_PIECE = 256;

std::atomic<int32_t> s_bThreadRunFlag{0};
TaskThread s_captureThread;
TaskThread s_playThread;

// The host-capture PCM as a 48 kHz stream opens it; another rate changes
// the transfer (playdev_set_rate).
constexpr AudioDev PLAY_DEV = {
    .nCard = 4, .nDevice = 0, .bCapture = 0,
    .nBits = 16, .nChannels = 2, .nRate = BOARD_RATE,
    .nFrames = BLOCK_FRAMES, .nReadFrames = BLOCK_FRAMES, .nPeriodSize = 2048,
    .pPcm = nullptr, .pBuffer = nullptr, .nBufLen = 0,
    .nStartThreshold = 7680, .count_xrun = 0};

// The host-capture PCM. Opened and closed by the USB threads, written by the
// microphone thread; s_stPlayDevLock keeps those from overlapping. It also
// guards s_bCaptureOn: the host's capture stream is on, so the PCM is to be
// open. A disconnect ends the host's streams, and with them that wish.
AudioDev s_stPlayDev;
std::mutex s_stPlayDevLock;
bool s_bCaptureOn = false;
// The microphone's 48 kHz blocks at the host's capture rate, when that is
// another; guarded by s_stPlayDevLock.
RateConverter s_capConv;
// The host-capture stream across the host's clock, guarded by
// s_stPlayDevLock: the correction, its resampler (started once the
// correction is engaged), the last frames that went out unconverted, and
// room for a block on its way.
DriftControl s_capDrift;
DriftResampler s_capRes;
bool s_bCapResOn = false;
Tail s_capTail;
int16_t s_capAt48[2 * DRIFT_OUT];
int16_t s_capAtHost[2 * DRIFT_OUT];

// The host-capture PCM's start threshold in transfers: 8 (160 ms), or
// KT800_UAC_QUEUE's 2 to 8 for a shorter delay on a host that keeps pace.
constexpr int QUEUE_DEFAULT = 8;
int s_nQueueTransfers = QUEUE_DEFAULT;

char s_szMuteName[] = "Mute Control";
char s_szVolumeName[] = "Volume Control";
UacControl mute_control = {s_szMuteName, 1, {0, 0, 0, 0, 0, 0}, 0};
UacControl volume_control = {s_szVolumeName, 2, {0, 0x0000FCCE, 0x0000D300, 0x0000FFB6, 0x00000100, 21}, 0};

struct UacMapEntry {
    void *addr;
    uint64_t len;
};

struct UacMapping {
    int count;
    UacMapEntry *entries;
};

bool running() { return s_bThreadRunFlag.load(relaxed) != 0; }

void uac_rebind()
{
    board_system(UDC_UNBIND);
    board_system(UDC_BIND);
}

// The host-capture PCM at `rate`: one transfer is 20 ms of it, and the period
// and start threshold keep their length in time (43 ms, 8 transfers).
void playdev_set_rate(AudioDev *dev, uint32_t rate)
{
    *dev = PLAY_DEV;
    dev->nRate = rate;
    dev->nStartThreshold = static_cast<snd_pcm_uframes_t>(s_nQueueTransfers) * BLOCK_FRAMES;
    if (rate == BOARD_RATE)
        return;
    int frames = std::max(1, static_cast<int>(rate / BLOCKS_PER_SECOND));
    dev->nFrames = frames;
    dev->nReadFrames = frames;
    dev->nPeriodSize = std::max<snd_pcm_uframes_t>(1, 2048ull * rate / BOARD_RATE);
    dev->nStartThreshold = static_cast<snd_pcm_uframes_t>(s_nQueueTransfers) * static_cast<snd_pcm_uframes_t>(frames);
}

// A new host-capture stream: nothing converted yet; the host's clock is
// kept when the host is the same (`same_host`).
void playdev_drift_reset(bool same_host)
{
    s_capDrift.reset(same_host, static_cast<double>(s_nQueueTransfers) * BLOCK_FRAMES);
    s_bCapResOn = false;
    s_capTail = Tail{};
}

// The PCM closed; `host_gone`: the host went (disconnect), and its clock is
// forgotten with it.
void playdev_close(bool host_gone = false)
{
    std::lock_guard<std::mutex> g(s_stPlayDevLock);
    s_bCaptureOn = false;
    audio_dev_close(&s_stPlayDev);
    s_capConv.close();
    if (host_gone)
        playdev_drift_reset(false);
}

// The host's capture stream-on: the PCM reopened at its rate. False when the
// card could not be opened (and is to be tried again).
bool playdev_stream_on(uint32_t rate)
{
    std::lock_guard<std::mutex> g(s_stPlayDevLock);
    audio_dev_close(&s_stPlayDev);
    s_capConv.close();
    // A stopped task opens nothing: nobody would write to it.
    if (!running())
        return true;
    usleep(1000);
    playdev_set_rate(&s_stPlayDev, rate);
    playdev_drift_reset(true);
    // A rate the blocks cannot be converted to is not served: 48 kHz blocks
    // played as another rate would come out at the wrong pitch and pace.
    if (rate != BOARD_RATE && !s_capConv.open(BOARD_RATE, rate, s_stPlayDev.nFrames)) {
        printf("host capture at %u Hz: no conversion from %u Hz\n", rate, BOARD_RATE);
        s_bCaptureOn = false;
        return true;
    }
    s_bCaptureOn = true;
    return audio_dev_open(&s_stPlayDev) == 0;
}

// Another try at the open that a stream-on could not make; true when nothing
// is left to try (open now, or the stream ended meanwhile).
bool playdev_retry_open()
{
    std::lock_guard<std::mutex> g(s_stPlayDevLock);
    if (!s_bCaptureOn || s_stPlayDev.pPcm != nullptr || !running())
        return true;
    return audio_dev_open(&s_stPlayDev) == 0;
}

// Waits in 50 ms steps for a node to exist; gives up once the task is
// stopped, and the caller tries the open anyway.
void wait_node(const char *path)
{
    while (board_access(path, F_OK) != 0) {
        usleep(NODE_WAIT_US);
        if (!running())
            return;
    }
}

// A node descriptor select() can take; one beyond FD_SETSIZE would be
// written past the end of the set.
int open_node(const char *path)
{
    wait_node(path);
    int fd = board_open(path, O_RDWR);
    if (fd >= FD_SETSIZE) {
        board_close(fd);
        return -1;
    }
    return fd;
}

// Waits up to `timeout_ms`; the result of select() and its sets.
int wait_node_flags(int fd, fd_set *rset, fd_set *eset, int timeout_ms = SELECT_TIMEOUT_MS)
{
    if (rset != nullptr) {
        FD_ZERO(rset);
        FD_SET(fd, rset);
    }
    FD_ZERO(eset);
    FD_SET(fd, eset);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return board_select(fd + 1, rset, nullptr, eset, &tv);
}

void *thread_uac_capture(void *)
{
    int fd = open_node(UAC_DEV_CAPTURE);
    if (fd < 0)
        return nullptr;
    int retry_ms = 0;  // the pause before the next open attempt; 0: none due
    while (running()) {
        fd_set eset;
        int ready = wait_node_flags(fd, nullptr, &eset, retry_ms > 0 ? retry_ms : SELECT_TIMEOUT_MS);
        if (ready == 0 && retry_ms > 0) {
            retry_ms = playdev_retry_open() ? 0 : std::min(2 * retry_ms, REOPEN_MAX_MS);
            continue;
        }
        if (ready <= 0 || !FD_ISSET(fd, &eset))
            continue;
        UacEvent ev{};
        if (board_ioctl(fd, UACIOC_DQEVENT, &ev) < 0) {
            int err = errno;
            printf("UACIOC_DQEVENT failed: %s (%d)\n", strerror(err), err);
            continue;
        }
        if (ev.type == UAC_EVENT_STREAMON) {
            uint32_t rate = ev.data[0] | (ev.data[1] << 8) | (ev.data[2] << 16);
            retry_ms = playdev_stream_on(rate) ? 0 : REOPEN_FIRST_MS;
        } else if (ev.type == UAC_EVENT_STREAMOFF) {
            playdev_close();
            retry_ms = 0;
        }
    }
    board_close(fd);
    return nullptr;
}

void unmap_all(UacMapping *map)
{
    if (map->entries != nullptr) {
        for (int i = 0; i < map->count; ++i)
            if (map->entries[i].addr != nullptr)
                board_munmap(map->entries[i].addr, map->entries[i].len);
        free(map->entries);
        map->entries = nullptr;
    }
    map->count = 0;
}

// Requests and maps the driver's playback buffers; false leaves nothing
// mapped, to be tried again on a later pass.
bool setup_buffers(int fd, UacMapping *map)
{
    unmap_all(map);
    UacBufCount cnt{};
    if (board_ioctl(fd, UACIOC_REQBUFS, &cnt) < 0 || cnt.count > INT_MAX)
        return false;
    auto *entries = static_cast<UacMapEntry *>(calloc(cnt.count, sizeof(UacMapEntry)));
    if (entries == nullptr && cnt.count != 0)
        return false;
    for (uint32_t i = 0; i < cnt.count; ++i) {
        UacBuffer buf{};
        buf.index = i;
        void *addr = MAP_FAILED;
        if (board_ioctl(fd, UACIOC_QUERYBUF, &buf) >= 0) {
            entries[i].len = buf.length;
            addr = board_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.offset);
        }
        if (addr == MAP_FAILED) {
            entries[i].addr = nullptr;
            UacMapping partial{static_cast<int>(i), entries};
            unmap_all(&partial);
            return false;
        }
        entries[i].addr = addr;
    }
    map->count = static_cast<int>(cnt.count);
    map->entries = entries;
    return true;
}

struct PlayState {
    int fd;
    int ctl;
    bool connected;
    bool ready;
    UacMapping map;
    // The host's audio at 48 kHz, while it plays at another rate.
    RateConverter conv;
    // The host's audio across the host's clock, as for host capture.
    DriftControl drift;
    bool res_on;
    Tail tail;
};

// The speaker's main output starts with three transfers queued.
constexpr double SPEAKER_START = 3 * BLOCK_FRAMES;

// The playback thread's resampler and its room: one thread, one of each.
DriftResampler s_playRes;
int16_t s_playAt48[2 * DRIFT_OUT];
int16_t s_playOut[2 * DRIFT_OUT];

// A new host-playback stream, as for host capture.
void play_drift_reset(PlayState *st, bool same_host)
{
    st->drift.reset(same_host, SPEAKER_START);
    st->res_on = false;
    st->tail = Tail{};
}

// Hands a dequeued buffer to the speaker when the host route is active and
// the buffer, as the driver describes it, lies inside its mapping. At 48 kHz
// the speaker reads the mapped buffer itself; at another rate it gets every
// whole 20 ms block the buffer completes. Once the host's clock needs
// correcting, the frames go through the resampler and on as they come.
void play_buffer(PlayState *st, const UacBuffer &buf)
{
    const UacMapping *map = &st->map;
    if (appstate_get_audioroute() != ROUTE_UAC || map->entries == nullptr ||
        buf.index >= static_cast<uint32_t>(map->count))
        return;
    const UacMapEntry &e = map->entries[buf.index];
    if (e.addr == nullptr || buf.bytesused > e.len)
        return;
    const auto *pcm = static_cast<const int16_t *>(e.addr);
    const int frames = static_cast<int>(buf.bytesused / 4);

    // The speaker's queue and what is on its way to it, at 48 kHz.
    int running = 0;
    const long queued = spkout_queued(&running);
    if (queued >= 0)
        st->drift.block(static_cast<double>(queued) + st->conv.pending() + (st->res_on ? s_playRes.pending() : 0.0),
                        running != 0);
    if (!st->drift.engaged()) {
        if (!st->conv.active()) {
            if (spkout_play_data(0, pcm, static_cast<int>(buf.bytesused)) >= 0)
                st->tail.keep(pcm, frames);
            return;
        }
        st->conv.convert(pcm, frames, [st](const int16_t *block) {
            spkout_play_data(0, block, BLOCK_BYTES);
            st->tail.keep(block, BLOCK_FRAMES);
        });
        return;
    }
    if (!st->res_on) {
        s_playRes.start(st->tail.frames, DriftResampler::BEFORE);
        st->res_on = true;
    }
    auto play = [st](const int16_t *at48, int n) {
        int made = s_playRes.run(at48, n, s_playOut, DRIFT_OUT, step_for(st->drift.ppm()));
        if (made > 0)
            spkout_play_frames(s_playOut, made);
    };
    if (!st->conv.active()) {
        play(pcm, frames);
        return;
    }
    // What waited in the converter first, then the buffer a piece at a time.
    if (int n = st->conv.flush(s_playAt48, DRIFT_OUT); n > 0)
        play(s_playAt48, n);
    for (int done = 0; done < frames; done += PLAY_PIECE) {
        int n = st->conv.convert_to(pcm + 2 * done, std::min(PLAY_PIECE, frames - done), s_playAt48, DRIFT_OUT);
        play(s_playAt48, n);
    }
}

void play_event(PlayState *st, const UacEvent &ev)
{
    switch (ev.type) {
    case UAC_EVENT_STREAMON: {
        UacStream on{};
        on.on = 1;
        board_ioctl(st->fd, UACIOC_STREAM, &on);
        uint32_t rate = ev.data[0] | (ev.data[1] << 8);
        UacBufSize size{};
        size.size = rate / 1000 * BUFSIZE_PER_KHZ;
        board_ioctl(st->fd, UACIOC_SET_BUFSIZE, &size);
        st->conv.close();
        if (rate != BOARD_RATE && !st->conv.open(rate, BOARD_RATE, BLOCK_FRAMES))
            printf("host playback at %u Hz: no conversion to %u Hz\n", rate, BOARD_RATE);
        play_drift_reset(st, true);
        break;
    }
    case UAC_EVENT_STREAMOFF: {
        UacStream off{};
        board_ioctl(st->fd, UACIOC_STREAM, &off);
        st->conv.close();
        // No more of the host's audio: the speaker plays out what it has and
        // stops, rather than running dry.
        spkout_end_data();
        break;
    }
    case UAC_EVENT_CONNECT:
        appstate_set_uacstate(1);
        st->connected = true;
        usleep(2000);
        tskdock_set_usbhid(usbhid_get_fd());
        break;
    case UAC_EVENT_DISCONNECT:
        // The dock lets go of the HID channel before the gadget goes away.
        tskdock_set_usbhid(-1);
        appstate_set_uacstate(0);
        unmap_all(&st->map);
        st->ready = false;
        st->conv.close();
        spkout_end_data();
        play_drift_reset(st, false);
        board_ioctl(st->fd, UACIOC_RELEASE, nullptr);
        uac_rebind();
        playdev_close(true);
        usleep(2000);
        st->connected = false;
        break;
    case UAC_EVENT_SPK_VOLUME:
        spkout_set_volume(ev.data[0]);
        board_ioctl(st->ctl, UACCTL_GET_VOLUME, &volume_control);
        break;
    case UAC_EVENT_SPK_MUTE:
        board_ioctl(st->ctl, UACCTL_GET_MUTE, &mute_control);
        spkout_set_mute(mute_control.slot[UAC_SLOT_CUR] != 0 ? 1 : 0);
        break;
    case UAC_EVENT_MIC_VOLUME:
        tsk_set_mic_volume(ev.data[0]);
        break;
    default:
        break;
    }
}

void *thread_uac_play(void *)
{
    PlayState st{-1, -1, false, false, {0, nullptr}, {}, {}, false, {}};
    st.fd = open_node(UAC_DEV_PLAYBACK);
    if (st.fd < 0)
        return nullptr;
    st.ctl = open_node(UAC_DEV_CONTROL);
    if (st.ctl < 0) {
        board_close(st.fd);
        return nullptr;
    }
    board_ioctl(st.ctl, UACCTL_ADD_MUTE, &mute_control);
    board_ioctl(st.ctl, UACCTL_ADD_VOLUME, &volume_control);

    while (running()) {
        if (st.connected && !st.ready)
            st.ready = setup_buffers(st.fd, &st.map);
        fd_set rset, eset;
        if (wait_node_flags(st.fd, &rset, &eset) <= 0)
            continue;
        if (FD_ISSET(st.fd, &eset)) {
            UacEvent ev{};
            if (board_ioctl(st.fd, UACIOC_DQEVENT, &ev) < 0)
                continue;
            play_event(&st, ev);
        }
        if (FD_ISSET(st.fd, &rset)) {
            UacBuffer buf{};
            if (board_ioctl(st.fd, UACIOC_DQBUF, &buf) != 0)
                continue;
            play_buffer(&st, buf);
            board_ioctl(st.fd, UACIOC_QBUF, &buf);
        }
    }
    unmap_all(&st.map);
    board_close(st.fd);
    board_close(st.ctl);
    return nullptr;
}

}  // namespace

int tskuac_init()
{
    s_nQueueTransfers = QUEUE_DEFAULT;
    if (const char *q = getenv("KT800_UAC_QUEUE")) {
        char *end = nullptr;
        long n = strtol(q, &end, 10);
        if (*q != '\0' && *end == '\0' && n >= 2 && n <= QUEUE_DEFAULT)
            s_nQueueTransfers = static_cast<int>(n);
        else
            printf("KT800_UAC_QUEUE=%s: not 2 to %d transfers; %d used\n", q, QUEUE_DEFAULT, QUEUE_DEFAULT);
    }
    static std::once_flag table;
    std::call_once(table, DriftResampler::init_table);
    playdev_drift_reset(false);  // no host yet
    s_stPlayDev = PLAY_DEV;
    s_stPlayDev.nStartThreshold = static_cast<snd_pcm_uframes_t>(s_nQueueTransfers) * BLOCK_FRAMES;
    uac_rebind();
    usbhid_init();
    return 0;
}

int tskuac_start()
{
    // A start after a stop without a free: the stopped threads end on their
    // own; they are joined before the next ones are made.
    if (s_bThreadRunFlag.load(relaxed) == 0) {
        s_captureThread.join();
        s_playThread.join();
    }
    s_bThreadRunFlag.store(1, relaxed);
    s_captureThread.start(thread_uac_capture);
    s_playThread.start(thread_uac_play);
    return 0;
}

int tskuac_stop()
{
    s_bThreadRunFlag.store(0, relaxed);
    // Nothing writes to the host-capture PCM from now on: closed now, it
    // stops in order, where left open until the free it would run dry, an
    // underrun in every tear-down while the host records.
    playdev_close();
    return 0;
}

int tskuac_free()
{
    s_bThreadRunFlag.store(0, relaxed);
    s_captureThread.join();
    s_playThread.join();
    // The dock may still hold the HID descriptor from the last connect, and
    // its thread is joined only after this free: it must have let go of the
    // descriptor before it is closed (and its number reused).
    tskdock_set_usbhid(-1);
    tskdock_wait_usbhid_released();
    usbhid_free();
    playdev_close();
    return 0;
}

int tskuac_put_data(const int16_t *pcm, unsigned bytes)
{
    if (!running())
        return -1;
    // A reopen in progress holds the lock; the block is dropped rather than
    // holding the microphone thread through the PCM's close and open.
    std::unique_lock<std::mutex> g(s_stPlayDevLock, std::try_to_lock);
    if (!g.owns_lock() || s_stPlayDev.pPcm == nullptr)
        return -1;
    if (bytes > INT_MAX)
        return -1;
    if (pcm == nullptr || bytes != BLOCK_BYTES)
        return s_capConv.active() ? -1 : audio_dev_write(&s_stPlayDev, pcm, static_cast<int>(bytes));

    // The queue toward the host and what waits on its way, in 48 kHz frames.
    int running_now = 0;
    const long queued = audio_dev_queued(&s_stPlayDev, &running_now);
    if (queued >= 0) {
        const double to48 = static_cast<double>(BOARD_RATE) / s_stPlayDev.nRate;
        s_capDrift.block((static_cast<double>(queued) + s_capConv.pending()) * to48 +
                             (s_bCapResOn ? s_capRes.pending() : 0.0),
                         running_now != 0);
    }
    if (!s_capDrift.engaged()) {
        s_capTail.keep(pcm, BLOCK_FRAMES);
        if (!s_capConv.active())
            return audio_dev_write(&s_stPlayDev, pcm, static_cast<int>(bytes));
        // Whole transfers at the host's rate; a remainder waits for the next block.
        int result = 0;
        s_capConv.convert(pcm, BLOCK_FRAMES, [&result](const int16_t *frames) {
            int r = audio_dev_write(&s_stPlayDev, frames, s_stPlayDev.nBufLen);
            if (result == 0)
                result = r;
        });
        return result;
    }
    // Corrected: the frames go on as they come, not in whole transfers.
    if (!s_bCapResOn) {
        s_capRes.start(s_capTail.frames, DriftResampler::BEFORE);
        s_bCapResOn = true;
    }
    int n = s_capRes.run(pcm, BLOCK_FRAMES, s_capAt48, DRIFT_OUT, step_for(s_capDrift.ppm()));
    const int16_t *out = s_capAt48;
    if (s_capConv.active()) {
        int m = s_capConv.flush(s_capAtHost, DRIFT_OUT);
        n = m + s_capConv.convert_to(s_capAt48, n, s_capAtHost + 2 * m, DRIFT_OUT - m);
        out = s_capAtHost;
    }
    return n > 0 ? audio_dev_write_frames(&s_stPlayDev, out, n) : 0;
}
