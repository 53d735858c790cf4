#include "audio/spkout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "state/appstate.h"
#include "state/env.h"
#include "state/task_thread.h"
#include "audio/audio_dev_io.h"

namespace {

constexpr int SPK_MAIN = 0;
constexpr int SPK_KEY = 1;
constexpr int SPK_STREAMS = 2;

constexpr uint32_t SPK_CARD = 1;
constexpr uint32_t SPK_DEVICE = 0;
constexpr uint32_t SPK_BITS = 16;
constexpr uint32_t SPK_CHANNELS = 2;
constexpr uint32_t SPK_RATE = 48000;
constexpr int SPK_FRAMES = 960;
constexpr snd_pcm_uframes_t SPK_PERIOD = 48;
constexpr snd_pcm_uframes_t SPK_START_THRESHOLD = 2880;
constexpr snd_pcm_uframes_t KEY_PERIOD = 960;

constexpr int VOLUME_STEPS = 21;
constexpr int VOLUME_MAX = VOLUME_STEPS - 1;

// The key tone: 200 ms of three sines, stereo.
constexpr int KEY_SAMPLES = 9600;
constexpr int KEY_BYTES = KEY_SAMPLES * 2 * 2;
constexpr double KEY_RATE = 48000.0;
constexpr double KEY_TWO_PI = 6.2831853;
constexpr double KEY_F1 = 262.0, KEY_F2 = 247.0, KEY_F3 = 524.0;

// The two speaker streams as they are opened: the main one plays 20 ms
// blocks, the key tone's plays the whole tone as one transfer.
constexpr AudioDev SPK_MAIN_DEV = {
    .nCard = SPK_CARD, .nDevice = SPK_DEVICE, .bCapture = 0,
    .nBits = SPK_BITS, .nChannels = SPK_CHANNELS, .nRate = SPK_RATE,
    .nFrames = SPK_FRAMES, .nReadFrames = SPK_FRAMES, .nPeriodSize = SPK_PERIOD,
    .pPcm = nullptr, .pBuffer = nullptr, .nBufLen = 0,
    .nStartThreshold = SPK_START_THRESHOLD, .count_xrun = 0};
constexpr AudioDev SPK_KEY_DEV = {
    .nCard = SPK_CARD, .nDevice = SPK_DEVICE, .bCapture = 0,
    .nBits = SPK_BITS, .nChannels = SPK_CHANNELS, .nRate = SPK_RATE,
    .nFrames = KEY_BYTES / 4, .nReadFrames = SPK_FRAMES, .nPeriodSize = KEY_PERIOD,
    .pPcm = nullptr, .pBuffer = nullptr, .nBufLen = 0,
    .nStartThreshold = 0, .count_xrun = 0};

using Word = std::atomic<int32_t>;
constexpr auto relaxed = std::memory_order_relaxed;

Word s_bOutStart{0};
// Calls into the main output under way (its writes, its queue asked for):
// spkout_stop waits for them to end before it stops the stream, and a call
// that begins once the stop is under way sees it and does nothing. Both
// sides go by one order of these two words (sequentially consistent).
Word s_nMainCalls{0};
AudioDev s_stAoDev[SPK_STREAMS];
int16_t *g_musicData = nullptr;
int g_musicDataSize = 0;
Word s_nSpkoutVol{0};
double g_multiVolume[VOLUME_STEPS];
Word s_bSpkMute{0};

// The key tone is written by a thread of its own: a 200 ms tone does not fit
// a mixing PCM's buffer (80 ms on the board), so its write waits for the
// speaker, and the command channel must not wait with it. Presses queue
// their tones, each at the step of its press (-1: muted); while the queue is
// full, a press gives the last tone waiting its step instead, so that a burst
// of keys sounds as a few tones, never as seconds of them.
constexpr int KEY_QUEUE = 2;
Word s_anKeyStep[KEY_QUEUE];
Word s_nKeyPress{0};  // presses queued, written by the pressing thread only
Word s_nKeyTaken{0};  // presses the tone thread took, written by it only
Word s_bKeyRun{0};
TaskThread s_keyThread;

int settings_step()
{
    return env_field_get(env_get_mic()->byLineOutVol);
}

void store_step(int step, int mute)
{
    env_field_set(env_get_mic()->byLineOutVol, static_cast<uint8_t>(step));
    s_nSpkoutVol.store(step, relaxed);
    s_bSpkMute.store(mute, relaxed);
    env_set_modify(1);
}

void synth_keytone(float *work, int16_t *out)
{
    for (int n = 0; n < KEY_SAMPLES; ++n) {
        double t = n / KEY_RATE;
        double raw =
            10000 * (0.2 * sin(KEY_TWO_PI * KEY_F1 * t) + 0.2 * sin(KEY_TWO_PI * KEY_F2 * t) +
                     0.1 * sin(KEY_TWO_PI * KEY_F3 * t));
        work[n] = static_cast<float>(raw);
    }
    // Envelope: 10 ms attack, 10 ms decay, 80 ms hold, 100 ms release. Each
    // stage works float by double gain back to float, which the samples'
    // exact values depend on.
    const double a = 479 / KEY_RATE * 90;
    const double b = a - 479 / KEY_RATE * 10;
    auto apply = [work](int n, double gain) { work[n] = static_cast<float>(work[n] * gain); };
    for (int m = 0; m < 480; ++m)
        apply(m, (m / KEY_RATE) * 90);
    for (int m = 0; m < 480; ++m)
        apply(480 + m, a - (m / KEY_RATE) * 10);
    for (int n = 960; n < 4800; ++n)
        apply(n, b);
    for (int m = 0; m < 4800; ++m)
        apply(4800 + m, b - (m / KEY_RATE) * 8);

    for (int n = 0; n < KEY_SAMPLES; ++n) {
        auto s = static_cast<int16_t>(static_cast<int>(work[n]));
        out[2 * n] = s;
        out[2 * n + 1] = s;
    }
}

// A call into the main output for as long as it lives; `ok` false when the
// output is stopped (or stopping), and the call must leave the stream alone.
class MainCall {
public:
    MainCall()
    {
        s_nMainCalls.fetch_add(1);
        ok = s_bOutStart.load() != 0;
    }
    ~MainCall()
    {
        if (s_nMainCalls.fetch_sub(1) == 1)
            s_nMainCalls.notify_all();
    }
    MainCall(const MainCall &) = delete;
    MainCall &operator=(const MainCall &) = delete;
    bool ok;
};

// The first main-output write after a route change starts the stream afresh.
void main_route_check(AudioDev &dev)
{
    if (appstate_get_audioroute_switch()) {
        appstate_set_audioroute_switch(0);
        snd_pcm_prepare(dev.pPcm);
    }
}

int play_scaled(unsigned stream, const int16_t *pcm, int bytes, double gain)
{
    if (stream == SPK_MAIN) {
        MainCall call;
        if (!call.ok || pcm == nullptr)
            return -1;
        AudioDev &dev = s_stAoDev[SPK_MAIN];
        if (bytes != dev.nBufLen)
            return -1;
        spkout_scale(pcm, dev.pBuffer, bytes / 2, gain);
        main_route_check(dev);
        return audio_dev_write(&dev, dev.pBuffer, bytes);
    }
    if (!s_bOutStart.load(relaxed) || pcm == nullptr || stream >= SPK_STREAMS)
        return -1;
    AudioDev &dev = s_stAoDev[stream];
    if (bytes != dev.nBufLen)
        return -1;

    int16_t *out = dev.pBuffer;
    spkout_scale(pcm, out, bytes / 2, gain);
    return audio_dev_write(&dev, out, bytes);
}

double step_gain(int step)
{
    return step < 0 ? 0.0 : g_multiVolume[step];
}

int current_step()
{
    return s_bSpkMute.load(relaxed) ? -1 : s_nSpkoutVol.load(relaxed);
}

void *thread_keytone(void *)
{
    int32_t taken = s_nKeyTaken.load(relaxed);
    for (;;) {
        s_nKeyPress.wait(taken, std::memory_order_acquire);
        if (!s_bKeyRun.load(relaxed))
            break;
        double gain = step_gain(s_anKeyStep[taken % KEY_QUEUE].load(relaxed));
        s_nKeyTaken.store(++taken, std::memory_order_release);
        if (play_scaled(SPK_KEY, g_musicData, g_musicDataSize, gain) != 0)
            continue;
        // Let the tone play out and stop the stream there: run dry, it
        // would fail the next tone's write as an underrun.
        snd_pcm_drain(s_stAoDev[SPK_KEY].pPcm);
    }
    return nullptr;
}

void keytone_start()
{
    if (s_keyThread.held())
        return;
    s_nKeyPress.store(0, relaxed);
    s_nKeyTaken.store(0, relaxed);
    s_bKeyRun.store(1, relaxed);
    s_keyThread.start(thread_keytone);
}

void keytone_stop()
{
    if (!s_keyThread.held())
        return;
    s_bKeyRun.store(0, relaxed);
    s_nKeyPress.fetch_add(1, std::memory_order_release);
    s_nKeyPress.notify_all();
    s_keyThread.join();
}

int open_dev(AudioDev &dev)
{
    if (audio_dev_open(&dev) != 0) {
        spkout_free();
        return -1;
    }
    memset(dev.pBuffer, 0, static_cast<size_t>(dev.nBufLen));
    return 0;
}

}  // namespace

