// Plain ALSA streams on the simulated cards for the tests, and WAV files.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kt800test {

// An open, configured PCM; closed when it goes.
class Pcm {
public:
    // Opens and configures the stream, leaving the first error in err_. After a failed open there
    // is no handle; after a refused parameter the handle stays open for the destructor to close.
    // The period is a wish, and period() tells what was granted.
    Pcm(const char *name, snd_pcm_stream_t dir, unsigned channels, unsigned rate,
        snd_pcm_uframes_t period = 480, int mode = 0)
        : channels_(channels)
    {
        err_ = snd_pcm_open(&pcm_, name, dir, mode);
        if (err_ < 0) {
            pcm_ = nullptr;
            return;
        }
        snd_pcm_hw_params_t *hw = nullptr;
        // The parameter block lives on the constructor's stack, so whatever is needed from it has
        // to be copied out before returning.
        snd_pcm_hw_params_alloca(&hw);
        int dir0 = 0;
        // The chain stops at the first refusal, so err_ holds that step's code. Channels and rate
        // are asked for exactly; only the period may be moved to a near value.
        if ((err_ = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
            (err_ = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (err_ = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (err_ = snd_pcm_hw_params_set_channels(pcm_, hw, channels)) < 0 ||
            (err_ = snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0)) < 0 ||
            (err_ = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir0)) < 0 ||
            (err_ = snd_pcm_hw_params(pcm_, hw)) < 0)
            return;
        snd_pcm_hw_params_get_period_size(hw, &period_, &dir0);
        snd_pcm_hw_params_get_buffer_size(hw, &buffer_);
    }
    ~Pcm()
    {
        if (pcm_ != nullptr)
            snd_pcm_close(pcm_);
    }
    // A copy would close the same handle a second time.
    Pcm(const Pcm &) = delete;
    Pcm &operator=(const Pcm &) = delete;

    int error() const { return err_; }
    snd_pcm_t *get() const { return pcm_; }
    snd_pcm_uframes_t period() const { return period_; }
    snd_pcm_uframes_t buffer() const { return buffer_; }

    // Reads exactly `frames` frames (blocking); empty on an error.
    std::vector<int16_t> read(size_t frames)
    {
        std::vector<int16_t> out(frames * channels_);
        size_t got = 0;
        // One call may deliver fewer frames than asked, so the loop goes on from where it stopped.
        // The offset is in samples: with 8 channels, 960 frames read so far put the next at sample
        // 7680. On a non-blocking stream -EAGAIN would count as a failure here.
        while (got < frames) {
            snd_pcm_sframes_t r = snd_pcm_readi(pcm_, out.data() + got * channels_, frames - got);
            if (r < 0) {
                ADD_FAILURE() << "snd_pcm_readi: " << snd_strerror(static_cast<int>(r));
                return {};
            }
            got += static_cast<size_t>(r);
        }
        return out;
    }
    // Writes all of `pcm` (blocking); false on an error.
    bool write(const std::vector<int16_t> &pcm)
    {
        // Whole frames only: samples left over at the end that do not fill a frame are not
        // written.
        size_t frames = pcm.size() / channels_, put = 0;
        while (put < frames) {
            snd_pcm_sframes_t r = snd_pcm_writei(pcm_, pcm.data() + put * channels_, frames - put);
            if (r < 0) {
                ADD_FAILURE() << "snd_pcm_writei: " << snd_strerror(static_cast<int>(r));
                return false;
            }
            put += static_cast<size_t>(r);
        }
        // The frames are in the stream's buffer by now but need not have been played; callers that
        // depend on that drain the stream.
        return true;
    }

private:
    snd_pcm_t *pcm_ = nullptr;
    unsigned channels_;
    int err_ = 0;
    // Both are in frames and stay 0 if the configuration failed.
    snd_pcm_uframes_t period_ = 0, buffer_ = 0;
};

// One channel of interleaved frames.
inline std::vector<int16_t> channel(const std::vector<int16_t> &frames, unsigned channels, unsigned ch)
{
    std::vector<int16_t> out;
    // Channel 4 of 8, for example, is made of samples 4, 12, 20 and so on.
    for (size_t i = ch; i < frames.size(); i += channels)
        out.push_back(frames[i]);
    return out;
}

// Where `needle` first occurs in `hay`, or -1.
template <class T>
long find_run(const std::vector<T> &hay, const std::vector<T> &needle)
{
    if (needle.empty() || hay.size() < needle.size())
        return -1;
    // The sum on the left avoids subtracting unsigned sizes, and it lets the last possible
    // position be tried.
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i)))
            return static_cast<long>(i);
    return -1;
}

// A WAV of float samples (full scale 1.0), or of 16-bit ones.
inline void write_wav(const std::string &path, unsigned channels, unsigned rate, const std::vector<float> &samples)
{
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed assertion leaves only this helper, so the calling test goes on without the file.
    ASSERT_NE(f, nullptr) << path;
    // The count is in frames, not samples: 200 samples in 2 channels are 100 frames.
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Takes the samples as integers and stores them as such, which tests that compare sample for
// sample rely on.
inline void write_wav16(const std::string &path, unsigned channels, unsigned rate,
                        const std::vector<int16_t> &samples)
{
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Stays at zero channels, zero rate and no samples when the file could not be opened.
struct Wav {
    unsigned channels = 0, rate = 0;
    std::vector<int16_t> samples;
};

inline Wav read_wav16(const std::string &path)
{
    SF_INFO info{};
    Wav w;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        // There is no handle after a failed open, and with a null one the library reports the
        // error of that open.
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return w;
    }
    w.channels = static_cast<unsigned>(info.channels);
    w.rate = static_cast<unsigned>(info.samplerate);
    // The vector must have its full size first, because the library writes straight into its
    // storage.
    w.samples.resize(static_cast<size_t>(info.frames) * w.channels);
    sf_readf_short(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

}  // namespace kt800test
