// The voice path in one simulated shoebox room (6 x 5 x 3 m, RT60 0.3 s):
// echo cancellation, noise reduction and direction finding against the true
// components. Bars low enough to hold for any reasonable build of the
// library (the rendering and the processing are offline and deterministic),
// high enough to catch a broken canceller, suppressor or direction finder;
// the full table is the benchmark's (bench/algo_quality_bench.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/algo_scene.h"

namespace {

using namespace kt800test;

const AecParam kDefaults{0, 5, 3, 32, 35, 40, 3};
// No noise reduction: what the linear canceller leaves.
const AecParam kNoNR{0, 0, 0, 32, 35, 40, 3};

// The cancellers the short form checks: the shipped one and ours, with the
// bars each must hold (ours converges faster and stands still in double
// talk).
struct Canceller {
    const char *engine;
    double early_db;      // linear, over the second second
    double double_talk_db;  // echo and other change below the echo, double talk
};
const Canceller kCancellers[] = {{"speexdsp", 12.0, 6.0}, {"kalman", 30.0, 15.0}};

std::string engine_cfg(const char *engine, bool linear)
{
    const std::string path = testing::TempDir() + engine + (linear ? "_linear.cfg" : ".cfg");
    std::ofstream(path) << "aec = { engine = \"" << engine << "\"; "
                        << (linear ? "echo_suppress_db = 0; echo_suppress_active_db = 0; residual_gate_db = 0; " : "")
                        << "};\n";
    return path;
}

// Far end alone: the echo is removed, and no direction is reported (nobody
// in the room talks; the loudspeaker must not show as a talker).
TEST(VoiceQuality, FarEndSingleTalk)
{
    Scene s;
    s.seconds = 6.0;
    s.far_dbfs = -20.0;
    // A linear loudspeaker: how fast and how deep the filter itself goes (the
    // default one's distortion holds any linear filter to about 29 dB).
    s.speaker_clip_dbfs = INFINITY;
    const Signals sig = render(s);
    for (const Canceller &c : kCancellers) {
        SCOPED_TRACE(c.engine);
        const Processed full = process(sig, engine_cfg(c.engine, false).c_str(), kDefaults);
        const Processed linear = process(sig, engine_cfg(c.engine, true).c_str(), kNoNR);
        const double erle = erle_db(sig, full, 3.0, 6.0);
        const double erle_lin = erle_db(sig, linear, 3.0, 6.0);
        const double conv = convergence_s(sig, linear, 0.0, 6.0);
        const double early = erle_db(sig, linear, 1.0, 2.0);
        int named = 0;
        const int near_speaker = reports_near(full, 90.0, 0.0, 6.0, &named);
        printf("%s: far end alone, RT60 0.3 s: ERLE %.1f dB linear, %.1f dB with the suppressor; "
               "converged in %.1f s (%.1f dB in the second second); %d of %zu reports name a source, "
               "%d near the loudspeaker\n",
               c.engine, erle_lin, erle, conv, early, named, full.reports.size(), near_speaker);
        EXPECT_GE(erle_lin, 20.0);
        EXPECT_GE(erle, 30.0);
        EXPECT_GE(early, c.early_db);
        EXPECT_EQ(near_speaker, 0);
    }
}

// What the linear filter cannot model: the loudspeaker's distortion, and the
// half second after the device is moved. The suppressor takes the rest of the
// echo out of both, whichever canceller feeds it.
TEST(VoiceQuality, SuppressorTakesWhatTheFilterLeaves)
{
    struct Case {
        const char *name;
        double clip_dbfs, change_s, t0, t1;
    };
    const Case cases[] = {{"loudspeaker clipping", -6.0, -1.0, 3.0, 6.0},
                          {"echo path changed at 4 s", INFINITY, 4.0, 4.5, 5.0}};
    for (const Case &k : cases) {
        Scene s;
        s.seconds = 6.0;
        s.far_dbfs = -20.0;
        s.speaker_clip_dbfs = k.clip_dbfs;
        s.path_change_s = k.change_s;
        const Signals sig = render(s);
        for (const Canceller &c : kCancellers) {
            SCOPED_TRACE(std::string(k.name) + ", " + c.engine);
            const double erle = erle_db(sig, process(sig, engine_cfg(c.engine, false).c_str(), kDefaults), k.t0, k.t1);
            const double erle_lin = erle_db(sig, process(sig, engine_cfg(c.engine, true).c_str(), kNoNR), k.t0, k.t1);
            printf("%s, %s: ERLE %.1f dB linear, %.1f dB with the suppressor\n", k.name, c.engine, erle_lin, erle);
            EXPECT_GE(erle, 30.0);
            EXPECT_GE(erle, erle_lin + 10.0);
        }
    }
}

// Blocks lost on a busy device: the microphones' or the references' part of
// the input from `block` on comes one block early.
void drop_block(Signals *sig, size_t block, bool mics)
{
    constexpr size_t kArea = 6720, kRefs = 1920, kMics = 3840;
    const size_t from = mics ? kRefs : 0, count = mics ? kMics : kRefs;
    for (size_t b = block; b + 1 < static_cast<size_t>(sig->blocks); ++b) {
        std::copy_n(sig->areas.begin() + static_cast<long>((b + 1) * kArea + from), count,
                    sig->areas.begin() + static_cast<long>(b * kArea + from));
        if (mics)
            std::copy_n(sig->echo0.begin() + static_cast<long>((b + 1) * kSceneBlock), kSceneBlock,
                        sig->echo0.begin() + static_cast<long>(b * kSceneBlock));
    }
}

// After a reference block is lost the echo comes a block later against the
// references; after a microphone block, a block earlier (more than the
// filter can model) until a reference block is lost too. Our canceller is
// cancelling again within half a second of each.
TEST(VoiceQuality, KalmanRecoversFromDroppedBlocks)
{
    struct Case {
        const char *name;
        int mic_block, ref_block;  // -1: none
        double t0, t1, erle_db;
    };
    const Case cases[] = {{"reference block dropped at 3 s", -1, 150, 3.5, 5.0, 30.0},
                          {"microphone block dropped at 2 s, reference block at 4 s", 100, 200, 4.5, 6.0, 30.0},
                          {"microphone block dropped at 2 s: the echo early", 100, -1, 2.5, 4.0, 12.0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Scene s;
        s.seconds = 6.0;
        s.far_dbfs = -20.0;
        Signals sig = render(s);
        if (k.mic_block >= 0)
            drop_block(&sig, static_cast<size_t>(k.mic_block), true);
        if (k.ref_block >= 0)
            drop_block(&sig, static_cast<size_t>(k.ref_block), false);
        const Processed out = process(sig, engine_cfg("kalman", false).c_str(), kDefaults);
        const double erle = erle_db(sig, out, k.t0, k.t1);
        printf("kalman, %s: ERLE %.1f dB from %.1f s\n", k.name, erle, k.t0);
        EXPECT_GE(erle, k.erle_db);
    }
}

// A talker at 60 degrees, 1 m away, with diffuse fan noise 20 dB down:
// found within a few degrees; the voice passes at about its level.
TEST(VoiceQuality, NearEndTalkerFound)
{
    Scene s;
    s.seconds = 4.0;
    s.talkers.push_back({60.0, -30.0, 11});
    s.noise_dbfs = noise_for_snr(render(s), 20.0);
    const Signals sig = render(s);
    const Processed out = process(sig, nullptr, kDefaults);
    const DirectionStats d = directions(out, 60.0, 0.5, 4.0);
    const double level = db(power(out.voice, 0.5, 4.0) / power(sig.near0, 0.5, 4.0));
    printf("talker at 60: %d of %d reports name it within 10 degrees, mean error %.1f, worst %.1f; "
           "level %.1f dB\n", d.within10, d.blocks, d.mae, d.worst, level);
    EXPECT_LE(d.mae, 10.0);
    EXPECT_GE(d.within10, d.blocks / 2);
    EXPECT_NEAR(level, 0.0, 6.0);
}

// Two talkers 70 degrees apart talking at once in the room, 1 m away: both
// on the report most of the time (a finder that keeps only the strongest
// peak, or merges the two, names one).
TEST(VoiceQuality, TwoTalkersAtOnceBothReported)
{
    Scene s;
    s.seconds = 3.0;
    s.talkers.push_back({50.0, -30.0, 61});
    s.talkers.push_back({120.0, -30.0, 62});
    const Processed out = process(render(s), nullptr, kDefaults);
    int both = 0, n = 0;
    for (size_t b = 25; b < out.reports.size(); ++b, ++n) {
        bool first = false, second = false;
        for (size_t k = 0; k < 4; ++k) {
            first = first || std::fabs(out.reports[b][k] - 50.0) <= 10.0;
            second = second || std::fabs(out.reports[b][k] - 120.0) <= 10.0;
        }
        both += first && second;
    }
    printf("two talkers at 50 and 120: both within 10 degrees in %d of %d reports\n", both, n);
    EXPECT_GE(both, n / 2);
}

// A pure tone is no talker to point at: at 500 Hz and 1 kHz it is either
// reported where it is or not at all.
TEST(VoiceQuality, ToneNeverConfidentlyElsewhere)
{
    for (double hz : {500.0, 1000.0}) {
        Scene s;
        s.seconds = 2.0;
        s.talkers.push_back({60.0, -30.0, 1, 0.0, 1e9, hz});
        const Processed out = process(render(s), nullptr, kDefaults);
        int wrong = 0;
        for (const auto &r : out.reports)
            for (int k = 0; k < 4; ++k)
                wrong += r[static_cast<size_t>(k)] < 360.0 && std::fabs(r[static_cast<size_t>(k)] - 60.0) > 10.0;
        EXPECT_EQ(wrong, 0) << hz << " Hz";
    }
}

// Double talk and noise: the near end keeps its level while the far end
// talks, and the suppressor lifts the SNR of fan noise at 5 dB input SNR.
TEST(VoiceQuality, DoubleTalkAndNoise)
{
    Scene near;
    near.seconds = 6.0;
    near.talkers.push_back({120.0, -30.0, 21, 2.0});
    Scene both = near;
    both.far_dbfs = -20.0;
    const Signals sig_near = render(near), sig_both = render(both);
    const Processed out_near = process(sig_near, nullptr, kDefaults);
    for (const Canceller &c : kCancellers) {
        SCOPED_TRACE(c.engine);
        const std::string cfg = engine_cfg(c.engine, false);
        const Processed alone = process(sig_near, cfg.c_str(), kDefaults);
        const Processed out_both = process(sig_both, cfg.c_str(), kDefaults);
        const Projection dt = project(out_both, alone, 3.0, 6.0);
        const double echo_down = db(power(sig_both.echo0, 3.0, 6.0) /
                                    (power(out_both.voice, 3.0, 6.0) * std::pow(10.0, -dt.rest_db / 10.0) + 1e-3));
        printf("%s: double talk: near end %.1f dB against alone, the rest %.1f dB below it; echo %.1f dB down\n",
               c.engine, dt.gain_db, dt.rest_db, echo_down);
        EXPECT_NEAR(dt.gain_db, 0.0, 6.0);
        EXPECT_GE(echo_down, c.double_talk_db);
    }

    Scene noisy = near;
    noisy.noise_dbfs = noise_for_snr(sig_near, 5.0);
    const Signals sig_noisy = render(noisy);
    const double snr_in = db(power(sig_noisy.near0, 1.0, 6.0) / power(sig_noisy.noise0, 1.0, 6.0));
    const Processed out_noisy = process(sig_noisy, nullptr, kDefaults);
    const Projection nr = project(out_noisy, out_near, 1.0, 6.0);
    // Before the talker starts, the noise alone.
    const double quieter = db(power(sig_noisy.noise0, 0.5, 2.0) / power(out_noisy.voice, 0.5, 2.0));
    printf("fan noise at %.1f dB SNR: out SNR %.1f dB (gain %.1f dB), speech level %.1f dB; "
           "the noise alone %.1f dB down\n", snr_in, nr.rest_db, nr.rest_db - snr_in, nr.gain_db, quieter);
    EXPECT_GE(nr.rest_db - snr_in, 2.0);
    EXPECT_GE(quieter, 8.0);
}

// Fan noise at 5 dB SNR, speech and noise through the same gains (phase
// inversion): both noise reductions lift the SNR and keep the speech's level.
TEST(VoiceQuality, NoiseReductionOfBothEngines)
{
    Scene near;
    near.seconds = 6.0;
    near.talkers.push_back({120.0, -30.0, 21});
    const Signals speech = render(near);
    Scene quiet = near;
    quiet.talkers.clear();
    quiet.noise_dbfs = noise_for_snr(speech, 5.0);
    const Signals noise = render(quiet);
    const Signals plus = mix(speech, noise, 1), minus = mix(speech, noise, -1);
    // The shipped path (the beam against the diffuse field with our
    // suppressor in its spectrum) and speexdsp's preprocessor after the
    // delay-and-sum beam; ours must earn its place.
    const std::string speexdsp = testing::TempDir() + "speexdsp_nr.cfg";
    std::ofstream(speexdsp) << "nr = { engine = \"speexdsp\"; };\nbeam = { engine = \"delay-sum\"; };\n";
    struct Engine {
        const char *name, *cfg;
        double least_gain_db;
    } engines[] = {{"ours", nullptr, 6.0}, {"speexdsp", speexdsp.c_str(), 2.0}};
    for (const Engine &e : engines) {
        SCOPED_TRACE(e.name);
        const NoiseGain g = phase_inversion(speech, noise, process(plus, e.cfg, kDefaults), process(minus, e.cfg, kDefaults),
                                            process(speech, e.cfg, kDefaults), 1.0, 6.0);
        printf("%s: SNR gain %.1f dB, speech level %+.1f dB\n", e.name, g.snr_gain_db, g.speech_db);
        EXPECT_GE(g.snr_gain_db, e.least_gain_db);
        EXPECT_NEAR(g.speech_db, 0.0, 3.0);
    }
}

}  // namespace