int spkout_init()
{
    // A second init without a free in between: the tone thread must not be
    // writing while the descriptors are set up afresh.
    keytone_stop();
    memset(s_stAoDev, 0, sizeof s_stAoDev);
    auto *work = static_cast<float *>(malloc(KEY_SAMPLES * sizeof(float)));
    if (work == nullptr)
        return -1;
    // A retry of start-up finds the tone of the earlier attempt still there.
    g_musicDataSize = KEY_BYTES;
    if (g_musicData == nullptr)
        g_musicData = static_cast<int16_t *>(malloc(static_cast<size_t>(g_musicDataSize)));
    if (g_musicData == nullptr) {
        free(work);
        return -1;
    }
    synth_keytone(work, g_musicData);
    free(work);

    s_stAoDev[SPK_MAIN] = SPK_MAIN_DEV;
    if (open_dev(s_stAoDev[SPK_MAIN]) != 0)
        return -1;
    s_stAoDev[SPK_KEY] = SPK_KEY_DEV;
    if (open_dev(s_stAoDev[SPK_KEY]) != 0)
        return -1;
    s_bOutStart.store(1, relaxed);

    // The table has 21 rows; a step stored above them (the settings command
    // writes the byte unchecked) plays at the top one.
    int step = settings_step();
    s_nSpkoutVol.store(step > VOLUME_MAX ? VOLUME_MAX : step, relaxed);
    for (int k = 0; k < VOLUME_STEPS; ++k)
        g_multiVolume[k] = pow(10.0, (2 * k - 42) / 20.0);
    keytone_start();
    return 0;
}

