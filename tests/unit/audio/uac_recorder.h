// Stands in for the USB audio task's tskuac_put_data in a test program
// (whose own definition the linker takes before the module's): records what
// the microphone task hands over for the host.
#pragma once

#include <cstdint>

namespace uacrec {

long calls();
unsigned last_bytes();
// The last hand-over, up to `samples` samples.
void last(int16_t *dst, int samples);
// Waits for `more` hand-overs beyond those made so far; the count reached.
long wait_more(long more, int timeout_ms = 20000);

}  // namespace uacrec
