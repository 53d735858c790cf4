#include "app/appsys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/KT800.h"
#include "state/appstate.h"
#include "state/env.h"
#include "app/mdu_templet.h"
#include "audio/harddect.h"
#include "audio/spkout.h"
#include "audio/tsk_micin.h"
#include "audio/tsk_uac.h"
#include "board/board.h"
#include "board/board_files.h"
#include "control/communicate.h"
#include "control/tsk_dock.h"
#include "control/uart.h"
#include "services/hpd.h"
#include "services/mdu_update.h"
#include "services/tsk_timer.h"

namespace {

constexpr const char *ENV_FILE_AUTORUN = BOARD_SETTINGS_FILE;
constexpr const char *ENV_FILE_INTERACTIVE = BOARD_SETTINGS_FILE_INTERACTIVE;

// How long interactive mode waits after an end of input (or a read error)
// before it reads again: a terminal or FIFO delivers again after an end of
// input, a closed pipe or /dev/null would otherwise make the loop spin.
constexpr int EOF_POLL_MS = 100;

// The speaker codec may still be coming up when the application starts.
constexpr int SPKOUT_ATTEMPTS = 5;

void call_hook(BrdOp hook)
{
    if (hook != nullptr)
        hook();
}

int mainloop_autorun()
{
    board_system((std::string("echo 'run' > ") + BOARD_BOOT_STATE).c_str());
    for (;;) {
        int state = appstate_get_curstate();
        if (state != APP_STATE_RUN && state != APP_STATE_RUN2)
            return 0;
        sleep(1);
        if (env_get_modify())
            env_save();
    }
}

int mainloop_interactive()
{
    while (appstate_get_curstate() == APP_STATE_RUN) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            poll(nullptr, 0, EOF_POLL_MS);
            continue;
        }
        if (n == 1 && (c == 'x' || c == 'X')) {
            appstate_set_curstate(APP_STATE_EXIT);
            break;
        }
    }
    if (env_get_modify())
        env_save();
    return 0;
}

}  // namespace

int appsys_config()
{
    tsktimer_arg.tsktimer_init();
    tsktimer_arg.tsktimer_start();
    env_load(appstate_get_autorun() ? ENV_FILE_AUTORUN : ENV_FILE_INTERACTIVE);
    call_hook(brd_board_arg.BrdConfig);
    return 0;
}

int appsys_init()
{
    call_hook(brd_board_arg.BrdInit);
    call_hook(brd_board_arg.BrdPostInit);

    // Without a speaker the device still captures; start-up goes on.
    for (int i = 0; i < SPKOUT_ATTEMPTS; ++i) {
        if (spkout_init() == 0)
            break;
        sleep(1);
    }
    uart_init();
    comcate_init();
    update_recover();
    harddect_init();
    hpd_init();

    // Entries 1 to 3 are the microphone, USB audio and dock tasks; an entry
    // without operations is skipped by every pass.
    memset(mduTemplet, 0, sizeof mduTemplet);
    mduTemplet[0].free = tsktimer_arg.tsktimer_free;
    mduTemplet[0].stop = tsktimer_arg.tsktimer_stop;
    mduTemplet[1] = {tskmicin_init, tskmicin_free, tskmicin_start, tskmicin_stop};
    mduTemplet[2] = {tskuac_init, tskuac_free, tskuac_start, tskuac_stop};
    mduTemplet[3] = {tskdock_init, tskdock_free, tskdock_start, tskdock_stop};
    mdu_templet_arg.table = mduTemplet;
    mdu_templet_arg.count = 4;
    mdu_templet_arg.mainloop = mainloop;
    return 0;
}

int appsys_stop()
{
    spkout_stop();
    hpd_stop();
    if (appstate_get_autorun()) {
        board_system("reboot");
    } else {
        call_hook(brd_board_arg.BrdStop);
        tsktimer_arg.tsktimer_free();
    }
    return 0;
}

int appsys_free()
{
    spkout_free();
    uart_free();
    comcate_free();
    harddect_free();
    call_hook(brd_board_arg.BrdFree);
    env_unload();
    return 0;
}

int mainloop()
{
    board_system("echo 1 > /proc/sys/vm/drop_caches");
    appstate_set_curstate(APP_STATE_RUN);
    return appstate_get_autorun() ? mainloop_autorun() : mainloop_interactive();
}
