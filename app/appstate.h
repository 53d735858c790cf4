// Application state store: the process-wide words that several threads
// share, each reached only through its getter and setter.
#pragma once

// Start-up, the main loop and tear-down steer by words kept here. The run state is INIT during
// set-up, RUN once the main loop starts and EXIT after it returns. Another thread can end the loop
// by changing the state, which takes effect at the loop's next check.
enum AppRunState {
    APP_STATE_INIT = 0,
    APP_STATE_RUN = 1,
    // The autorun loop goes on in this state, while the interactive loop ends on it.
    APP_STATE_RUN2 = 2,
    APP_STATE_EXIT = 3,
};

enum AudioRoute {
    ROUTE_NONE = 0,
    ROUTE_UAC = 1,
    ROUTE_BT = 2,
    ROUTE_WIFI = 3,
};

extern "C" {
int appstate_get_autorun();
// Must be set before appsys_config, which picks the settings file by it; appsys_stop later reads
// it to choose between a reboot and the board's stop hook.
int appstate_set_autorun(int value);
int appstate_get_curstate();
int appstate_set_curstate(int state);
int appstate_get_sysmode();
int appstate_set_sysmode(int mode);
int appstate_get_reboot();
int appstate_set_reboot(int type);
int appstate_get_updating();
int appstate_set_updating(int value);
int appstate_get_micinmute();
int appstate_set_micinmute(int value);
int appstate_get_harddect();
int appstate_set_harddect(int value);
int appstate_get_audioroute_switch();
int appstate_set_audioroute_switch(int value);
// Callers can only read the route: no setter is declared for it.
int appstate_get_audioroute();
int appstate_get_uacstate();
int appstate_set_uacstate(int value);
int appstate_get_btexist();
int appstate_set_btexist(int value);
int appstate_get_btstate();
int appstate_set_btstate(int value);
int appstate_get_wifiexist();
int appstate_set_wifiexist(int value);
int appstate_get_wifistate();
int appstate_set_wifistate(int value);
int appstate_get_i2sMasterActivity();
int aoostate_set_i2sMasterActivity(int value);
int appstate_get_line_in_hpd();
void appstate_set_line_in_hpd(int value);

int update_audioroute();
}
