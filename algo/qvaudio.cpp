// libquelvox_audio.so: the interface the application calls. One engine per
// process, set up by init and torn down by free under one lock, which also
// serialises FFTW's planner (plan creation is not thread-safe) and keeps a
// block from running while the engine is being replaced.
#include "algo/qvaudio.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/qv_beam.h"
#include "algo/qv_config.h"
#include "algo/qv_doa.h"

namespace {

using qv::Config;

// What the library does before anyone sets parameters: the settings file's
// own defaults (talk threshold 32 dB, DOA gain 35, AEC gain 40).
constexpr int32_t kDefaultTalkThreshold = 32;
constexpr int32_t kDefaultDoaGain = 35;
constexpr int32_t kDefaultAecGain = 40;
// nAecGain of 40 is unity; the gain is capped at four times that.
constexpr float kUnityGain = 40.0f;
constexpr int32_t kMaxGainStep = 160;

struct Engine {
    Config cfg;
    qv::Doa doa;
    qv::Beam beam;
    int nHistory = 0;                     // samples kept before each block
    float *mic[qv::kMaxMics] = {};        // per microphone: history, then the block
    float *beamOut = nullptr;             // nBlock
    qv::Sources last{};                   // what the last voiced block found
    int nQuietBlocks = 0;                 // blocks since the gate was last open
    int nHoldBlocks = 0;
    float fGain = 1.0f;
};

std::mutex s_lock;
Engine s_engine;
std::atomic<bool> s_bReady{false};
std::atomic<QvAngleOut> s_pfnAngleOut{nullptr};
std::atomic<const AecParam *> s_pParam{nullptr};

// The record's owner writes fields whole from other threads while a block runs.
int32_t load_field(const int32_t &field)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(field)).load(std::memory_order_relaxed);
}

struct Params {
    int32_t nTalkThreshold;
    int32_t nDoaGain;
    int32_t nAecGain;
};

Params read_params()
{
    const AecParam *p = s_pParam.load(std::memory_order_acquire);
    if (!p)
        return {kDefaultTalkThreshold, kDefaultDoaGain, kDefaultAecGain};
    return {load_field(p->nTalkThreshold), load_field(p->nDoaGain), load_field(p->nAecGain)};
}

// nDoaGain sets the response's memory: 1 + nDoaGain / 5 blocks (35: 8 blocks,
// 160 ms; 0: every block stands alone).
float smoothing_weight(int32_t doa_gain)
{
    const double blocks = 1.0 + std::clamp(doa_gain, 0, 100) / 5.0;
    return static_cast<float>(1.0 - 1.0 / blocks);
}

float output_gain(int32_t aec_gain)
{
    return static_cast<float>(std::clamp(aec_gain, 0, kMaxGainStep)) / kUnityGain;
}

void release(Engine *e)
{
    e->doa.release();
    e->beam.release();
    for (float *&m : e->mic) {
        std::free(m);
        m = nullptr;
    }
    std::free(e->beamOut);
    e->beamOut = nullptr;
}

int setup(Engine *e)
{
    const Config &c = e->cfg;
    if (e->beam.init(c) != 0 || e->doa.init(c) != 0)
        return -1;
    // The analysis frame of the direction finder reaches one block back, the
    // beam's filters a little further.
    e->nHistory = std::max(e->beam.history(), e->doa.frame_length() - c.nBlock);
    for (int m = 0; m < c.nMics; ++m) {
        e->mic[m] = static_cast<float *>(std::calloc(e->nHistory + c.nBlock, sizeof(float)));
        if (!e->mic[m])
            return -1;
    }
    e->beamOut = static_cast<float *>(std::calloc(c.nBlock, sizeof(float)));
    if (!e->beamOut)
        return -1;
    e->last = qv::Sources{};
    e->nHoldBlocks = static_cast<int>(static_cast<long>(c.nHoldMs) * c.nRate / 1000 / c.nBlock);
    e->nQuietBlocks = e->nHoldBlocks + 1;
    e->fGain = output_gain(kDefaultAecGain);
    return 0;
}

// Level of the block in dB over one LSB RMS, averaged over the microphones'
// power so that it does not depend on the direction of the sound.
double block_level_db(const Engine &e)
{
    const Config &c = e.cfg;
    double power = 0.0;
    for (int m = 0; m < c.nMics; ++m) {
        const float *x = e.mic[m] + e.nHistory;
        for (int n = 0; n < c.nBlock; ++n)
            power += static_cast<double>(x[n]) * x[n];
    }
    power /= static_cast<double>(c.nMics) * c.nBlock;
    return power > 0.0 ? 10.0 * std::log10(power) : -INFINITY;
}

