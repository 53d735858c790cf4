// The algorithm library through its C interface: lifecycle, argument checks,
// the direction report, in-place processing, parameters, configuration.
#include "algo/qvaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/algo_run.h"
#include "tests/support/plane_wave.h"
#include "tests/unit/audio/alloc_count.h"

namespace {

using kt800test::kAreaBytes;
using kt800test::kAreaSamples;
using kt800test::kBlock;
using kt800test::PlaneWaves;
using kt800test::rms;

const std::string kCfg = KT800_SOURCE_DIR "/algo/rk3308_4_line_mic_array_kt800.cfg";

// The direction callback, as the application's: a plain function.
struct Reports {
    int nCalls = 0;
    double last[8] = {};
    std::thread::id thread;
};
Reports g_reports;

int angle_out(const double *values)
{
    ++g_reports.nCalls;
    for (int i = 0; i < 8; ++i)
        g_reports.last[i] = values[i];
    g_reports.thread = std::this_thread::get_id();
    return 0;
}

bool reports_none()
{
    for (int i = 0; i < 4; ++i)
        if (g_reports.last[i] != 360.0 || g_reports.last[4 + i] != 0.0)
            return false;
    return true;
}

int init_default()
{
    g_reports = Reports{};
    const int rc = qvaudio_algor_init(kCfg.c_str(), 2, 4);
    qvaudio_algor_register_angle_out(angle_out);
    return rc;
}

std::vector<int16_t> run(PlaneWaves &field, int blocks)
{
    return kt800test::run_blocks(field, blocks);
}

// ---------------------------------------------------------------- lifecycle

// A block the library cannot process is never sent as it came: out holds
// 960 samples of digital silence (the areas' start, in place: the
// loudspeaker's references), the rest of the buffer is left alone, nobody is
// called back, and one line says why the first time.
void expect_silence_in_place(std::vector<int16_t> &area, int bytes, const std::vector<int16_t> &before)
{
    area = before;
    EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), bytes), -1);
    for (int i = 0; i < kBlock; ++i)
        ASSERT_EQ(area[i], 0) << "sample " << i;
    EXPECT_TRUE(std::equal(area.begin() + kBlock, area.end(), before.begin() + kBlock));
}

std::string silent_block_lines(std::vector<int16_t> &area, int bytes, const std::vector<int16_t> &before, int blocks)
{
    testing::internal::CaptureStdout();
    for (int b = 0; b < blocks; ++b)
        expect_silence_in_place(area, bytes, before);
    return testing::internal::GetCapturedStdout();
}

