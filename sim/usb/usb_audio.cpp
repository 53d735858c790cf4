#include "sim/usb/usb_audio.h"

#include <memory>
#include <mutex>
#include <vector>

#include "sim/audio/sim_audio.h"

namespace sim::usb {

namespace {

// The card may hand over frames it took before the consumer was detached;
// the gate makes sure none reaches a host that has gone.
struct Gate {
    std::mutex lock;
    HostAudio::Consumer consumer;
    std::vector<int16_t> stereo;

    void deliver(const int16_t *frames, size_t count, unsigned channels)
    {
        std::lock_guard<std::mutex> g(lock);
        if (!consumer)
            return;
        if (channels == 2) {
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
            [gate](const int16_t *frames, size_t count, unsigned channels, unsigned, int64_t) {
                gate->deliver(frames, count, channels);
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
    return a;
}

}  // namespace sim::usb
