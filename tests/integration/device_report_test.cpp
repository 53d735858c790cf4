// The meeting report of a real device's meeting, where no simulated board
// wrote a truth: the host's recording and the direction log alone.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/board_root.h"

namespace {

// Six seconds of stereo voice-like noise at 48 kHz with digital silence
// from 2.0 to 2.5 s, as a host records a device whose stream stalled.
void write_recording(const std::string &path)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> frames(2 * 48000 * 6);
    uint32_t seed = 1;
    for (size_t i = 0; i < frames.size() / 2; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const bool gap = i >= 2 * 48000 && i < 2.5 * 48000;
        const double burst = std::fmod(i / 48000.0, 1.0) < 0.6 ? 3000 : 100;  // turns and pauses
        short v = gap ? 0 : static_cast<short>(((seed >> 16) % 2001 - 1000) / 1000.0 * burst);
        frames[2 * i] = frames[2 * i + 1] = v;
    }
    sf_writef_short(f, frames.data(), static_cast<sf_count_t>(frames.size() / 2));
    sf_close(f);
}

TEST(DeviceReport, FiguresWithoutTheTruthFromTheRecordingAndTheDirectionLog)
{
    kt800test::BoardRoot dir;
    const std::string d = dir.dir() + "/meeting";
    std::filesystem::create_directories(d);
    write_recording(d + "/host-recording.wav");
    // The reports began half a second after the recording, four a second,
    // at 60 degrees but for the empty ones, with the line silent 3.0-4.5 s.
    kt800test::write_file(d + "/recording.start", "1700000000.000\n");
    kt800test::write_file(d + "/directions.start", "1700000000.500\n");
    std::string log;
    for (int k = 0; k < 20; ++k) {
        double t = 0.25 * k;
        if (t > 2.5 && t < 4.0)
            continue;
        log += "{\"t\":" + std::to_string(t) + ",\"angles\":[" + (k % 4 == 0 ? "360" : "60") +
               ",360,360,360],\"levels\":[0.4,0.0,0.0,0.0]}\n";
    }
    kt800test::write_file(d + "/directions.jsonl", log);

    const std::string cmd = std::string("/usr/bin/python3 ") + KT800_SOURCE_DIR + "/scripts/meeting-report " + d +
                            " >" + d + "/table.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << kt800test::read_file(d + "/table.txt");
    json_t *fig = json_load_file((d + "/figures.json").c_str(), 0, nullptr);
    ASSERT_NE(fig, nullptr);
    EXPECT_TRUE(json_is_false(json_object_get(fig, "truth")));
    EXPECT_DOUBLE_EQ(json_number_value(json_object_get(fig, "recording_s")), 6.0);
    json_t *gaps = json_object_get(fig, "gaps");
    ASSERT_EQ(json_array_size(gaps), 1u);
    EXPECT_NEAR(json_number_value(json_array_get(json_array_get(gaps, 0), 0)), 2.0, 1e-3);
    EXPECT_NEAR(json_number_value(json_array_get(json_array_get(gaps, 0), 1)), 2.5, 1e-3);
    EXPECT_EQ(json_integer_value(json_object_get(fig, "direction_reports")), 15);
    EXPECT_EQ(json_integer_value(json_object_get(fig, "reports_naming_a_source")), 11);
    json_t *quiet = json_object_get(fig, "serial_quiet");
    ASSERT_EQ(json_array_size(quiet), 1u);
    // On the recording's axis: the log's 2.5 and 4.0 s are 3.0 and 4.5 s.
    EXPECT_NEAR(json_number_value(json_array_get(json_array_get(quiet, 0), 0)), 3.0, 1e-3);
    EXPECT_NEAR(json_number_value(json_array_get(json_array_get(quiet, 0), 1)), 4.5, 1e-3);
    const double speech = json_number_value(json_object_get(fig, "speech_dbfs"));
    const double floor = json_number_value(json_object_get(fig, "floor_dbfs"));
    EXPECT_GT(speech - floor, 20) << "turns and pauses tell apart";
    json_decref(fig);
    EXPECT_NE(kt800test::read_file(d + "/report.md").find("| gaps in the host's audio (digital silence >= 20 ms) | 1, 0.50 s in all |"),
              std::string::npos);
    EXPECT_EQ(kt800test::read_file(d + "/report.png").substr(1, 3), "PNG");
}

}  // namespace
