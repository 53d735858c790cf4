// The whole device in a meeting room on kt800-sim: a talker at 60 degrees,
// 2 m away, in a 6 x 5 x 3 m room with RT60 0.4 s, while the host plays
// far-end speech at volume step 16 and records. What reached microphone 0
// (near-end speech and echo, from --components) is the truth the host's
// recording and the serial direction reports are measured against.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/audio/sources.h"
#include "tests/integration/ctl_board.h"
#include "tests/support/control_host.h"
#include "tests/support/sim_process.h"
#include "tests/support/usb_host_client.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
// The talker's recording loops every 16 s: silent for the first half (the
// far end talks alone), talking in the second.
constexpr int kPeriod = 16 * kRate;
constexpr int kQuiet = 8 * kRate;
constexpr double kBoardSeconds = 42.0;
constexpr int kFrame = 480;  // 10 ms: the envelopes' resolution

void write_talker(const std::string &path)
{
    auto speech = sim::audio::detail::make_source("speech:3000");
    std::vector<float> x(kPeriod, 0.0f);
    speech->render(0, x.data() + kQuiet, static_cast<size_t>(kPeriod - kQuiet));
    std::vector<int16_t> s(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        s[i] = static_cast<int16_t>(std::lrint(std::clamp(x[i], -32768.0f, 32767.0f)));
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_writef_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
}

// Every channel of a WAV file, in full-scale units of 16-bit samples.
std::vector<std::vector<double>> read_channels(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<std::vector<double>> ch(static_cast<size_t>(info.channels),
                                        std::vector<double>(static_cast<size_t>(info.frames)));
    for (size_t i = 0; i < static_cast<size_t>(info.frames); ++i)
        for (size_t c = 0; c < ch.size(); ++c)
            ch[c][i] = 32768.0 * frames[i * ch.size() + c];
    return ch;
}

// Mean power of 10 ms frames.
std::vector<double> envelope(const std::vector<double> &x)
{
    std::vector<double> e(x.size() / kFrame, 0.0);
    for (size_t k = 0; k < e.size(); ++k) {
        for (size_t i = 0; i < kFrame; ++i)
            e[k] += x[k * kFrame + i] * x[k * kFrame + i];
        e[k] /= kFrame;
    }
    return e;
}

// The frame lag (recording frame = board frame - lag), up to max_lag, at
// which the recording's envelope in dB follows the near-end speech's best.
// The talker's part repeats every period, so a lag a period too long can
// follow it as well: the bound is what the host's start allows.
long best_lag(const std::vector<double> &rec, const std::vector<double> &near, long max_lag)
{
    auto to_db = [](const std::vector<double> &e) {
        std::vector<double> d(e.size());
        for (size_t i = 0; i < e.size(); ++i)
            d[i] = 10.0 * std::log10(e[i] + 1.0);
        return d;
    };
    const std::vector<double> r = to_db(rec), n = to_db(near);
    long best = 0;
    double best_c = -1e300;
    for (long lag = 0; lag < std::min(static_cast<long>(n.size()) - 500, max_lag + 1); ++lag) {
        double c = 0.0;
        for (size_t i = 0; i < r.size() && i + static_cast<size_t>(lag) < n.size(); ++i)
            c += (r[i] - 30.0) * (n[i + static_cast<size_t>(lag)] - 30.0);
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    return best;
}

// The lag that lines up the recording with the room over board frames
// [from, to) of the envelopes (the talker's part of a period), searched
// within three seconds of `around`: a block the board drops moves the
// recording one block earlier against the room from there on.
long local_lag(const std::vector<double> &rec, const std::vector<double> &near, long from, long to, long around)
{
    long best = around;
    double best_c = -1e300;
    for (long lag = std::max(0L, around - 300); lag <= around + 300; ++lag) {
        double c = 0.0;
        for (long k = from; k < to && k < static_cast<long>(near.size()); ++k) {
            const long r = k - lag;
            if (r < 0 || r >= static_cast<long>(rec.size()))
                continue;
            c += (10.0 * std::log10(rec[static_cast<size_t>(r)] + 1.0) - 30.0) *
                 (10.0 * std::log10(near[static_cast<size_t>(k)] + 1.0) - 30.0);
        }
        if (c > best_c) {
            best_c = c;
            best = lag;
        }
    }
    return best;
}

struct Report {
    int angle[4];
    int level[4];
};

// The 22-byte direction reports in what came over the serial line.
std::vector<Report> parse_reports(const Bytes &line)
{
    std::vector<Report> out;
    for (size_t i = 0; i + 22 <= line.size(); ++i) {
        if (line[i] != 0x90 || line[i + 1] != 0x0D || line[i + 21] != 0xFF)
            continue;
        Report r{};
        for (int k = 0; k < 4; ++k) {
            r.angle[k] = line[i + 5 + 2 * k] | (line[i + 6 + 2 * k] << 8);
            r.level[k] = line[i + 13 + 2 * k] | (line[i + 14 + 2 * k] << 8);
        }
        out.push_back(r);
        i += 21;
    }
    return out;
}

TEST(VoiceRoom, TheHostHearsTheTalkerWithoutTheEchoAndTheReportsPointAtIt)
{
    const std::string root = temp_root();
    write_talker(root + "/talker.wav");
    // In real time: the device's work per block (the algorithm library
    // instrumented by the sanitizer, the room's rendering) then has the most
    // room on a loaded machine, and blocks are dropped only under heavy load.
    std::vector<std::string> args{"--root", root, "--host", root + "/host.sock", "--plugged", "--uart",
                                  root + "/uart", "--room", "6x5x3:rt60=0.4", "--talker",
                                  root + "/talker.wav:60:2m", "--far-end", "speech:8000", "--record",
                                  root + "/record.wav", "--components", root + "/components.wav", "--speed", "1"};
    auto sim = std::make_unique<SimProcess>(args);
    UsbHostClient host(root + "/host.sock");
    ASSERT_TRUE(host.connected());
    ASSERT_TRUE(wait_for([&] { return host.status("buffers.setups") >= 1; }, 60s)) << sim->output();
    ASSERT_TRUE(std::filesystem::exists(root + "/uart"));
    SerialHost uart(root + "/uart");
    ASSERT_EQ(host.command("volume 16"), "ok");
    ASSERT_EQ(host.command("play on 48000"), "ok");
    ASSERT_EQ(host.command("capture on 48000"), "ok");
    // The recording starts at this board time, give or take the path's
    // latency and the status query's round trip.
    const long capture_on_ms = static_cast<long>(host.status("board_ms"));
    Bytes line;
    // Read the serial line while the board runs, so that it never fills.
    while (host.status("recorded_frames") < static_cast<long long>(kBoardSeconds * kRate)) {
        const Bytes got = uart.recv(22 * 8, 2s);
        line.insert(line.end(), got.begin(), got.end());
        ASSERT_TRUE(sim->running()) << sim->output();
        ASSERT_LT(line.size(), 22u * 100000u);
    }
    ASSERT_EQ(host.command("capture off"), "ok");
    ASSERT_EQ(host.command("play off"), "ok");
    sim->send("x");
    const int st = sim->wait(60s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    sim.reset();

    const auto rec = read_channels(root + "/record.wav");
    const auto comp = read_channels(root + "/components.wav");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ASSERT_EQ(rec.size(), 2u);
    ASSERT_EQ(comp.size(), 4u);
    const std::vector<double> rec_e = envelope(rec[0]), near_e = envelope(comp[0]), echo_e = envelope(comp[1]),
                              noise_e = envelope(comp[2]);
    const long lag = best_lag(rec_e, near_e, (capture_on_ms + 2000) * kRate / 1000 / kFrame);
    // Board frame k of the components is recording frame k - lag. Passages
    // are whole seconds inside the halves of the talker's period, from the
    // second period on (the canceller converged), a little away from the
    // edges.
    double echo_in = 0, left = 0, near_in = 0, near_out = 0, noise_in = 0;
    int far_frames = 0, near_frames = 0, far_seconds_skipped = 0;
    // Per second of far end alone as well: each passage follows the
    // talker's part, in which the far end kept talking (double talk), and
    // the canceller's first seconds after it show how it came through.
    std::vector<double> erle_s;
    const long per_period = kPeriod / kFrame, quiet = kQuiet / kFrame, margin = 50, second = 100;
    const long periods = static_cast<long>(near_e.size()) / per_period + 1;
    // Each period lined up again on its talker's part: talker_lag[q] lines
    // up period q's talker with the recording.
    std::vector<long> talker_lag(static_cast<size_t>(periods));
    // A part the recording holds less than two seconds of keeps the lag
    // before it.
    const long n_room = static_cast<long>(near_e.size()), n_rec = static_cast<long>(rec_e.size());
    for (long q = 0; q < periods; ++q) {
        const long from = q * per_period + quiet;
        const long held = std::min({(q + 1) * per_period, n_room, n_rec + lag}) - from;
        talker_lag[static_cast<size_t>(q)] =
            held >= 2 * second ? local_lag(rec_e, near_e, from, (q + 1) * per_period, lag)
                               : (q > 0 ? talker_lag[static_cast<size_t>(q - 1)] : lag);
    }
    // Whether recording frames [from, to) hold none of the talker's parts
    // (each where its own lag puts it, with a margin).
    auto clear_of_talker = [&](long from, long to) {
        for (long q = 0; q < periods; ++q) {
            const long a = q * per_period + quiet - talker_lag[static_cast<size_t>(q)] - margin;
            const long b = (q + 1) * per_period - talker_lag[static_cast<size_t>(q)] + margin;
            if (from < b && a < to)
                return false;
        }
        return true;
    };
    // The recording begins when the host starts it, `lag` into the room's
    // time (later on a busy machine, which took longer to start the
    // application); the far end starts with it. Passages are taken from the
    // first period that begins six seconds after that, so that the canceller
    // has converged whatever the start took.
    const long settle = 6 * kRate / kFrame;
    const long first_period = std::max(1L, (lag + settle + per_period - 1) / per_period);
    for (long p = first_period; p * per_period < n_room; ++p) {
        // The far end alone: whole seconds. A capture overrun drops a
        // stretch of the recording somewhere between the talker's part
        // before and the one after, so a second lines up by one of their
        // lags, and only where that puts no talker into it; of the lags that
        // qualify, the one that leaves more echo counts.
        for (long k0 = p * per_period + margin; k0 + second <= std::min(p * per_period + quiet - margin, n_room);
             k0 += second) {
            double best_echo = 0, best_left = -1;
            for (long l : {talker_lag[static_cast<size_t>(p - 1)], talker_lag[static_cast<size_t>(p)]}) {
                if (k0 - l < 0 || k0 + second - l > n_rec ||
                    !clear_of_talker(k0 - l, k0 + second - l))
                    continue;
                double e = 0, r = 0;
                for (long k = k0; k < k0 + second; ++k) {
                    e += echo_e[static_cast<size_t>(k)];
                    r += rec_e[static_cast<size_t>(k - l)];
                }
                if (best_left < 0 || r / std::max(e, 1e-3) > best_left / std::max(best_echo, 1e-3)) {
                    best_echo = e;
                    best_left = r;
                }
            }
            if (best_left < 0) {
                ++far_seconds_skipped;
                continue;
            }
            for (long k = k0; k < k0 + second; ++k)
                noise_in += noise_e[static_cast<size_t>(k)];
            echo_in += best_echo;
            left += best_left;
            far_frames += static_cast<int>(second);
            erle_s.push_back(10.0 * std::log10(best_echo / std::max(best_left, 1e-3)));
        }
        // The talker's part, by its own lag.
        const long l = talker_lag[static_cast<size_t>(p)];
        for (long k = p * per_period + quiet + margin; k < std::min((p + 1) * per_period - margin, n_room); ++k) {
            const long r = k - l;
            if (r < 0 || r >= n_rec)
                continue;
            near_in += near_e[static_cast<size_t>(k)];
            near_out += rec_e[static_cast<size_t>(r)];
            ++near_frames;
        }
    }
    ASSERT_GT(far_frames, 300) << "lag " << lag;
    ASSERT_GT(near_frames, 300) << "lag " << lag;
    const double erle = 10.0 * std::log10(echo_in / std::max(left, 1e-3));
    std::sort(erle_s.begin(), erle_s.end());
    ASSERT_GE(erle_s.size(), 5u);
    const double erle_median = erle_s[erle_s.size() / 2];
    const double level = 10.0 * std::log10(near_out / near_in);
    const double echo_db = 10.0 * std::log10(echo_in / far_frames) - 90.3;
    const double near_db = 10.0 * std::log10(near_in / near_frames) - 90.3;
    const double noise_db = 10.0 * std::log10(noise_in / far_frames + 1e-9) - 90.3;
    const double left_db = 10.0 * std::log10(left / far_frames + 1e-9) - 90.3;
    printf("far end alone: noise at mic 0 %.1f dBFS, the recording %.1f dBFS; ERLE per second from %.1f to "
           "%.1f dB, median %.1f (%zu seconds; %d not lined up, a dropped stretch left the talker in them)\n",
           noise_db, left_db, erle_s.front(), erle_s.back(), erle_median, erle_s.size(), far_seconds_skipped);

    const std::vector<Report> reports = parse_reports(line);
    int named = 0, near60 = 0, at_speaker = 0;
    std::vector<int> angles;
    for (const Report &r : reports) {
        if (r.angle[0] >= 360)
            continue;
        ++named;
        angles.push_back(r.angle[0]);
        near60 += std::abs(r.angle[0] - 60) <= 15;
        at_speaker += std::abs(r.angle[0] - 90) <= 10;
    }
    std::sort(angles.begin(), angles.end());
    const int median = angles.empty() ? 360 : angles[angles.size() / 2];
    printf("recording %.1f s behind the room by %.2f s; echo at mic 0 %.1f dBFS, %.1f dB down in the "
           "recording while the far end talks alone; the talker %.1f dBFS at mic 0, %+.1f dB in the recording; "
           "%zu reports, %d name a source, median %d degrees, %d within 15 of 60, %d near 90\n",
           static_cast<double>(rec[0].size()) / kRate, static_cast<double>(lag) * kFrame / kRate, echo_db, erle,
           near_db, level, reports.size(), named, median, near60, at_speaker);
    // Three seconds in four well down, whatever blocks a loaded machine drops.
    EXPECT_GE(erle_median, 30.0);
    EXPECT_GE(erle_s[erle_s.size() / 4], 20.0);
    EXPECT_NEAR(level, 0.0, 6.0);
    ASSERT_GE(named, 20);
    EXPECT_NEAR(median, 60, 10);
    EXPECT_GE(near60, named * 7 / 10);
}

}  // namespace