TEST(QvaudioLifecycle, BlocksOutsideAnInitAreSilence)
{
    std::vector<int16_t> area(kAreaSamples);
    for (int i = 0; i < kAreaSamples; ++i)
        area[i] = static_cast<int16_t>(1000 + i % 700);
    const std::vector<int16_t> before = area;
    qvaudio_algor_register_angle_out(angle_out);
    std::string said = silent_block_lines(area, kAreaBytes, before, 3);
    EXPECT_NE(said.find("block not processed (not initialised); sending silence"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(qvaudio_algor_start(), -1);
    EXPECT_EQ(qvaudio_algor_free(), 0);
    EXPECT_EQ(qvaudio_algor_process(area.data(), nullptr, kAreaBytes), -1);

    const int refused[][2] = {{2, 3}, {1, 4}, {2, 8}, {0, 0}, {-2, 4}};
    for (const auto &r : refused) {
        SCOPED_TRACE(testing::Message() << r[0] << " ref, " << r[1] << " mic");
        testing::internal::CaptureStdout();
        EXPECT_EQ(qvaudio_algor_init(kCfg.c_str(), r[0], r[1]), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(qvaudio_algor_start(), -1);
        qvaudio_algor_register_angle_out(angle_out);
        said = silent_block_lines(area, kAreaBytes, before, 2);
        EXPECT_NE(said.find("(its init failed)"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }

    ASSERT_EQ(init_default(), 0);
    EXPECT_EQ(qvaudio_algor_free(), 0);
    said = silent_block_lines(area, kAreaBytes, before, 2);
    EXPECT_NE(said.find("(freed)"), std::string::npos) << said;
    EXPECT_EQ(qvaudio_algor_free(), 0);
    EXPECT_EQ(g_reports.nCalls, 0);
}

// A second init without free replaces the engine; the library then works.
TEST(QvaudioLifecycle, InitTwiceThenProcess)
{
    ASSERT_EQ(init_default(), 0);
    ASSERT_EQ(init_default(), 0);
    EXPECT_EQ(qvaudio_algor_start(), 0);
    PlaneWaves field;
    field.add_source(90.0, 1000.0, 1);
    run(field, 10);
    EXPECT_EQ(g_reports.nCalls, 10);
    EXPECT_NEAR(g_reports.last[0], 90.0, 2.0);
    qvaudio_algor_free();
}

// Only the agreed length of the input is processed; a missing input area is
// refused too: silence each time, one line for each reason, and the next
// good block is processed again.
TEST(QvaudioLifecycle, RefusedBlocksAreSilenceAndTheNextIsProcessed)
{
    ASSERT_EQ(init_default(), 0);
    std::vector<int16_t> area(kAreaSamples + 16, 77);
    const std::vector<int16_t> before = area;
    testing::internal::CaptureStdout();
    for (int bytes : {0, -1, kAreaBytes - 2, kAreaBytes + 2, 2 * kAreaBytes}) {
        SCOPED_TRACE(bytes);
        expect_silence_in_place(area, bytes, before);
    }
    std::vector<int16_t> out(kBlock, 5);
    EXPECT_EQ(qvaudio_algor_process(nullptr, out.data(), kAreaBytes), -1);
    EXPECT_EQ(out, std::vector<int16_t>(kBlock, 0));
    EXPECT_EQ(qvaudio_algor_process(area.data(), nullptr, kAreaBytes), -1);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("block of 0 bytes not processed (13440 expected); sending silence"), std::string::npos)
        << said;
    EXPECT_NE(said.find("(no input area)"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_EQ(g_reports.nCalls, 0);
    PlaneWaves field;
    field.add_source(90.0, 1000.0, 1);
    EXPECT_GT(rms(run(field, 5)), 300.0);
    EXPECT_EQ(g_reports.nCalls, 5);
    qvaudio_algor_free();
}

// --------------------------------------------------------------- processing

// In place and into a separate buffer give the same samples, and nothing
// beyond the 960 output samples is touched in the separate buffer.
TEST(QvaudioProcess, InPlaceEqualsSeparateOutput)
{
    auto pass = [](bool in_place) {
        EXPECT_EQ(init_default(), 0);
        PlaneWaves field;
        field.add_source(70.0, 3000.0, 5);
        field.set_noise(50.0, 6);
        std::vector<int16_t> area(kAreaSamples), out(kBlock + 8, -5), all;
        for (int b = 0; b < 20; ++b) {
            field.next_area(area.data());
            if (in_place) {
                EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), 0);
                all.insert(all.end(), area.begin(), area.begin() + kBlock);
            } else {
                const std::vector<int16_t> copy = area;
                EXPECT_EQ(qvaudio_algor_process(area.data(), out.data(), kAreaBytes), 0);
                EXPECT_EQ(area, copy);
                for (int i = kBlock; i < kBlock + 8; ++i)
                    EXPECT_EQ(out[i], -5);
                all.insert(all.end(), out.begin(), out.begin() + kBlock);
            }
        }
        qvaudio_algor_free();
        return all;
    };
    const std::vector<int16_t> separate = pass(false);
    const std::vector<int16_t> in_place = pass(true);
    EXPECT_EQ(separate, in_place);
    EXPECT_GT(rms(separate), 1000.0);
}

// A broadside talker passes the initial beam at unity gain with a constant
// delay: the output is the array-centre signal, somewhat late and shaped a
// little by the canceller's DC filter and the suppressor.
TEST(QvaudioProcess, BroadsideTalkerPassesAtUnityGain)
{
    ASSERT_EQ(init_default(), 0);
    // No noise reduction: the steady tones would be taken for noise.
    AecParam param{0, 0, 0, 32, 35, 40, 3};
    qvaudio_algo_set_aec_param(0, &param);
    PlaneWaves field;
    field.add_source(90.0, 2000.0, 9, 8, 300.0, 3000.0);
    std::vector<int16_t> area(kAreaSamples), in_mic0, out;
    constexpr int kBlocks = 25;
    for (int b = 0; b < kBlocks; ++b) {
        field.next_area(area.data());
        for (int n = 0; n < kBlock; ++n)
            in_mic0.push_back(area[2 * kBlock + 4 * n]);
        ASSERT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), 0);
        out.insert(out.end(), area.begin(), area.begin() + kBlock);
    }
    // Broadside: every microphone hears the same, so the output is microphone
    // 0 delayed by the latency of the resamplers, the suppressor and the beam.
    double best = 0.0, out_power = 0.0, in_power = 0.0;
    const int from = 10 * kBlock, to = kBlocks * kBlock;
    for (int n = from; n < to; ++n) {
        out_power += static_cast<double>(out[n]) * out[n];
        in_power += static_cast<double>(in_mic0[n]) * in_mic0[n];
    }
    int best_lag = -1;
    for (int lag = 0; lag < 2048; ++lag) {
        double xy = 0.0;
        for (int n = from; n < to; ++n)
            xy += static_cast<double>(out[n]) * in_mic0[n - lag];
        const double r = xy / std::sqrt(out_power * in_power);
        if (r > best) {
            best = r;
            best_lag = lag;
        }
    }
    EXPECT_GT(best, 0.95) << "lag " << best_lag;
    EXPECT_GT(best_lag, 0);
    EXPECT_NEAR(10.0 * std::log10(out_power / in_power), 0.0, 1.0);
    qvaudio_algor_free();
}

// ------------------------------------------------------- direction report

// One report per processed block, on the processing thread; what counts as
// "no source" in each case.
TEST(QvaudioReport, NoSourceWithoutATalker)
{
    struct Case {
        const char *what;
        double talker_rms;  // at 60 degrees, 0 for none
        double noise_rms;   // uncorrelated on every microphone
    };
    const Case cases[] = {
        {"digital silence", 0.0, 0.0},
        {"noise below the 32 dB gate", 0.0, 20.0},
        {"talker below the gate", 20.0, 0.0},
        {"loud noise without a direction", 0.0, 3000.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(init_default(), 0);
        PlaneWaves field;
        if (c.talker_rms > 0.0)
            field.add_source(60.0, c.talker_rms, 3);
        field.set_noise(c.noise_rms, 4);
        std::vector<int16_t> area(kAreaSamples);
        for (int b = 0; b < 30; ++b) {
            field.next_area(area.data());
            ASSERT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), 0);
            ASSERT_EQ(g_reports.nCalls, b + 1);
            ASSERT_TRUE(reports_none()) << "block " << b << ": " << g_reports.last[0];
        }
        EXPECT_EQ(g_reports.thread, std::this_thread::get_id());
        qvaudio_algor_free();
    }
}

// A talker who falls silent stays on the report through a short pause (the
// hold, 300 ms) and is gone after it.
TEST(QvaudioReport, TalkerHeldThroughAPauseThenDropped)
{
    ASSERT_EQ(init_default(), 0);
    PlaneWaves talker, silence;
    talker.add_source(120.0, 1000.0, 8);
    run(talker, 20);
    ASSERT_NEAR(g_reports.last[0], 120.0, 2.0);
    EXPECT_GT(g_reports.last[4], 0.12);  // the report threshold
    EXPECT_LE(g_reports.last[4], 1.0);
    run(silence, 15);  // 300 ms
    EXPECT_NEAR(g_reports.last[0], 120.0, 2.0);
    run(silence, 2);   // the first silent block still holds the resampler's tail
    EXPECT_TRUE(reports_none());
    run(talker, 10);
    EXPECT_NEAR(g_reports.last[0], 120.0, 2.0);
    qvaudio_algor_free();
}

// --------------------------------------------------------------- parameters

// nAecGain scales the output (40 unity, 0 silent, 80 double), nTalkThreshold
// is the gate in dB over one LSB RMS, nDoaGain the response's memory.
TEST(QvaudioParams, MeaningsOfTheFields)
{
    ASSERT_EQ(init_default(), 0);
    // The gain first, with the gate shut so that the beam stays broadside,
    // on a 1 kHz tone whose level is the same in every block.
    AecParam param{0, 0, 0, 128, 35, 40, 3};
    qvaudio_algo_set_aec_param(0, &param);
    PlaneWaves tone;
    tone.add_source(90.0, 1000.0, 10, 1, 1000.0, 1000.0);
    const double unity = rms(run(tone, 5));
    EXPECT_NEAR(unity, 1000.0, 10.0);
    param.nAecGain = 80;  // read again at the next block without a new call
    run(tone, 1);         // the change is faded in over one block
    EXPECT_NEAR(rms(run(tone, 1)) / unity, 2.0, 0.01);
    param.nAecGain = 0;
    run(tone, 1);
    EXPECT_EQ(rms(run(tone, 1)), 0.0);
    param.nAecGain = 1000;  // capped at four times unity
    run(tone, 1);
    EXPECT_NEAR(rms(run(tone, 1)) / unity, 4.0, 0.04);
    param.nAecGain = 40;

    PlaneWaves field;
    field.add_source(90.0, 1000.0, 10);
    // The talker is at 60 dB over one LSB: a gate of 61 shuts it out.
    param.nTalkThreshold = 61;
    run(field, 16);
    EXPECT_TRUE(reports_none());
    param.nTalkThreshold = 59;
    run(field, 20);  // to the next word's onset
    EXPECT_NEAR(g_reports.last[0], 90.0, 2.0);
    qvaudio_algor_free();

    // Blocks until the report follows a talker who takes over from another
    // one: two without memory (a new source is confirmed by a second
    // measurement), more with the longest (the first talker's peak fades
    // over the response's memory).
    auto blocks_to_follow = [](int32_t doa_gain) {
        EXPECT_EQ(init_default(), 0);
        AecParam p{0, 5, 3, 32, doa_gain, 40, 3};
        qvaudio_algo_set_aec_param(0, &p);
        PlaneWaves first, second;
        first.add_source(45.0, 1000.0, 12);
        first.set_noise(316.0, 13);
        second.add_source(135.0, 1000.0, 14);
        second.set_noise(316.0, 15);
        run(first, 10);
        EXPECT_NEAR(g_reports.last[0], 45.0, 3.0);
        int blocks = 0;
        do {
            run(second, 1);
            ++blocks;
        } while (std::fabs(g_reports.last[0] - 135.0) > 5.0 && blocks < 100);
        qvaudio_algor_free();
        return blocks;
    };
    const int at_once = blocks_to_follow(0);
    EXPECT_EQ(at_once, 2);
    EXPECT_GT(blocks_to_follow(50), at_once);
}

// The record is written from other threads while blocks run, as the command
// and USB threads do; the library reads it with relaxed atomic loads and
// takes the last values without being told.
TEST(QvaudioParams, ChangedFromAnotherThreadWhileProcessing)
{
    ASSERT_EQ(init_default(), 0);
    AecParam param{0, 5, 3, 32, 35, 40, 3};
    qvaudio_algo_set_aec_param(0, &param);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int32_t i = 0;
        // Every field over everything the settings command can store, and
        // past it (the record is plain int32 words).
        while (!stop.load(std::memory_order_relaxed)) {
            std::atomic_ref<int32_t>(param.nAecGain).store(i % 256, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(param.nDoaGain).store(i % 300 - 20, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(param.nTalkThreshold).store(i % 129, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(param.nAecDelay).store(i % 260 - 2, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(param.nNROnVoice).store(i % 257, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(param.nNROffVoice).store(255 - i % 300, std::memory_order_relaxed);
            if (i % 64 == 0)
                qvaudio_algo_set_aec_param(0, &param);
            ++i;
        }
        std::atomic_ref<int32_t>(param.nAecGain).store(0, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(param.nTalkThreshold).store(128, std::memory_order_relaxed);
    });
    PlaneWaves field;
    field.add_source(30.0, 1000.0, 14);
    field.set_far_end(2000.0, 15);
    run(field, 60);
    stop.store(true);
    writer.join();
    run(field, 1);
    EXPECT_EQ(rms(run(field, 1)), 0.0);
    run(field, 15);
    EXPECT_TRUE(reports_none());
    EXPECT_EQ(g_reports.nCalls, 60 + 2 + 15);
    qvaudio_algor_free();
}

// ------------------------------------------------------------ configuration

class QvaudioConfig : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::string &text)
    {
        const std::string path = testing::TempDir() + name;
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    void TearDown() override
    {
        qvaudio_algor_free();
        for (const std::string &f : files_)
            std::remove(f.c_str());
    }
    std::vector<std::string> files_;
};

// The shipped file reads cleanly: nothing is printed.
TEST_F(QvaudioConfig, ShippedFileIsUsedSilently)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvaudio_algor_init(kCfg.c_str(), 2, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Every kind of bad file: one line, then the built-in defaults (four
// microphones, two references, 960-frame blocks) do the work.
TEST_F(QvaudioConfig, BadFilesFallBackToDefaultsWithOneLine)
{
    struct Case {
        const char *name;
        const char *text;  // nullptr: no such file
        const char *said;  // in the printed line
    };
    const Case cases[] = {
        {"missing", nullptr, "cannot be read"},
        {"syntax", "array = { mics = 4 \n spacing_mm = ; };\n", "syntax error at line 2"},
        {"type", "array = { type = \"circular\"; };\n", "array.type"},
        {"mics_text", "array = { mics = \"four\"; };\n", "array.mics not an integer"},
        {"mics_real", "array = { mics = 4.0; };\n", "array.mics not an integer"},
        {"spacing", "array = { spacing_mm = -40.0; };\n", "array.spacing_mm out of range"},
        // What the application hands the library cannot be changed: such a
        // file would silence the device.
        {"mics", "array = { mics = 2; };\n", "array.mics not what the application hands"},
        {"block", "audio = { block = 480; };\n", "audio.block not what the application hands"},
        {"rate", "audio = { rate = 16000; };\n", "audio.rate not what the application hands"},
        {"refs", "audio = { ref_channels = 1; };\n", "audio.ref_channels not what the application"},
        {"proc_rate", "processing = { rate = 96000; };\n", "processing.rate out of range"},
        {"proc_rate_cd", "processing = { rate = 44100; };\n", "processing.rate not one of"},
        {"proc_rate_odd", "processing = { rate = 12000; };\n", "processing.rate not one of"},
        {"filter", "aec = { filter_ms = 5000; };\n", "aec.filter_ms out of range"},
        {"filter_short", "aec = { filter_ms = 0; };\n", "aec.filter_ms out of range"},
        {"frame", "aec = { frame_ms = 15; };\n", "aec.frame_ms not 10 or 20"},
        {"engine", "aec = { engine = \"other\"; };\n", "aec.engine"},
        {"gate_margin", "aec = { residual_gate_margin_db = 61; };\n", "aec.residual_gate_margin_db out of range"},
        {"nr_engine", "nr = { engine = \"wiener\"; };\n", "nr.engine"},
        {"nr_engine_type", "nr = { engine = 1; };\n", "nr.engine"},
        {"beam_engine", "beam = { engine = \"superdirective\"; };\n", "beam.engine not \"delay-sum\" or \"mvdr\""},
        {"beam_wng", "beam = { min_wng_db = 7.0; };\n", "beam.min_wng_db out of range"},
        // The comparison engine (where built) takes 10 ms frames only.
        {"engine_frame", "aec = { engine = \"webrtc\"; frame_ms = 20; };\n", "aec.engine"},
        {"record", "debug = { record_dir = 5; };\n", "debug.record_dir"},
        {"taps", "beam = { taps = 31; };\n", "beam.taps not even"},
        {"band", "doa = { band_high_hz = 8000.0; };\n", "doa.band_high_hz not below half"},
        {"band_order", "doa = { band_low_hz = 5000.0; band_high_hz = 4000.0; };\n",
         "doa.band_low_hz"},
        {"sources", "doa = { sources = 5; };\n", "doa.sources out of range"},
        // Good keys before a bad one are dropped with it.
        {"partial", "aec = { filter_ms = 100; };\ndoa = { interp = 0; };\n", "doa.interp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.text ? write(c.name, c.text) : testing::TempDir() + "no-such.cfg";
        testing::internal::CaptureStdout();
        EXPECT_EQ(qvaudio_algor_init(path.c_str(), 2, 4), 0);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("using built-in defaults"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        // The defaults then carry the voice: the application's blocks are
        // processed, the talker comes out and is reported.
        g_reports = Reports{};
        qvaudio_algor_register_angle_out(angle_out);
        PlaneWaves field;
        field.add_source(70.0, 1000.0, 41);
        const std::vector<int16_t> out = run(field, 10);
        EXPECT_GT(rms(out), 300.0);
        EXPECT_EQ(g_reports.nCalls, 10);
        EXPECT_NEAR(g_reports.last[0], 70.0, 3.0);
        qvaudio_algor_free();
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvaudio_algor_init(nullptr, 2, 4), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("using built-in defaults"),
              std::string::npos);
}

// The file loads silently, and 20 blocks of a plane-wave talker at `angle`
// are processed and reported there.
void expect_talker_found(const std::string &path, double angle, double tolerance)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(qvaudio_algor_init(path.c_str(), 2, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    qvaudio_algor_register_angle_out(angle_out);
    g_reports = Reports{};
    PlaneWaves field;
    field.add_source(angle, 1000.0, 3);
    run(field, 20);
    EXPECT_EQ(g_reports.nCalls, 20);
    EXPECT_NEAR(g_reports.last[0], angle, tolerance);
}

// A good file's values take effect: full-band processing, a two-reference
// canceller of either engine, its longer frames, integers where reals are
// expected; the library then processes the application's blocks, takes the
// far end out and finds a talker.
TEST_F(QvaudioConfig, GoodFileValuesTakeEffect)
{
    for (const char *engine : {"speexdsp", "kalman"}) {
        SCOPED_TRACE(engine);
        const std::string path = write(std::string("good_") + engine,
                                       std::string("array = { type = \"linear\"; mics = 4; spacing_mm = 40; };\n"
                                                   "processing = { rate = 48000; };\n"
                                                   "aec = { engine = \"") + engine + "\"; filter_ms = 100; "
                                                   "references = 2; frame_ms = 20; };\n"
                                                   "doa = { band_high_hz = 7000; interp = 4; };\n");
        testing::internal::CaptureStdout();
        ASSERT_EQ(qvaudio_algor_init(path.c_str(), 2, 4), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        qvaudio_algor_register_angle_out(angle_out);
        g_reports = Reports{};
        PlaneWaves far;
        far.set_far_end(3000.0, 5);
        // The field's echo reaches the microphones at a quarter of the far
        // end; after a second it is 20 dB down at least.
        run(far, 50);
        const double left = rms(run(far, 25));
        EXPECT_LT(left, 0.1 * 0.25 * 3000.0) << left;
        PlaneWaves field;
        field.add_source(45.0, 1000.0, 3);
        g_reports = Reports{};
        run(field, 20);
        EXPECT_EQ(g_reports.nCalls, 20);
        EXPECT_NEAR(g_reports.last[0], 45.0, 2.0);
        qvaudio_algor_free();
    }
}

// A mono loudspeaker plays the mean of the two references: the echo of a far
// end on either channel alone is taken out, against their mean (the default)
// or against each.
TEST_F(QvaudioConfig, FarEndOnOneReferenceChannelIsCancelled)
{
    const std::string each = write("refs2", "aec = { references = 2; };\n");
    for (const std::string &path : {kCfg, each}) {
        for (int channel : {0, 1}) {
            SCOPED_TRACE(testing::Message() << path << ", far end on reference " << channel);
            ASSERT_EQ(qvaudio_algor_init(path.c_str(), 2, 4), 0);
            // No noise reduction: the steady echo would be taken for noise.
            AecParam param{0, 0, 0, 32, 35, 40, 3};
            qvaudio_algo_set_aec_param(0, &param);
            PlaneWaves far;
            far.set_far_end(6000.0, 8);
            far.set_far_channel(channel);
            // The echo reaches the microphones at an eighth of the channel;
            // after a second it is 20 dB down at least.
            run(far, 50);
            const double left = rms(run(far, 25));
            EXPECT_LT(left, 0.1 * 0.125 * 6000.0) << left;
            qvaudio_algor_free();
        }
    }
}

// A file that only lowers the processing rate is taken as it is: the
// direction finder's default band then ends below half that rate, and the
// talker is still found.
TEST_F(QvaudioConfig, LowProcessingRateAloneKeepsTheDefaultBandInside)
{
    const std::string path = write("rate8k", "processing = { rate = 8000; };\n");
    expect_talker_found(path, 120.0, 3.0);
}

// Any angle grid the file allows finds the talker, also at directions near
// the grid's far end, where the tables' rows end in padding: the finest
// grid, and coarse ones whose last step is cut short at 180 degrees.
TEST_F(QvaudioConfig, EveryAngleGridFindsTheTalker)
{
    const struct {
        const char *step;
        double angle, tolerance;
    } cases[] = {{"0.25", 157.0, 2.0}, {"1.5", 25.0, 2.0}, {"7.0", 172.0, 4.0}, {"10.0", 166.0, 6.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        const std::string path = write(std::string("step") + c.step, std::string("doa = { step_deg = ") + c.step + "; };\n");
        expect_talker_found(path, c.angle, c.tolerance);
        qvaudio_algor_free();
    }
}

// Blocks with everything at work (far end, talker, noise, recording, a
// parameter change) allocate nothing: all state is made at init.
TEST_F(QvaudioConfig, NothingAllocatedPerBlockWhileRecording)
{
    // A folder of its own: another run of the same test may record beside it.
    std::string dir = testing::TempDir() + "qvrec.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // Our beam and noise reduction (the defaults): their state too.
    const std::string path = write("record", "debug = { record_dir = \"" + dir + "\"; };\n"
                                             "nr = { engine = \"mmse\"; };\nbeam = { engine = \"mvdr\"; };\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(qvaudio_algor_init(path.c_str(), 2, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    qvaudio_algor_register_angle_out(angle_out);
    AecParam param{0, 5, 3, 32, 35, 40, 3};
    qvaudio_algo_set_aec_param(0, &param);
    PlaneWaves field;
    field.add_source(60.0, 1000.0, 31);
    field.set_noise(30.0, 32);
    field.set_far_end(3000.0, 33);
    // The sound is made first: making it allocates.
    std::vector<int16_t> blocks(51 * kAreaSamples), area(kAreaSamples);
    for (int b = 0; b < 51; ++b)
        field.next_area(blocks.data() + b * kAreaSamples);
    ASSERT_EQ(qvaudio_algor_process(blocks.data(), area.data(), kAreaBytes), 0);
    alloccount::watch(pthread_self());
    alloccount::reset();
    for (int b = 0; b < 50; ++b) {
        std::copy_n(blocks.begin() + (b + 1) * kAreaSamples, kAreaSamples, area.begin());
        if (b == 25) {
            param.nAecDelay = 3;
            param.nNROnVoice = 20;
        }
        qvaudio_algor_process(area.data(), area.data(), kAreaBytes);
    }
    alloccount::unwatch_all();
    EXPECT_EQ(alloccount::count(), 0);
    qvaudio_algor_free();
    // The recordings: 51 blocks of 7 channels in, 1 channel out, 48 kHz.
    struct stat in{}, out{};
    ASSERT_EQ(stat((dir + "/qvaudio_in.wav").c_str(), &in), 0);
    ASSERT_EQ(stat((dir + "/qvaudio_out.wav").c_str(), &out), 0);
    EXPECT_EQ(in.st_size, 44 + 51 * kAreaBytes);
    EXPECT_EQ(out.st_size, 44 + 51 * kBlock * 2);
    std::remove((dir + "/qvaudio_in.wav").c_str());
    std::remove((dir + "/qvaudio_out.wav").c_str());
    rmdir(dir.c_str());
}

}  // namespace
