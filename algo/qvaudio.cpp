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
#include "algo/qv_denoise.h"
#include "algo/qv_doa.h"
#include "algo/qv_record.h"
#include "algo/qv_voice.h"

namespace {

using qv::Config;

// What the library does before anyone sets parameters: the settings file's
// own defaults (talk threshold 32 dB, DOA gain 35, AEC gain 40, noise
// reduction 5 and 3, no extra echo delay).
constexpr int32_t kDefaultAecDelay = 0;
constexpr int32_t kDefaultNROnVoice = 5;
constexpr int32_t kDefaultNROffVoice = 3;
constexpr int32_t kDefaultTalkThreshold = 32;
constexpr int32_t kDefaultDoaGain = 35;
constexpr int32_t kDefaultAecGain = 40;
// nAecGain of 40 is unity; the gain is capped at four times that.
constexpr float kUnityGain = 40.0f;
constexpr int32_t kMaxGainStep = 160;
// One step of nNROnVoice / nNROffVoice is this much noise attenuation; the
// file's range 0-29 reaches 87 dB, more is taken as that.
constexpr int kNRStepDb = 3;
constexpr int32_t kMaxNRStep = 29;
// The resamplers' qualities (speexdsp's scale 0-10; bench_resampler). Down
// to the processing rate 5: 0.2 dB down at 7 kHz, aliases 97 dB down, 2.5 ms.
// Quality 4 there lets more of 8-9 kHz fold onto the top of the direction
// finder's band and below the canceller's deepest figures (1 to 2 dB of its
// 70 dB, a degree at 155 degrees). Up to 48 kHz 4: flat to 0.05 dB up to
// 7 kHz, images 85 dB down, 2 ms, a fifth cheaper.
constexpr int kDownQuality = 5;
constexpr int kUpQuality = 4;
// Far-end activity: references above -70 dBFS (in dB over one LSB RMS).
constexpr double kFarEndDb = 20.0;
// While the far end talks: the canceller has modelled the echo once it takes
// out half the microphones' power; a block is located when the output holds
// at least this share of what was taken out.
constexpr double kModelledShare = 0.5;
constexpr int kFarBlocksUnmodelled = 100;
constexpr double kNearOverRemoved = 0.3;
// What the canceller took out is compared through its envelope, which falls
// as the slowest room we serve reverberates (60 dB in 0.8 s): after the far
// end's last word the echo's tail beyond the filter still rings, and must
// not be taken for a talker at the loudspeaker.
constexpr double kEchoTailRt60 = 0.8;
// The residual gate closes only on a block that holds no more than
// aec.residual_gate_margin_db over the share of the echo the canceller has
// been leaving while the far end talked alone (its mean in dB over about a
// second of such blocks): the near end's quiet passages and reverberant tails
// in double talk stand above it and pass untouched.
constexpr double kResidualShareWeight = 0.02;
// The comfort noise's background estimate rises by this per block.
constexpr double kFloorRise = 1.002;

struct Engine {
    Config cfg;
    Config proc;                          // the same at the processing rate
    qv::Resampler downMics, downRefs, up;
    qv::Aec aec;
    qv::EchoSuppressor res;               // with our canceller
    qv::Suppressor suppressor;
    qv::Denoiser denoiser;
    qv::Doa doa;
    qv::Tracker tracker;
    qv::Beam beam;
    qv::Recorder recorder;
    int16_t *micsProc = nullptr;          // proc block x mics, interleaved
    int16_t *refsProc = nullptr;          // proc block x references
    bool bMonoRefs = false;               // the canceller takes the references' mean
    int16_t *refsMono = nullptr;          // nBlock, that mean before the resampler
    int16_t *refMonoProc = nullptr;       // proc block, after it
    int16_t *cancelled = nullptr;         // proc block x mics, after the canceller
    int16_t *voice = nullptr;             // proc block, the beam then the suppressor
    int16_t *voiceOut = nullptr;          // nBlock, at the output rate
    float fNlpGain = 1.0f;                // residual-echo gate, as last applied
    double fFloorPower = -1.0;            // background at the output, for comfort noise
    uint32_t nNoiseSeed = 1;
    bool bEchoModelled = false;           // the canceller has shown it models the echo
    int nFarBlocks = 0;                   // far-end blocks before that
    double fRemovedEnvelope = 0.0;        // what the canceller took out, decaying
    double fResidualShareDb = 0.0;        // output over that envelope, far end alone
    double fEnvelopeDecay = 1.0;          // per block
    int nHistory = 0;                     // samples kept before each block
    float *mic[qv::kMaxMics] = {};        // per microphone: history, then the block
    float *beamOut = nullptr;             // proc block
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
    int32_t nAecDelay;
    int32_t nNROnVoice;
    int32_t nNROffVoice;
    int32_t nTalkThreshold;
    int32_t nDoaGain;
    int32_t nAecGain;
};

Params read_params()
{
    const AecParam *p = s_pParam.load(std::memory_order_acquire);
    if (!p)
        return {kDefaultAecDelay, kDefaultNROnVoice, kDefaultNROffVoice,
                kDefaultTalkThreshold, kDefaultDoaGain, kDefaultAecGain};
    return {load_field(p->nAecDelay),      load_field(p->nNROnVoice), load_field(p->nNROffVoice),
            load_field(p->nTalkThreshold), load_field(p->nDoaGain),   load_field(p->nAecGain)};
}

// nNROnVoice / nNROffVoice: 3 dB of noise attenuation per step.
int nr_db(int32_t step)
{
    return std::clamp(step, 0, kMaxNRStep) * kNRStepDb;
}

// nAecDelay: the references' extra delay in 10 ms steps.
int delay_frames(const Config &proc, int32_t steps)
{
    return std::clamp(steps, 0, 255) * proc.nRate / 100;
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
    e->recorder.release();
    e->doa.release();
    e->beam.release();
    e->suppressor.release();
    e->denoiser.release();
    e->aec.release();
    e->res.release();
    e->downMics.release();
    e->downRefs.release();
    e->up.release();
    for (float *&m : e->mic) {
        std::free(m);
        m = nullptr;
    }
    for (int16_t **p : {&e->micsProc, &e->refsProc, &e->refsMono, &e->refMonoProc, &e->cancelled, &e->voice,
                        &e->voiceOut}) {
        std::free(*p);
        *p = nullptr;
    }
    std::free(e->beamOut);
    e->beamOut = nullptr;
}

int16_t *take16(size_t count)
{
    return static_cast<int16_t *>(std::calloc(count, sizeof(int16_t)));
}

int setup(Engine *e)
{
    e->proc = e->cfg.at_proc_rate();
    const Config &c = e->proc;
    const Config &io = e->cfg;
    // A canceller against the mean of the two references needs only that
    // mean resampled.
    e->bMonoRefs = c.nAecReferences == 1 && io.nRefChannels == 2;
    const int ref_streams = e->bMonoRefs ? 1 : io.nRefChannels;
    if (e->downMics.init(io.nMics, io.nRate, c.nRate, kDownQuality) != 0 ||
        e->downRefs.init(ref_streams, io.nRate, c.nRate, kDownQuality) != 0 ||
        e->up.init(1, c.nRate, io.nRate, kUpQuality) != 0 || e->aec.init(c) != 0 ||
        e->suppressor.init(c, e->aec.state()) != 0 || e->res.init(c) != 0 ||
        (c.bMmseNr && e->denoiser.init(c) != 0))
        return -1;
    if (e->res.enabled())
        e->aec.attach(&e->res);
    const auto block = static_cast<size_t>(c.nBlock);
    e->micsProc = take16(block * c.nMics);
    e->refsProc = take16(block * c.nRefChannels);
    e->cancelled = take16(block * c.nMics);
    e->voice = take16(block);
    e->voiceOut = take16(static_cast<size_t>(io.nBlock));
    if (!e->micsProc || !e->refsProc || !e->cancelled || !e->voice || !e->voiceOut)
        return -1;
    if (e->bMonoRefs) {
        e->refsMono = take16(static_cast<size_t>(io.nBlock));
        e->refMonoProc = take16(block);
        if (!e->refsMono || !e->refMonoProc)
            return -1;
    }
    e->bEchoModelled = false;
    e->nFarBlocks = 0;
    e->fNlpGain = 1.0f;
    e->fFloorPower = -1.0;
    e->nNoiseSeed = 1;
    if (e->beam.init(c) != 0 || e->doa.init(c) != 0)
        return -1;
    if (io.szRecordDir[0] && e->recorder.init(io) != 0)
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
    e->tracker.reset();
    e->nHoldBlocks = static_cast<int>(static_cast<long>(c.nHoldMs) * c.nRate / 1000 / c.nBlock);
    e->nQuietBlocks = e->nHoldBlocks + 1;
    e->fGain = output_gain(kDefaultAecGain);
    e->fRemovedEnvelope = 0.0;
    e->fResidualShareDb = 0.0;
    e->fEnvelopeDecay = std::pow(10.0, -6.0 * c.nBlock / (static_cast<double>(c.nRate) * kEchoTailRt60));
    return 0;
}

// Level of the block in dB over one LSB RMS, averaged over the microphones'
// power so that it does not depend on the direction of the sound.
double block_level_db(const Engine &e)
{
    const Config &c = e.proc;
    double power = 0.0;
    for (int m = 0; m < c.nMics; ++m) {
        const float *x = e.mic[m] + e.nHistory;
        for (int n = 0; n < c.nBlock; ++n)
            power += static_cast<double>(x[n]) * x[n];
    }
    power /= static_cast<double>(c.nMics) * c.nBlock;
    return power > 0.0 ? 10.0 * std::log10(power) : -INFINITY;
}

// While the far end talks, the canceller's output still holds some of the
// loudspeaker. A block is located then only when the output is a fair share
// of the echo the canceller took out (near-end speech on top of the
// residual), and not before the canceller has shown that it models the echo
// (or, after two seconds of far end, that none reaches the microphones).
bool near_end_present(Engine *e, const qv::EchoState &echo)
{
    e->fRemovedEnvelope = std::max(echo.fRemovedPower, e->fRemovedEnvelope * e->fEnvelopeDecay);
    if (echo.fRefPower <= std::pow(10.0, kFarEndDb / 10.0))
        return !e->bEchoModelled || echo.fOutPower >= kNearOverRemoved * e->fRemovedEnvelope;
    if (!e->bEchoModelled) {
        if (echo.fRemovedPower >= kModelledShare * echo.fMicPower ||
            ++e->nFarBlocks > kFarBlocksUnmodelled)
            e->bEchoModelled = true;
        else
            return false;
    }
    return echo.fOutPower >= kNearOverRemoved * e->fRemovedEnvelope;
}

// Whether a block without the near end holds no more than what the canceller
// leaves of the echo: updates the share it leaves from such blocks.
bool far_alone_residual(Engine *e, const qv::EchoState &echo)
{
    if (e->fRemovedEnvelope <= 0.0)
        return true;
    const double share_db = 10.0 * std::log10(std::max(echo.fOutPower / e->fRemovedEnvelope, 1e-9));
    e->fResidualShareDb += kResidualShareWeight * (share_db - e->fResidualShareDb);
    return share_db <= e->fResidualShareDb + e->proc.nNlpMarginDb;
}
void find_sources(Engine *e, const Params &p, bool near_end, qv::Sources *found)
{
    if (near_end && block_level_db(*e) >= p.nTalkThreshold) {
        const float *frames[qv::kMaxMics];
        const int back = e->doa.frame_length() - e->proc.nBlock;
        for (int m = 0; m < e->proc.nMics; ++m)
            frames[m] = e->mic[m] + e->nHistory - back;
        e->doa.update(frames, smoothing_weight(p.nDoaGain));
        qv::Sources picks{};
        e->doa.pick(&picks);
        e->tracker.update(picks, e->proc.nSources, &e->last);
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
        const float v = std::clamp(static_cast<float>(e->voiceOut[n]) * g, -32768.0f, 32767.0f);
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

// Uniform in [-1, 1): comfort noise needs no better.
float noise_sample(uint32_t *seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(*seed)) * (1.0f / 2147483648.0f);
}

// While the far end talks alone the suppressor's output still carries a
// little of the loudspeaker: it is attenuated further, and the background it
// takes away with it is filled with noise at the background's level, so that
// the far end does not hear the line drop out.
void residual_gate(Engine *e, bool far_alone, int16_t *x)
{
    const Config &c = e->proc;
    double p = 0.0;
    for (int n = 0; n < c.nBlock; ++n)
        p += static_cast<double>(x[n]) * x[n];
    p /= c.nBlock;
    // The background: the quietest recent blocks, whoever talks (in double
    // talk the near end's pauses hold only what the canceller left), rising
    // slowly (0.4 dB a second) so that a long passage of far end does not
    // lift it to what the canceller leaves.
    if (e->fFloorPower < 0.0 || p < e->fFloorPower)
        e->fFloorPower = p;
    else
        e->fFloorPower *= kFloorRise;
    const float target = far_alone ? static_cast<float>(std::pow(10.0, -c.nNlpDb / 20.0)) : 1.0f;
    const float start = e->fNlpGain;
    const float step = (target - start) / static_cast<float>(c.nBlock);
    // Uniform noise has a third of its peak squared as power.
    const float floor_amp = e->fFloorPower > 0.0 ? static_cast<float>(std::sqrt(3.0 * e->fFloorPower)) : 0.0f;
    for (int n = 0; n < c.nBlock; ++n) {
        const float g = start + step * static_cast<float>(n + 1);
        float v = static_cast<float>(x[n]) * g;
        if (g < 1.0f && floor_amp > 0.0f)
            v += floor_amp * std::sqrt(1.0f - g * g) * noise_sample(&e->nNoiseSeed);
        x[n] = static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0f, 32767.0f)));
    }
    e->fNlpGain = target;
}

