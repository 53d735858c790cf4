// Application state store: the process-wide words that several threads
// share, each reached only through its getter and setter.
//
// Every call may be made from any thread and never blocks: each word is one
// atomic 32-bit int, read and written whole, and no reader needs two words
// to agree. A getter returns its word; flags hold 0 or 1, and a reader takes
// any other non-zero value as 1. A setter stores its value unchecked and
// returns 0, except where said below.
#pragma once

enum AppRunState {
    APP_STATE_INIT = 0,
    APP_STATE_RUN = 1,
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
// Run mode: 1 autorun, 0 interactive (initially 0).
int appstate_get_autorun();
int appstate_set_autorun(int value);
// Run state, an AppRunState (initially APP_STATE_INIT). The setter refuses
// with -1, changing nothing, while an update runs.
int appstate_get_curstate();
int appstate_set_curstate(int state);
// System mode 1 to 3 (initially 1); the setter refuses others with -1.
int appstate_get_sysmode();
int appstate_set_sysmode(int mode);
// Reboot request: stores the type and sets the run state to APP_STATE_EXIT;
// -1, changing nothing, while an update runs. Tear-down reboots alike
// whatever the type.
int appstate_get_reboot();
int appstate_set_reboot(int type);
// 1 while a firmware update runs.
int appstate_get_updating();
int appstate_set_updating(int value);
// 1: the voice sent to the host is silence.
int appstate_get_micinmute();
int appstate_set_micinmute(int value);
// 1 while the self-test takes the capture thread's transfers.
int appstate_get_harddect();
int appstate_set_harddect(int value);
// 1 (initially too): the route changed, and the speaker re-prepares its
// main stream before its next write, lowering the flag.
int appstate_get_audioroute_switch();
int appstate_set_audioroute_switch(int value);
// The route, an AudioRoute, as update_audioroute last computed it.
int appstate_get_audioroute();
// Link states (USB audio host, Bluetooth, Wi-Fi). A setter given the value
// already stored returns -1 and leaves the route alone; else it stores,
// recomputes the route and returns 0.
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
// As last set by control command 10.
int appstate_get_i2sMasterActivity();
int aoostate_set_i2sMasterActivity(int value);
// 1 while a line-in plug is detected.
int appstate_get_line_in_hpd();
void appstate_set_line_in_hpd(int value);

// The route from the link states, USB audio first, then Bluetooth, then
// Wi-Fi; a change of route raises the switch flag. 0.
int update_audioroute();
}
