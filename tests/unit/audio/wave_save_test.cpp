#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "audio/wave_save.h"
#include "tests/support/board_root.h"

namespace {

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

// The write system calls made so far, by this thread or by the whole
// process: the kernel's own count, whatever the C library buffers.
long write_calls(const char *who)
{
    FILE *f = fopen(who, "r");
    if (f == nullptr)
        return -1;
    char line[128];
    long n = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "syscw: %ld", &n) == 1)
            break;
    fclose(f);
    return n;
}

}  // namespace

// Writes of 3840 and 3842 bytes: the trailing two bytes are half a frame,
// kept in the file but not in the data size.
TEST(WaveSave, RecordingWithTrailingPartialFrame)
{
    kt800test::BoardRoot root;
    WaveSave ws{};
    ASSERT_EQ(wavesave_create(&ws, 48000, 2, "/tmp/rec.wav"), 0);
    ASSERT_NE(ws.pFile, nullptr);
    std::string a = pattern(3840, 1), b = pattern(3842, 2);
    // The header is in the file from the start: a recording never finished
    // still reads as a WAV file.
    EXPECT_EQ(root.read("/tmp/rec.wav").size(), 44u);
    ASSERT_EQ(wavesave_write(&ws, a.data(), static_cast<int>(a.size())), 0);
    ASSERT_EQ(wavesave_write(&ws, b.data(), static_cast<int>(b.size())), 0);
    EXPECT_EQ(ws.nFrameCount, 960u + 960u);
    EXPECT_EQ(wavesave_free(&ws), 0);
    EXPECT_EQ(ws.pFile, nullptr);
    EXPECT_EQ(ws.nFrameCount, 0u);

    std::string f = root.read("/tmp/rec.wav");
    ASSERT_EQ(f.size(), 44u + 7682u);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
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

// A record created again before it was finished: the first recording is
// finished with its sizes, and the record then belongs to the second one,
// also when its owner cleared it in between.
TEST(WaveSave, CreatedAgainBeforeItWasFinished)
{
    kt800test::BoardRoot root;
    WaveSave ws{};
    const std::string a = pattern(400, 1), b = pattern(200, 2), c = pattern(100, 3);
    ASSERT_EQ(wavesave_create(&ws, 48000, 2, "/tmp/first.wav"), 0);
    ASSERT_EQ(wavesave_write(&ws, a.data(), 400), 0);
    ASSERT_EQ(wavesave_create(&ws, 48000, 2, "/tmp/second.wav"), 0);
    ASSERT_EQ(wavesave_write(&ws, b.data(), 200), 0);
    ws = WaveSave{};
    ASSERT_EQ(wavesave_create(&ws, 48000, 2, "/tmp/third.wav"), 0);
    ASSERT_EQ(wavesave_write(&ws, c.data(), 100), 0);
    wavesave_free(&ws);

    const std::string first = root.read("/tmp/first.wav"), second = root.read("/tmp/second.wav"),
                      third = root.read("/tmp/third.wav");
    EXPECT_EQ(le32(first, 40), 400u);
    EXPECT_EQ(first.substr(44), a);
    EXPECT_EQ(le32(second, 40), 0u) << "its record was cleared: no sizes";
    EXPECT_EQ(second.substr(44), b);
    EXPECT_EQ(le32(third, 40), 100u);
    EXPECT_EQ(third.substr(44), c);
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

// Fifty blocks of the voice as the algorithm library records them, on the
// thread that processes the audio: that thread makes no write call at all,
// and the whole recording reaches the file in a few, not one per block.
// The buffer the library gives the stream after create is its own to give:
// the stream has had no operation before it.
TEST(WaveSave, BlocksLeaveTheWritingThreadAndTheFileInFewWrites)
{
    if (write_calls("/proc/thread-self/io") < 0)
        GTEST_SKIP() << "no I/O accounting in this kernel";
    kt800test::BoardRoot root;
    WaveSave ws{};
    ASSERT_EQ(wavesave_create(&ws, 48000, 1, "/tmp/voice.wav"), 0);
    ASSERT_NE(ws.pFile, nullptr);
    static char stdio_buffer[64 * 1024];
    ASSERT_EQ(setvbuf(ws.pFile, stdio_buffer, _IOFBF, sizeof stdio_buffer), 0);

    const std::string block = pattern(1920, 5);
    const long process_before = write_calls("/proc/self/io");
    std::string expected;
    long on_this_thread = -1;
    std::thread processing([&] {
        const long before = write_calls("/proc/thread-self/io");
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(wavesave_write(&ws, block.data(), static_cast<int>(block.size())), 0);
        on_this_thread = write_calls("/proc/thread-self/io") - before;
    });
    processing.join();
    for (int i = 0; i < 50; ++i)
        expected += block;
    EXPECT_EQ(on_this_thread, 0);
    EXPECT_EQ(wavesave_free(&ws), 0);
    const long in_all = write_calls("/proc/self/io") - process_before;
    EXPECT_LE(in_all, 8) << "write calls for 50 blocks";

    std::string f = root.read("/tmp/voice.wav");
    ASSERT_EQ(f.size(), 44u + 50u * 1920u);
    EXPECT_EQ(le32(f, 40), 50u * 1920u);
    EXPECT_EQ(le32(f, 4), 50u * 1920u + 36u);
    EXPECT_EQ(f.substr(44), expected);
}

// A write larger than the recording's whole queue (two seconds of it) is
// refused: neither in the file nor in its size; what came before and after
// is.
TEST(WaveSave, AWriteThatDoesNotFitIsRefusedWhole)
{
    kt800test::BoardRoot root;
    WaveSave ws{};
    ASSERT_EQ(wavesave_create(&ws, 8000, 1, "/tmp/small.wav"), 0);
    const std::string a = pattern(100, 1), huge = pattern(80000, 2), b = pattern(100, 3);
    EXPECT_EQ(wavesave_write(&ws, a.data(), 100), 0);
    EXPECT_EQ(wavesave_write(&ws, huge.data(), static_cast<int>(huge.size())), -1);
    EXPECT_EQ(wavesave_write(&ws, b.data(), 100), 0);
    EXPECT_EQ(ws.nFrameCount, 100u);
    testing::internal::CaptureStdout();
    wavesave_free(&ws);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("80000 bytes not recorded"), std::string::npos);
    std::string f = root.read("/tmp/small.wav");
    EXPECT_EQ(le32(f, 40), 200u);
    EXPECT_EQ(f.substr(44), a + b);
}
