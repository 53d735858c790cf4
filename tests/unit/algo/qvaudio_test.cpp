// The algorithm library through its C interface: lifecycle, argument checks,
// the direction report, in-place processing, parameters, configuration.
#include "algo/qvaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/algo_run.h"
#include "tests/support/plane_wave.h"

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

// Before init, after a refused init and after free every call is harmless:
// nothing is written, nobody is called back.
TEST(QvaudioLifecycle, CallsOutsideAnInitDoNothing)
{
    std::vector<int16_t> area(kAreaSamples, 1234);
    const std::vector<int16_t> before = area;
    qvaudio_algor_register_angle_out(angle_out);
    EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), -1);
    EXPECT_EQ(qvaudio_algor_start(), -1);
    EXPECT_EQ(qvaudio_algor_free(), 0);

    const int refused[][2] = {{2, 3}, {1, 4}, {2, 8}, {0, 0}, {-2, 4}};
    for (const auto &r : refused) {
        SCOPED_TRACE(testing::Message() << r[0] << " ref, " << r[1] << " mic");
        testing::internal::CaptureStdout();
        EXPECT_EQ(qvaudio_algor_init(kCfg.c_str(), r[0], r[1]), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout(), "");
        qvaudio_algor_register_angle_out(angle_out);
        EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), -1);
    }

    ASSERT_EQ(init_default(), 0);
    EXPECT_EQ(qvaudio_algor_free(), 0);
    EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), -1);
    EXPECT_EQ(qvaudio_algor_free(), 0);
    EXPECT_EQ(area, before);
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

// Only the agreed length of the input is processed; null areas are refused.
TEST(QvaudioLifecycle, RefusesOtherLengthsAndNullAreas)
{
    ASSERT_EQ(init_default(), 0);
    std::vector<int16_t> area(kAreaSamples + 16, 77);
    const std::vector<int16_t> before = area;
    for (int bytes : {0, -1, kAreaBytes - 2, kAreaBytes + 2, 2 * kAreaBytes}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), bytes), -1);
    }
    EXPECT_EQ(qvaudio_algor_process(nullptr, area.data(), kAreaBytes), -1);
    EXPECT_EQ(qvaudio_algor_process(area.data(), nullptr, kAreaBytes), -1);
    EXPECT_EQ(area, before);
    EXPECT_EQ(g_reports.nCalls, 0);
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
// delay: the output is the array-centre signal, a few samples late.
TEST(QvaudioProcess, BroadsideTalkerPassesAtUnityGain)
{
    ASSERT_EQ(init_default(), 0);
    PlaneWaves field;
    field.add_source(90.0, 2000.0, 9, 8, 300.0, 3000.0);
    std::vector<int16_t> area(kAreaSamples), in_mic0, out;
    for (int b = 0; b < 5; ++b) {
        field.next_area(area.data());
        for (int n = 0; n < kBlock; ++n)
            in_mic0.push_back(area[2 * kBlock + 4 * n]);
        ASSERT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), 0);
        out.insert(out.end(), area.begin(), area.begin() + kBlock);
    }
    // Broadside: every microphone hears the same, so the output is microphone
    // 0 delayed by the beam's latency.
    int best_lag = -1;
    double best_err = 1e30;
    for (int lag = 0; lag < 64; ++lag) {
        double err = 0.0;
        for (int n = kBlock; n < 5 * kBlock; ++n)
            err += std::pow(out[n] - in_mic0[n - lag], 2);
        if (err < best_err) {
            best_err = err;
            best_lag = lag;
        }
    }
    const double err_rms = std::sqrt(best_err / (4 * kBlock));
    EXPECT_LT(err_rms, 2.0) << "lag " << best_lag;
    EXPECT_GT(best_lag, 0);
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
    EXPECT_GT(g_reports.last[4], 0.3);
    EXPECT_LE(g_reports.last[4], 1.0);
    run(silence, 15);  // 300 ms
    EXPECT_NEAR(g_reports.last[0], 120.0, 2.0);
    run(silence, 1);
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
    AecParam param{0, 5, 3, 128, 35, 40, 3};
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
    run(field, 5);
    EXPECT_NEAR(g_reports.last[0], 90.0, 2.0);
    qvaudio_algor_free();

    // Blocks until a new talker is first reported: one without memory, more
    // with the longest.
    auto blocks_to_report = [](int32_t doa_gain) {
        EXPECT_EQ(init_default(), 0);
        AecParam p{0, 5, 3, 32, doa_gain, 40, 3};
        qvaudio_algo_set_aec_param(0, &p);
        PlaneWaves talker;
        talker.add_source(45.0, 1000.0, 12);
        int blocks = 0;
        do {
            run(talker, 1);
            ++blocks;
        } while (g_reports.last[0] == 360.0 && blocks < 100);
        qvaudio_algor_free();
        return blocks;
    };
    EXPECT_EQ(blocks_to_report(0), 1);
    EXPECT_GT(blocks_to_report(50), 2);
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
        while (!stop.load(std::memory_order_relaxed)) {
            std::atomic_ref<int32_t>(param.nAecGain).store(i % 256, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(param.nDoaGain).store(i % 51, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(param.nTalkThreshold).store(i % 129, std::memory_order_relaxed);
            if (i % 64 == 0)
                qvaudio_algo_set_aec_param(0, &param);
            ++i;
        }
        std::atomic_ref<int32_t>(param.nAecGain).store(0, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(param.nTalkThreshold).store(128, std::memory_order_relaxed);
    });
    PlaneWaves field;
    field.add_source(30.0, 1000.0, 14);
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
        {"rate", "audio = { rate = 0; };\n", "audio.rate out of range"},
        {"taps", "beam = { taps = 31; };\n", "beam.taps not even"},
        {"band", "doa = { band_high_hz = 24000.0; };\n", "doa.band_high_hz"},
        {"band_order", "doa = { band_low_hz = 5000.0; band_high_hz = 4000.0; };\n",
         "doa.band_low_hz"},
        {"sources", "doa = { sources = 5; };\n", "doa.sources out of range"},
        // Good keys before a bad one are dropped with it.
        {"partial", "audio = { block = 480; };\ndoa = { interp = 0; };\n", "doa.interp"},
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
        std::vector<int16_t> area(kAreaSamples);
        EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), 0);
        qvaudio_algor_free();
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvaudio_algor_init(nullptr, 2, 4), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("using built-in defaults"),
              std::string::npos);
}

// A good file's values take effect: the block length it names, the channel
// counts it names, integers where reals are expected.
TEST_F(QvaudioConfig, GoodFileValuesTakeEffect)
{
    const std::string path = write("good", "array = { type = \"linear\"; mics = 2; spacing_mm = 40; };\n"
                                           "audio = { block = 480; ref_channels = 1; };\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvaudio_algor_init(path.c_str(), 2, 4), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(qvaudio_algor_init(path.c_str(), 1, 2), 0);
    std::vector<int16_t> area(kAreaSamples);
    const int bytes = 480 * (1 + 2 + 1) * 2;
    EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), kAreaBytes), -1);
    EXPECT_EQ(qvaudio_algor_process(area.data(), area.data(), bytes), 0);
}

}  // namespace