// The references at the processing rate, interleaved as the application
// hands them. For a canceller against the mean of the two, the mean is
// resampled and both channels carry it (their mean is then the same).
void resample_refs(Engine *e, const int16_t *refs)
{
    const int block = e->proc.nBlock;
    if (!e->bMonoRefs) {
        e->downRefs.run(refs, e->cfg.nBlock, e->refsProc, block);
        return;
    }
    for (int n = 0; n < e->cfg.nBlock; ++n)
        e->refsMono[n] = static_cast<int16_t>((refs[2 * n] + refs[2 * n + 1]) / 2);
    e->downRefs.run(e->refsMono, e->cfg.nBlock, e->refMonoProc, block);
    for (int n = 0; n < block; ++n)
        e->refsProc[2 * n] = e->refsProc[2 * n + 1] = e->refMonoProc[n];
}

void process_block(Engine *e, const int16_t *in, int16_t *out)
{
    const Config &io = e->cfg;
    const Config &c = e->proc;
    const Params p = read_params();
    e->recorder.input(in);
    const int16_t *refs = in;
    const int16_t *mics = in + io.nBlock * io.nRefChannels;
    e->downMics.run(mics, io.nBlock, e->micsProc, c.nBlock);
    resample_refs(e, refs);
    qv::EchoState echo{};
    e->aec.run(e->micsProc, e->refsProc, e->cancelled, delay_frames(c, p.nAecDelay), &echo);
    for (int m = 0; m < c.nMics; ++m) {
        float *buf = e->mic[m];
        std::memmove(buf, buf + c.nBlock, sizeof(float) * e->nHistory);
        float *x = buf + e->nHistory;
        for (int n = 0; n < c.nBlock; ++n)
            x[n] = e->cancelled[n * c.nMics + m];
    }
    qv::Sources found{};
    const bool near_end = near_end_present(e, echo);
    const bool far_alone = !near_end && far_alone_residual(e, echo);
    find_sources(e, p, near_end, &found);
    if (found.nCount > 0 &&
        std::fabs(found.fAngle[0] - e->beam.steering()) >= c.fHysteresisDeg)
        e->beam.steer(found.fAngle[0]);
    const float *heads[qv::kMaxMics];
    for (int m = 0; m < c.nMics; ++m)
        heads[m] = e->mic[m] + e->nHistory;
    e->beam.run(heads, e->beamOut);
    for (int n = 0; n < c.nBlock; ++n)
        e->voice[n] = static_cast<int16_t>(std::lrint(std::clamp(e->beamOut[n], -32768.0f, 32767.0f)));
    // With our canceller, what it leaves of the echo goes first.
    e->res.run(e->voice, near_end);
    // speexdsp's preprocessor takes out the residual echo, and the noise
    // too unless our noise reduction follows it.
    if (c.bMmseNr) {
        e->suppressor.run(e->voice, 0, 0, p.nTalkThreshold);
        e->denoiser.run(e->voice, nr_db(p.nNROnVoice), nr_db(p.nNROffVoice), p.nTalkThreshold);
    } else {
        e->suppressor.run(e->voice, nr_db(p.nNROnVoice), nr_db(p.nNROffVoice), p.nTalkThreshold);
    }
    if (c.nNlpDb > 0)
        residual_gate(e, far_alone, e->voice);
    e->up.run(e->voice, c.nBlock, e->voiceOut, io.nBlock);
    // Everything of this block is read by now: out may be in.
    write_output(e, output_gain(p.nAecGain), out);
    e->recorder.output(out);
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
