/*
 * Checks the WAV writer by reading its files back: header fields at their offsets, the sample
 * bytes, and the return codes of refused calls. Each test has its own board root and reads the
 * header after wavesave_free, when the sizes are expected to be final.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "audio/wave_save.h"
#include "tests/support/board_root.h"

namespace
{

uint32_t le32(const std::string &s, size_t at)
{
    // Copies in the host's byte order, so the tests need a little-endian machine; `at` + 4 must
    // lie inside the string, as nothing checks it here.
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

uint16_t le16(const std::string &s, size_t at)
{
    uint16_t v;
    memcpy(&v, s.data() + at, 2);
    return v;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    // The step of 7 repeats after 256 bytes, and the seed tells two writes apart: seed 1 gives 1,
    // 8, 15, seed 2 gives 2, 9, 16.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

} // namespace

// Writes of 3840 and 3842 bytes: the trailing two bytes are half a frame,
// kept in the file but not in the data size.
TEST(WaveSave, RecordingWithTrailingPartialFrame)
{
    kt800test::BoardRoot root;
    WaveSave ws{};
    ASSERT_EQ(wavesave_create(&ws, 48000, 2, "/tmp/rec.wav"), 0);
    ASSERT_NE(ws.pFile, nullptr);
    std::string a = pattern(3840, 1), b = pattern(3842, 2);
    ASSERT_EQ(wavesave_write(&ws, a.data(), static_cast<int>(a.size())), 0);
    // Flushed after every write, the data after the header's place.
    EXPECT_EQ(root.read("/tmp/rec.wav").size(), 44u + 3840u);
    ASSERT_EQ(wavesave_write(&ws, b.data(), static_cast<int>(b.size())), 0);
    // At 4 bytes a frame, 3840 / 4 and 3842 / 4 both give 960.
    EXPECT_EQ(ws.nFrameCount, 960u + 960u);
    EXPECT_EQ(wavesave_free(&ws), 0);
    EXPECT_EQ(ws.pFile, nullptr);
    EXPECT_EQ(ws.nFrameCount, 0u);

    std::string f = root.read("/tmp/rec.wav");
    ASSERT_EQ(f.size(), 44u + 7682u);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the whole frames.
    EXPECT_EQ(le32(f, 4), 7680u + 36u);
    EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(f, 16), 16u);
    EXPECT_EQ(le16(f, 20), 1u);
    EXPECT_EQ(le16(f, 22), 2u);
    EXPECT_EQ(le32(f, 24), 48000u);
    EXPECT_EQ(le32(f, 28), 192000u);
    EXPECT_EQ(le16(f, 32), 4u);
    EXPECT_EQ(le16(f, 34), 16u);
    EXPECT_EQ(f.substr(36, 4), "data");
    EXPECT_EQ(le32(f, 40), 7680u);
    EXPECT_EQ(f.substr(44), a + b);
}

TEST(WaveSave, MonoHeaderAndRecreateTruncates)
{
    kt800test::BoardRoot root;
    // Longer than the new recording, so the size of 365 below shows that the old content is gone.
    root.write("./mono.wav", std::string(5000, 'x'));
    WaveSave ws{};
    ASSERT_EQ(wavesave_create(&ws, 16000, 1, "./mono.wav"), 0);
    std::string a = pattern(321, 3);
    ASSERT_EQ(wavesave_write(&ws, a.data(), static_cast<int>(a.size())), 0);
    wavesave_free(&ws);
    std::string f = root.read("./mono.wav");
    ASSERT_EQ(f.size(), 44u + 321u);
    EXPECT_EQ(le32(f, 28), 32000u);
    EXPECT_EQ(le16(f, 32), 2u);
    // 321 bytes hold 160 mono frames of 2 bytes, so 320 are declared.
    EXPECT_EQ(le32(f, 40), 320u);
    EXPECT_EQ(le32(f, 4), 356u);
}

TEST(WaveSave, MissingFolderAndRefusals)
{
    kt800test::BoardRoot root;
    WaveSave ws{};
    EXPECT_EQ(wavesave_create(&ws, 48000, 2, "/nonexistent/rec.wav"), 0);
    // Create returns 0 even without a file; the null pFile is what tells the caller.
    EXPECT_EQ(ws.pFile, nullptr);
    char data[4] = {};
    EXPECT_EQ(wavesave_write(&ws, data, 4), -1);
    EXPECT_EQ(wavesave_free(&ws), 0);
    EXPECT_FALSE(root.exists("/nonexistent/rec.wav"));

    EXPECT_EQ(wavesave_create(nullptr, 48000, 2, "/tmp/x.wav"), -1);
    EXPECT_EQ(wavesave_create(&ws, 48000, 2, nullptr), -1);
    ASSERT_EQ(wavesave_create(&ws, 48000, 2, "/tmp/x.wav"), 0);
    EXPECT_EQ(wavesave_write(&ws, data, 0), -1);
    EXPECT_EQ(wavesave_write(nullptr, data, 4), -1);
    EXPECT_EQ(wavesave_free(&ws), 0);
    EXPECT_EQ(wavesave_free(nullptr), 0);
    // Finished once; a second finish and a late write do nothing.
    EXPECT_EQ(wavesave_free(&ws), 0);
    EXPECT_EQ(wavesave_write(&ws, data, 4), -1);
    EXPECT_EQ(root.read("/tmp/x.wav").size(), 44u);
}

// A channel count of 0 (or one whose low 16 bits are 0) has no frame size.
TEST(WaveSave, ZeroChannelsCountNoFrames)
{
    kt800test::BoardRoot root;
    WaveSave ws{};
    // 65536 is 0x10000, whose low 16 bits are 0. The 8 bytes still reach the file, 44 + 8 = 52,
    // but the header declares no data.
    ASSERT_EQ(wavesave_create(&ws, 48000, 65536, "/tmp/z.wav"), 0);
    char data[8] = {};
    EXPECT_EQ(wavesave_write(&ws, data, 8), 0);
    EXPECT_EQ(ws.nFrameCount, 0u);
    wavesave_free(&ws);
    std::string f = root.read("/tmp/z.wav");
    EXPECT_EQ(f.size(), 52u);
    EXPECT_EQ(le16(f, 22), 0u);
    EXPECT_EQ(le32(f, 40), 0u);
}
