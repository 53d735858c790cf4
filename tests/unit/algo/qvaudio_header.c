/* The library's header as a C program sees it: every call, the record and
   the callback type, with the compiler's pedantic warnings as errors. */
#include "algo/qvaudio.h"

static int angles(const double *values)
{
    return values != 0 && values[0] >= 0.0;
}

int header_uses(const int16_t *in, int16_t *out)
{
    AecParam param = {0, 5, 3, 32, 35, 40, 3};
    int r = qvaudio_algor_init("./rk3308_4_line_mic_array_kt800.cfg", 2, 4);
    r |= qvaudio_algor_register_angle_out(angles);
    r |= qvaudio_algo_set_aec_param(0, &param);
    r |= qvaudio_algor_start();
    r |= qvaudio_algor_process(in, out, 13440);
    return r | qvaudio_algor_free();
}
