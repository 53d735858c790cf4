// libquelvox_audio.so: first cut, interface only.
#include "algo/qvaudio.h"

#include <atomic>

namespace {
std::atomic<bool> s_bReady{false};
std::atomic<QvAngleOut> s_pfnAngleOut{nullptr};
}  // namespace

extern "C" {
int qvaudio_algor_init(const char *, int ref, int mic)
{
    if (ref != 2 || mic != 4)
        return -1;
    s_bReady.store(true);
    return 0;
}

int qvaudio_algor_register_angle_out(QvAngleOut cb)
{
    s_pfnAngleOut.store(cb);
    return 0;
}

int qvaudio_algo_set_aec_param(int, const AecParam *)
{
    return 0;
}

int qvaudio_algor_start(void)
{
    return 0;
}

int qvaudio_algor_process(const int16_t *in, int16_t *out,
                                                                 int bytes)
{
    if (!s_bReady.load() || !in || !out || bytes != 13440)
        return -1;
    int16_t mono[960];
    const int16_t *mic = in + 1920;
    for (int i = 0; i < 960; ++i)
        mono[i] = static_cast<int16_t>((mic[4 * i] + mic[4 * i + 1] + mic[4 * i + 2] + mic[4 * i + 3]) / 4);
    for (int i = 0; i < 960; ++i)
        out[i] = mono[i];
    QvAngleOut cb = s_pfnAngleOut.load();
    if (cb) {
        const double values[8] = {360.0, 360.0, 360.0, 360.0, 0.0, 0.0, 0.0, 0.0};
        cb(values);
    }
    return 0;
}

int qvaudio_algor_free(void)
{
    s_bReady.store(false);
    return 0;
}
}