int spkout_stop()
{
    s_bOutStart.store(0);
    // The main output is stopped here, in order, rather than left to run
    // dry once its writer has been turned away: that would be an underrun,
    // one in every tear-down while the host plays. A write under way ends
    // first; what it queued is dropped with the rest.
    for (int32_t calls; (calls = s_nMainCalls.load()) != 0;)
        s_nMainCalls.wait(calls);
    audio_dev_stop(&s_stAoDev[SPK_MAIN], 0);
    return 0;
}

int spkout_free()
{
    s_bOutStart.store(0, relaxed);
    keytone_stop();
    for (auto &dev : s_stAoDev)
        audio_dev_close(&dev);
    return 0;
}

int spkout_get_mute()
{
    return s_bSpkMute.load(relaxed);
}

int spkout_set_mute(int mute)
{
    s_bSpkMute.store(mute, relaxed);
    return 0;
}

int spkout_ctrl_volume(int up)
{
    int v = settings_step();
    int target;
    if (up) {
        target = v + 1 > VOLUME_MAX ? VOLUME_MAX : v + 1;
    } else {
        if (v == 0)
            return 0;
        target = v - 1 > VOLUME_MAX ? VOLUME_MAX : v - 1;
    }
    if (target == v)
        return 0;
    store_step(target, target == 0 ? 1 : 0);
    return 1;
}

int spkout_set_volume(uint8_t step)
{
    int target = step > VOLUME_MAX ? VOLUME_MAX : step;
    if (target == settings_step())
        return 0;
    // The host's step 0 is quiet, not muted.
    store_step(target, 0);
    return 1;
}

int spkout_play_data(unsigned stream, const int16_t *pcm, int bytes)
{
    return play_scaled(stream, pcm, bytes, step_gain(current_step()));
}

int spkout_play_frames(const int16_t *pcm, int frames)
{
    MainCall call;
    if (!call.ok || pcm == nullptr || frames <= 0)
        return -1;
    AudioDev &dev = s_stAoDev[SPK_MAIN];
    const double gain = step_gain(current_step());
    main_route_check(dev);
    // Through the transfer buffer, a transfer at a time.
    int result = 0;
    for (int done = 0; done < frames;) {
        int n = std::min(frames - done, dev.nFrames);
        spkout_scale(pcm + 2 * done, dev.pBuffer, 2 * n, gain);
        int r = audio_dev_write_frames(&dev, dev.pBuffer, n);
        if (result == 0)
            result = r;
        done += n;
    }
    return result;
}

long spkout_queued(int *running)
{
    MainCall call;
    *running = 0;
    if (!call.ok)
        return -1;
    return audio_dev_queued(&s_stAoDev[SPK_MAIN], running);
}

int spkout_end_data()
{
    MainCall call;
    if (!call.ok)
        return -1;
    return audio_dev_stop(&s_stAoDev[SPK_MAIN], 1);
}

void spkout_scale(const int16_t *in, int16_t *out, int samples, double gain)
{
    for (int i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(static_cast<int>(in[i] * gain));
}

int spkout_play_keyaudio()
{
    if (g_musicData == nullptr)
        return -1;
    // At the gain of the press, whenever the tone thread gets to it. Without
    // that thread the streams are closed or stopped: nothing would play.
    const int32_t step = current_step();
    const int32_t head = s_nKeyPress.load(relaxed);
    if (head - s_nKeyTaken.load(std::memory_order_acquire) >= KEY_QUEUE) {
        s_anKeyStep[(head - 1) % KEY_QUEUE].store(step, relaxed);
        return 0;
    }
    s_anKeyStep[head % KEY_QUEUE].store(step, relaxed);
    s_nKeyPress.store(head + 1, std::memory_order_release);
    s_nKeyPress.notify_one();
    return 0;
}
