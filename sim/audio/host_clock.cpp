#include "sim/audio/host_clock.h"

#include <cmath>
#include <stdexcept>

namespace sim::audio::detail {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kUsbFrameNs = 1000000;
constexpr int64_t kBillion = 1000000000;

// Floor and ceiling of a / b for b > 0, for negative a too.
int64_t floor_div(__int128 a, int64_t b)
{
    __int128 q = a / b;
    if (a % b != 0 && a < 0)
        --q;
    return static_cast<int64_t>(q);
}

int64_t ceil_div(__int128 a, int64_t b)
{
    __int128 q = a / b;
    if (a % b != 0 && a > 0)
        ++q;
    return static_cast<int64_t>(q);
}

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

HostClock::HostClock(double ppm, double jitter_us)
{
    if (!(std::fabs(ppm) <= kMaxPpm))
        throw std::invalid_argument("the host's clock offset is -1000 to 1000 ppm");
    if (!(jitter_us >= 0.0 && jitter_us <= kMaxJitterUs))
        throw std::invalid_argument("the USB frames' jitter is 0 to 400 us");
    ppb_ = std::llround(ppm * 1000.0);
    jitter_ns_ = std::llround(jitter_us * 1000.0);
}

int64_t HostClock::host_ns(int64_t board_ns) const
{
    if (ppb_ == 0)
        return board_ns;
    // The offset part is rounded down; with |ppb| far below a billion the
    // host's time never goes back.
    return board_ns + floor_div(static_cast<__int128>(board_ns) * ppb_, kBillion);
}

int64_t HostClock::board_ns(int64_t host) const
{
    if (ppb_ == 0)
        return host;
    int64_t t = floor_div(static_cast<__int128>(host) * kBillion, kBillion + ppb_);
    while (host_ns(t) < host)
        ++t;
    while (host_ns(t - 1) >= host)
        --t;
    return t;
}

int64_t HostClock::jitter_of(int64_t frame) const
{
    if (jitter_ns_ == 0)
        return 0;
    // Uniform in [-jitter, jitter].
    uint64_t u = mix(static_cast<uint64_t>(frame)) >> 11;  // 53 bits
    double x = static_cast<double>(u) / static_cast<double>(1ull << 53);
    return std::llround((2.0 * x - 1.0) * static_cast<double>(jitter_ns_));
}

int64_t HostClock::frame_host_ns(int64_t frame) const
{
    return frame * kUsbFrameNs + jitter_of(frame);
}

int64_t HostClock::frames_by(int64_t board_ns, unsigned rate) const
{
    int64_t h = host_ns(board_ns);
    if (jitter_ns_ == 0)
        return floor_div(static_cast<__int128>(h) * rate, kNsPerSecond);
    // The last USB frame that has moved by now; frames stay in order since
    // the jitter is below half a frame.
    int64_t k = floor_div(h, kUsbFrameNs) + 1;
    while (frame_host_ns(k) > h)
        --k;
    return floor_div(static_cast<__int128>(k + 1) * rate, 1000);
}

int64_t HostClock::board_ns_of_frames(int64_t frames, unsigned rate) const
{
    if (jitter_ns_ == 0) {
        int64_t h = ceil_div(static_cast<__int128>(frames) * kNsPerSecond, rate);
        return board_ns(h);
    }
    // USB frame k brings the frames up to floor((k + 1) rate / 1000).
    int64_t k = ceil_div(static_cast<__int128>(frames) * 1000, rate) - 1;
    return board_ns(frame_host_ns(k));
}

int64_t HostClock::data_board_ns(int64_t host) const
{
    if (jitter_ns_ == 0)
        return board_ns(host);
    return board_ns(frame_host_ns(floor_div(host - 1, kUsbFrameNs)));
}

}  // namespace sim::audio::detail
