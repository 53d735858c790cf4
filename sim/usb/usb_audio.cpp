#include "sim/usb/usb_audio.h"

#include <memory>
#include <mutex>
#include <vector>

#include "sim/audio/sim_audio.h"
#include "sim/usb/usb_part.h"

namespace sim::usb {

namespace {

// ---- the host tap (the scenario's recording on the board's time axis) ------

struct Tap {
    std::mutex lock;
    HostTap tap;
};

// At namespace scope, not a function's static: made before main, so the
// first block delivered (inside an audio transfer) registers nothing and
// allocates nothing.
Tap s_hostTap;

Tap &host_tap() { return s_hostTap; }

void to_tap(const int16_t *stereo, size_t count, unsigned rate, int64_t board_ns)
{
    auto &t = host_tap();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.tap)
        t.tap(stereo, count, rate, board_ns);
}

// The card may hand over frames it took before the consumer was detached;
// the gate makes sure none reaches a host that has gone.
struct Gate {
    std::mutex lock;
    HostAudio::Consumer consumer;
    std::vector<int16_t> stereo;

    void deliver(const int16_t *frames, size_t count, unsigned channels, unsigned rate, int64_t board_ns)
    {
        std::lock_guard<std::mutex> g(lock);
        if (!consumer)
            return;
        if (channels == 2) {
            to_tap(frames, count, rate, board_ns);
            consumer(frames, count);
            return;
        }
        // The host's stream is stereo: the first two channels, a mono one
        // doubled.
        stereo.resize(count * 2);
        for (size_t i = 0; i < count; ++i) {
            stereo[2 * i] = frames[i * channels];
            stereo[2 * i + 1] = frames[i * channels + (channels > 1 ? 1 : 0)];
        }
        to_tap(stereo.data(), count, rate, board_ns);
        consumer(stereo.data(), count);
    }
};

}  // namespace

HostAudio gadget_card_audio()
{
    auto gate = std::make_shared<Gate>();
    HostAudio a;
    a.attach = [gate](HostAudio::Consumer consumer) {
        {
            std::lock_guard<std::mutex> g(gate->lock);
            gate->consumer = std::move(consumer);
        }
        sim::audio::set_gadget_consumer(
            [gate](const int16_t *frames, size_t count, unsigned channels, unsigned rate, int64_t ns) {
                gate->deliver(frames, count, channels, rate, ns);
            });
    };
    a.detach = [gate] {
        sim::audio::set_gadget_consumer({});
        std::lock_guard<std::mutex> g(gate->lock);
        gate->consumer = nullptr;
    };
    a.now_ns = [] { return sim::audio::board_ns(); };
    a.sleep_until_ns = [](int64_t ns) { sim::audio::sleep_until(ns); };
    a.speed = [] { return sim::audio::speed(); };
    a.host_ns = [](int64_t ns) { return sim::audio::host_ns(ns); };
    a.data_board_ns = [](int64_t ns) { return sim::audio::host_data_board_ns(ns); };
    return a;
}

void set_host_tap(HostTap tap)
{
    auto &t = host_tap();
    std::lock_guard<std::mutex> g(t.lock);
    t.tap = std::move(tap);
}

}  // namespace sim::usb
