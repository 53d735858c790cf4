#include "audio/tsk_uac.h"

// Until the USB audio gadget task is on the board the host never captures,
// and the voice is dropped as it is whenever the host is not capturing.
int tskuac_put_data(const int16_t *, unsigned)
{
    return -1;
}
