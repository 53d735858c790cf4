#include "sim/usb/usb_audio.h"

#include <vector>

#include "sim/audio/sim_audio.h"

namespace sim::usb {

HostAudio gadget_card_audio()
{
    HostAudio a;
    a.attach = [](HostAudio::Consumer consumer) {
        sim::audio::set_gadget_consumer([consumer, stereo = std::vector<int16_t>()](
                                            const int16_t *frames, size_t count, unsigned channels,
                                            unsigned, int64_t) mutable {
            if (channels == 2) {
                consumer(frames, count);
                return;
            }
            // The host's stream is stereo: the first two channels, a mono
            // one doubled.
            stereo.resize(count * 2);
            for (size_t i = 0; i < count; ++i) {
                stereo[2 * i] = frames[i * channels];
                stereo[2 * i + 1] = frames[i * channels + (channels > 1 ? 1 : 0)];
            }
            consumer(stereo.data(), count);
        });
    };
    a.detach = [] { sim::audio::set_gadget_consumer({}); };
    a.now_ns = [] { return sim::audio::board_ns(); };
    a.sleep_until_ns = [](int64_t ns) { sim::audio::sleep_until(ns); };
    return a;
}

}  // namespace sim::usb
