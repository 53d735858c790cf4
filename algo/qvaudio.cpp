// libquelvox_audio.so: the interface the application calls, over the voice
// pipeline (qv_pipeline.h). One engine per process, made by init and torn
// down by free under one lock, which also serialises FFTW's planner (plan
// creation is not thread-safe) and keeps a block from running while the
// engine is replaced. What a block hands to the application (the direction
// report, the debug recording) goes out after the block's work with the lock
// released; init, free and a new callback wait until it is out, so that no
// callback runs after free and none overlaps another.
#include "algo/qvaudio.h"

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "algo/qv_config.h"
#include "algo/qv_pipeline.h"

namespace {

std::mutex s_lock;
std::condition_variable s_delivered;
bool s_bDelivering = false;  // a block's callbacks are running, the lock released
// The engine lives here from init to free; never destroyed at the
// process's exit, where the application's recorder may be gone already.
alignas(qv::Pipeline) unsigned char s_storage[sizeof(qv::Pipeline)];
qv::Pipeline *s_pipeline = nullptr;
int s_nBlock = qv::kLayoutBlock;
long s_nBytes = 0;
const char *s_szNotReady = "not initialised";
std::atomic<QvAngleOut> s_pfnAngleOut{nullptr};
std::atomic<const AecParam *> s_pParam{nullptr};

// Reasons a block was not processed, each said once after an init.
enum Refusal : unsigned { kNotReady = 1, kNoInput = 2, kLength = 4, kStage = 8 };
unsigned s_nSaid = 0;

void wait_delivered(std::unique_lock<std::mutex> &hold)
{
    s_delivered.wait(hold, [] { return !s_bDelivering; });
}

void release_engine()
{
    if (s_pipeline)
        std::destroy_at(s_pipeline);
    s_pipeline = nullptr;
}

// The record's owner writes fields whole from other threads while a block runs.
int32_t load_field(const int32_t &field)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(field)).load(std::memory_order_relaxed);
}

// The record as this block sees it.
qv::Params snapshot()
{
    const AecParam *p = s_pParam.load(std::memory_order_acquire);
    if (!p)
        return qv::Params::defaults();
    return {load_field(p->nAecDelay),      load_field(p->nNROnVoice), load_field(p->nNROffVoice),
            load_field(p->nTalkThreshold), load_field(p->nDoaGain),   load_field(p->nAecGain)};
}

// A block not processed: digital silence in its place, and why, once.
int refuse(int16_t *out, Refusal why, long bytes = 0)
{
    std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(s_nBlock));
    if (s_nSaid & why)
        return -1;
    s_nSaid |= why;
    switch (why) {
    case kNotReady:
        printf("qvaudio: block not processed (%s); sending silence\n", s_szNotReady);
        break;
    case kNoInput:
        printf("qvaudio: block not processed (no input area); sending silence\n");
        break;
    case kLength:
        printf("qvaudio: block of %ld bytes not processed (%ld expected); sending silence\n", bytes, s_nBytes);
        break;
    case kStage:
        printf("qvaudio: block not processed (the %s failed); sending silence\n", s_pipeline->failed());
        break;
    }
    return -1;
}

void report(const qv::Sources &found, double *values)
{
    for (int s = 0; s < 4; ++s) {
        values[s] = 360.0;
        values[4 + s] = 0.0;
    }
    for (int s = 0; s < found.nCount; ++s) {
        // Whole degrees: the serial report truncates, so a source at 59.7
        // shows as 60, not 59.
        values[s] = std::round(found.fAngle[s]);
        values[4 + s] = found.fLevel[s];
    }
}

}  // namespace

extern "C" {

int qvaudio_algor_init(const char *cfg_path, int ref_channels, int mic_channels)
{
    std::unique_lock<std::mutex> hold(s_lock);
    wait_delivered(hold);
    release_engine();
    s_nSaid = 0;
    s_szNotReady = "its init failed";
    qv::Config cfg;
    qv::config_load(cfg_path, &cfg);
    if (ref_channels != cfg.nRefChannels || mic_channels != cfg.nMics) {
        printf("qvaudio: %d reference and %d microphone channels given, %d and %d configured\n",
               ref_channels, mic_channels, cfg.nRefChannels, cfg.nMics);
        return -1;
    }
    s_pipeline = std::construct_at(reinterpret_cast<qv::Pipeline *>(s_storage));
    if (s_pipeline->init(cfg) != 0) {
        printf("qvaudio: cannot set up the %s (out of memory?)\n", s_pipeline->failed());
        release_engine();
        return -1;
    }
    s_nBlock = cfg.nBlock;
    s_nBytes = 2L * cfg.nBlock * (cfg.nRefChannels + cfg.nMics + 1);
    return 0;
}

int qvaudio_algor_register_angle_out(QvAngleOut callback)
{
    std::unique_lock<std::mutex> hold(s_lock);
    wait_delivered(hold);
    s_pfnAngleOut.store(callback, std::memory_order_relaxed);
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
    std::lock_guard<std::mutex> hold(s_lock);
    return s_pipeline ? 0 : -1;
}

int qvaudio_algor_process(const int16_t *in, int16_t *out, int bytes)
{
    if (!out)
        return -1;
    std::unique_lock<std::mutex> hold(s_lock);
    wait_delivered(hold);
    if (!s_pipeline)
        return refuse(out, kNotReady);
    if (!in)
        return refuse(out, kNoInput);
    if (bytes != s_nBytes)
        return refuse(out, kLength, bytes);
    if (s_pipeline->process(snapshot(), in, out) != 0)
        return refuse(out, kStage);
    double values[8];
    report(s_pipeline->found(), values);
    QvAngleOut cb = s_pfnAngleOut.load(std::memory_order_relaxed);
    // Out with the lock released: free and init wait for it.
    s_bDelivering = true;
    hold.unlock();
    s_pipeline->deliver();
    if (cb)
        cb(values);
    hold.lock();
    s_bDelivering = false;
    hold.unlock();
    s_delivered.notify_all();
    return 0;
}

int qvaudio_algor_free(void)
{
    std::unique_lock<std::mutex> hold(s_lock);
    wait_delivered(hold);
    release_engine();
    s_szNotReady = "freed";
    s_pfnAngleOut.store(nullptr, std::memory_order_relaxed);
    s_pParam.store(nullptr, std::memory_order_relaxed);
    return 0;
}
}
