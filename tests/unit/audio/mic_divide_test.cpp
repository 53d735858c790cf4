/*
 * Checks the splitter that sorts interleaved microphone frames into three areas: the microphones,
 * a mono signal and a stereo signal. The areas lie back to back in one block that starts at pMic,
 * which lets Splitter fill and inspect them in one go. A test sets up a Splitter, passes samples
 * with their length in bytes to micdivide_divide(), and then looks at what was written or that the
 * marker is still there.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "audio/mic_divide.h"

namespace
{

// A splitter for `frames` frames whose three areas are pre-filled with a
// marker, so that any sample written shows.
struct Splitter {
    MicDivide md{};
    int frames;
    Splitter(int channels, int mics, int frames_) : frames(frames_)
    {
        // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(micdivide_init(&md, channels, mics, frames), 0);
        memset(md.pMic, 0x55, static_cast<size_t>(md.nMicLen + md.nMonoLen + md.nStereoLen));
    }
    ~Splitter() { micdivide_free(&md); }
    bool untouched() const
    {
        auto *p = reinterpret_cast<const uint8_t *>(md.pMic);
        for (int i = 0; i < md.nMicLen + md.nMonoLen + md.nStereoLen; ++i)
            if (p[i] != 0x55)
                return false;
        return true;
    }
};

// Each value spells out its origin for up to ten channels: 25 is channel 5 of the second frame.
std::vector<int16_t> frames_of(int n, int channels)
{
    std::vector<int16_t> v(static_cast<size_t>(n) * channels);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            v[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(10 * (i + 1) + c);
    return v;
}

} // namespace

TEST(MicDivide, LayoutOfTheAreas)
{
    Splitter s(8, 4, 960);
    EXPECT_EQ(s.md.nMicLen, 7680);
    EXPECT_EQ(s.md.nMonoLen, 1920);
    EXPECT_EQ(s.md.nStereoLen, 3840);
    // Lengths are in bytes but the pointers step in samples: 960 frames of 4 microphones are 7680
    // bytes, or 3840 samples.
    EXPECT_EQ(s.md.pMono, s.md.pMic + 3840);
    EXPECT_EQ(s.md.pStereo, s.md.pMono + 960);
}

TEST(MicDivide, SplitsEachFrame)
{
    Splitter s(8, 4, 2);
    const int16_t in[16] = {10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26, 27};
    ASSERT_EQ(micdivide_divide(&s.md, in, sizeof in), 0);
    const int16_t mic[8] = {10, 11, 12, 13, 20, 21, 22, 23};
    EXPECT_EQ(memcmp(s.md.pMic, mic, sizeof mic), 0);
    EXPECT_EQ(s.md.pMono[0], 15);
    EXPECT_EQ(s.md.pMono[1], 25);
    // Channels 0 to 3 go to the microphones, channel 5 to mono, and channel 7 to both stereo
    // sides. Channels 4 and 6 appear in no area.
    const int16_t stereo[4] = {17, 17, 27, 27};
    EXPECT_EQ(memcmp(s.md.pStereo, stereo, sizeof stereo), 0);
}

// Fewer frames than set up for fill the front of each area only.
TEST(MicDivide, ShortInputFillsTheFront)
{
    Splitter s(10, 4, 3);
    auto in = frames_of(1, 10);
    ASSERT_EQ(micdivide_divide(&s.md, in.data(), static_cast<int>(in.size() * 2)), 0);
    EXPECT_EQ(s.md.pMic[3], 13);
    EXPECT_EQ(s.md.pMono[0], 15);
    EXPECT_EQ(s.md.pStereo[1], 17);
    EXPECT_EQ(static_cast<uint16_t>(s.md.pMono[1]), 0x5555);
    EXPECT_EQ(static_cast<uint16_t>(s.md.pMic[4]), 0x5555);
}

// Inputs that would be read or written past the end of their buffers are
// refused before anything is written.
TEST(MicDivide, RefusesWhatDoesNotFit)
{
    struct Row {
        const char *what;
        int channels, mics, frames; // as set up
        int in_frames;
        int extra_bytes;
        int expect;
    };
    // Setup accepts all of these shapes; the refusal comes from the divide call. A 4-byte tail
    // makes 10 samples, not a multiple of 8, and is refused, while a single odd byte is less than
    // a sample and is dropped: 33 bytes count as 16 samples.
    const Row rows[] = {
        {"one frame more than set up", 8, 4, 2, 3, 0, -1},
        {"three microphones", 8, 3, 2, 2, 0, -1},
        {"no microphones", 8, 0, 2, 1, 0, -1},
        {"part of a frame at the end", 8, 4, 2, 1, 4, -1},
        {"frames of six samples", 6, 4, 2, 2, 0, -1},
        {"an odd byte after whole frames", 8, 4, 2, 2, 1, 0},
        {"exactly as set up", 8, 4, 2, 2, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Splitter s(r.channels, r.mics, r.frames);
        // One spare frame keeps the extra bytes inside the vector.
        auto in = frames_of(r.in_frames + 1, r.channels);
        int bytes = r.in_frames * r.channels * 2 + r.extra_bytes;
        EXPECT_EQ(micdivide_divide(&s.md, in.data(), bytes), r.expect);
        // Works both ways: a refused call must leave every marker byte, an accepted one must have
        // written something.
        EXPECT_EQ(s.untouched(), r.expect != 0);
    }
}

TEST(MicDivide, NullsAndTinyInputs)
{
    Splitter s(8, 4, 1);
    const int16_t in[8] = {};
    EXPECT_EQ(micdivide_divide(nullptr, in, 16), -1);
    EXPECT_EQ(micdivide_divide(&s.md, nullptr, 16), -1);
    // One byte holds no whole sample, so this counts as empty input: success, with nothing
    // written.
    EXPECT_EQ(micdivide_divide(&s.md, in, 1), 0);
    EXPECT_EQ(micdivide_divide(&s.md, in, 0), 0);
    EXPECT_TRUE(s.untouched());
    EXPECT_EQ(micdivide_init(nullptr, 8, 4, 1), -1);
    MicDivide bad{};
    EXPECT_EQ(micdivide_init(&bad, 8, 4, -1), -1);
    EXPECT_EQ(bad.pMic, nullptr);
    // The microphone area alone would need 2^51 bytes, far more than a 32-bit length can hold.
    EXPECT_EQ(micdivide_init(&bad, 8, 1 << 30, 1 << 20), -1);
    EXPECT_EQ(bad.pMic, nullptr);
}

TEST(MicDivide, FreeTwiceAndDivideAfterFree)
{
    MicDivide md{};
    ASSERT_EQ(micdivide_init(&md, 8, 4, 4), 0);
    // Freeing clears pMic, which is why the second free succeeds and the later divide is refused.
    EXPECT_EQ(micdivide_free(&md), 0);
    EXPECT_EQ(md.pMic, nullptr);
    EXPECT_EQ(micdivide_free(&md), 0);
    EXPECT_EQ(micdivide_free(nullptr), 0);
    const int16_t in[8] = {};
    EXPECT_EQ(micdivide_divide(&md, in, 16), -1);
}
