// Direction finding and beam of the algorithm library in synthetic far-field
// sound on the agreed array (4 microphones, 40 mm, 48 kHz).
#include "algo/qvaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/support/algo_run.h"
#include "tests/support/plane_wave.h"

namespace {

using kt800test::kAreaBytes;
using kt800test::kAreaSamples;
using kt800test::kBlock;
using kt800test::PlaneWaves;
using kt800test::rms;

const char *const kCfg = KT800_SOURCE_DIR "/algo/rk3308_4_line_mic_array_kt800.cfg";

double g_last[8];
int angle_out(const double *values)
{
    for (int i = 0; i < 8; ++i)
        g_last[i] = values[i];
    return 0;
}

void run(PlaneWaves &field, int blocks, std::vector<int16_t> *out = nullptr)
{
    std::vector<int16_t> last = kt800test::run_blocks(field, blocks);
    if (out)
        *out = last;
}

class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qvaudio_algor_init(kCfg, 2, 4), 0);
        qvaudio_algor_register_angle_out(angle_out);
        qvaudio_algo_set_aec_param(0, &param_);
        ASSERT_EQ(qvaudio_algor_start(), 0);
    }
    void TearDown() override { qvaudio_algor_free(); }

    AecParam param_{0, 5, 3, 32, 35, 40, 3};
};

// Reports one talker, within two degrees, at 10 dB above uncorrelated noise.
TEST_F(Library, FindsOneTalkerWithinTwoDegreesFrom20To160)
{
    const double angles[] = {20, 27.5, 33.3, 45, 52.8, 61.7, 75, 90, 97.1,
                             104.2, 120, 128.6, 137.5, 150, 155.5, 160};
    double worst = 0.0;
    for (double theta : angles) {
        SCOPED_TRACE(theta);
        qvaudio_algor_free();
        ASSERT_EQ(qvaudio_algor_init(kCfg, 2, 4), 0);
        qvaudio_algor_register_angle_out(angle_out);
        qvaudio_algo_set_aec_param(0, &param_);
        PlaneWaves field;
        field.add_source(theta, 1000.0, 100 + static_cast<uint32_t>(theta));  // about -30 dBFS
        field.set_noise(316.0, 7);
        run(field, 25);
        worst = std::fmax(worst, std::fabs(g_last[0] - theta));
        EXPECT_NEAR(g_last[0], theta, 2.0);
        EXPECT_GT(g_last[4], 0.12);  // well above the report threshold (0.03)
        EXPECT_EQ(g_last[1], 360.0);
        EXPECT_EQ(g_last[5], 0.0);
    }
    printf("largest direction error 20-160 degrees: %.1f\n", worst);
}

// Two talkers of equal level well apart: both reported, the level order
// following the louder one.
TEST_F(Library, FindsTwoTalkersApart)
{
    PlaneWaves field;
    field.add_source(40.0, 1000.0, 11);
    field.add_source(125.0, 700.0, 12);
    field.set_noise(30.0, 13);
    run(field, 50);
    printf("two talkers: %.1f (%.2f), %.1f (%.2f), %.1f (%.2f)\n", g_last[0], g_last[4], g_last[1],
           g_last[5], g_last[2], g_last[6]);
    EXPECT_NEAR(g_last[0], 40.0, 3.0);
    EXPECT_NEAR(g_last[1], 125.0, 3.0);
    EXPECT_GE(g_last[4], g_last[5]);
    EXPECT_GT(g_last[5], 0.0);
}

// Once steered to a talker at 60 degrees, the beam passes the talker at
// about unity gain and an interferer at 150 degrees some 5 dB below it (a
// 120 mm aperture does little below 1.5 kHz). The gate is shut for the
// interferer's blocks so that the steering stays on the talker.
TEST_F(Library, BeamFavoursTheTalkerOverAnOffAxisInterferer)
{
    // No noise reduction: its steady tones would be taken for noise.
    std::atomic_ref<int32_t>(param_.nNROnVoice).store(0, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(param_.nNROffVoice).store(0, std::memory_order_relaxed);
    PlaneWaves talker;
    talker.add_source(60.0, 1000.0, 21);
    std::vector<int16_t> out;
    run(talker, 27, &out);  // the last block within a word
    ASSERT_NEAR(g_last[0], 60.0, 2.0);
    const double talker_gain = 20.0 * std::log10(rms(out) / 1000.0);

    std::atomic_ref<int32_t>(param_.nTalkThreshold).store(128, std::memory_order_relaxed);
    PlaneWaves interferer;
    interferer.add_source(150.0, 1000.0, 22);
    run(interferer, 27, &out);
    const double interferer_gain = 20.0 * std::log10(rms(out) / 1000.0);
    printf("beam toward 60: talker %.1f dB, interferer at 150: %.1f dB\n", talker_gain,
           interferer_gain);
    EXPECT_NEAR(talker_gain, 0.0, 1.0);
    EXPECT_LT(interferer_gain, talker_gain - 4.0);
}

}  // namespace
