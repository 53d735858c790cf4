#include "services/hpd.h"

#include "state/appstate.h"
#include "board/board.h"
#include "services/gpio_rw.h"
#include "services/tsk_timer.h"

namespace {

constexpr int HPD_GPIO = 0;
constexpr int HPD_PERIOD_MS = 50;

int s_nHpdTimerHandle = -1;

}  // namespace

int hpd_init()
{
    // The poll opens the value file itself each time; the descriptor from
    // the export is not needed.
    int fd = gpio_init(HPD_GPIO, 1);
    if (fd >= 0)
        board_close(fd);
    s_nHpdTimerHandle = tsktimer_arg.AddRtTimer(0, HPD_PERIOD_MS, hpd_timer_handle, 0);
    return 0;
}

void hpd_timer_handle(int, uint64_t)
{
    appstate_set_line_in_hpd(gpio_get_value(HPD_GPIO) == 0 ? 1 : 0);
}

int hpd_stop()
{
    if (s_nHpdTimerHandle != -1) {
        tsktimer_arg.KillTskTimer(s_nHpdTimerHandle);
        s_nHpdTimerHandle = -1;
    }
    return 0;
}

int hpd_free() { return 0; }