void find_sources(Engine *e, const Params &p, qv::Sources *found)
{
    if (block_level_db(*e) >= p.nTalkThreshold) {
        const float *frames[qv::kMaxMics];
        const int back = e->doa.frame_length() - e->cfg.nBlock;
        for (int m = 0; m < e->cfg.nMics; ++m)
            frames[m] = e->mic[m] + e->nHistory - back;
        e->doa.update(frames, smoothing_weight(p.nDoaGain));
        e->doa.pick(&e->last);
        e->nQuietBlocks = 0;
    } else if (e->nQuietBlocks <= e->nHoldBlocks) {
        ++e->nQuietBlocks;
    }
    // A pause shorter than the hold keeps the talker on the report.
    if (e->nQuietBlocks <= e->nHoldBlocks)
        *found = e->last;
    else
        found->nCount = 0;
}

void write_output(Engine *e, float gain, int16_t *out)
{
    const int n_block = e->cfg.nBlock;
    const float start = e->fGain;
    const float step = (gain - start) / static_cast<float>(n_block);
    for (int n = 0; n < n_block; ++n) {
        const float g = start + step * static_cast<float>(n + 1);
        const float v = std::clamp(e->beamOut[n] * g, -32768.0f, 32767.0f);
        out[n] = static_cast<int16_t>(std::lrint(v));
    }
    e->fGain = gain;
}

void report(const qv::Sources &found)
{
    QvAngleOut cb = s_pfnAngleOut.load(std::memory_order_acquire);
    if (!cb)
        return;
    double values[8] = {360.0, 360.0, 360.0, 360.0, 0.0, 0.0, 0.0, 0.0};
    for (int s = 0; s < found.nCount; ++s) {
        // Whole degrees: the serial report truncates, so a source at 59.7
        // shows as 60, not 59.
        values[s] = std::round(found.fAngle[s]);
        values[4 + s] = found.fLevel[s];
    }
    cb(values);
}

void process_block(Engine *e, const int16_t *in, int16_t *out)
{
    const Config &c = e->cfg;
    const Params p = read_params();
    const int16_t *mics = in + c.nBlock * c.nRefChannels;
    for (int m = 0; m < c.nMics; ++m) {
        float *buf = e->mic[m];
        std::memmove(buf, buf + c.nBlock, sizeof(float) * e->nHistory);
        float *x = buf + e->nHistory;
        for (int n = 0; n < c.nBlock; ++n)
            x[n] = mics[n * c.nMics + m];
    }
    qv::Sources found{};
    find_sources(e, p, &found);
    if (found.nCount > 0 &&
        std::fabs(found.fAngle[0] - e->beam.steering()) >= c.fHysteresisDeg)
        e->beam.steer(found.fAngle[0]);
    const float *heads[qv::kMaxMics];
    for (int m = 0; m < c.nMics; ++m)
        heads[m] = e->mic[m] + e->nHistory;
    e->beam.run(heads, e->beamOut);
    // Everything of this block is read by now: out may be in.
    write_output(e, output_gain(p.nAecGain), out);
    report(found);
}

}  // namespace

extern "C" {

int qvaudio_algor_init(const char *cfg_path, int ref_channels, int mic_channels)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_bReady.load(std::memory_order_relaxed)) {
        s_bReady.store(false, std::memory_order_relaxed);
        release(&s_engine);
    }
    Config cfg;
    qv::config_load(cfg_path, &cfg);
    if (ref_channels != cfg.nRefChannels || mic_channels != cfg.nMics) {
        printf("qvaudio: %d reference and %d microphone channels given, %d and %d configured\n",
               ref_channels, mic_channels, cfg.nRefChannels, cfg.nMics);
        return -1;
    }
    s_engine.cfg = cfg;
    if (setup(&s_engine) != 0) {
        release(&s_engine);
        puts("qvaudio: out of memory");
        return -1;
    }
    s_bReady.store(true, std::memory_order_relaxed);
    return 0;
}

int qvaudio_algor_register_angle_out(QvAngleOut callback)
{
    s_pfnAngleOut.store(callback, std::memory_order_release);
    return 0;
}

int qvaudio_algo_set_aec_param(int id, const AecParam *param)
{
    if (id != 0)
        return -1;
    s_pParam.store(param, std::memory_order_release);
    return 0;
}

int qvaudio_algor_start(void)
{
    return s_bReady.load(std::memory_order_relaxed) ? 0 : -1;
}

int qvaudio_algor_process(const int16_t *in, int16_t *out, int bytes)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (!s_bReady.load(std::memory_order_relaxed) || !in || !out)
        return -1;
    const Config &c = s_engine.cfg;
    const long expected = 2L * c.nBlock * (c.nRefChannels + c.nMics + 1);
    if (bytes != expected)
        return -1;
    process_block(&s_engine, in, out);
    return 0;
}

int qvaudio_algor_free(void)
{
    std::lock_guard<std::mutex> hold(s_lock);
    s_bReady.store(false, std::memory_order_relaxed);
    release(&s_engine);
    s_pfnAngleOut.store(nullptr, std::memory_order_relaxed);
    s_pParam.store(nullptr, std::memory_order_relaxed);
    return 0;
}
}
