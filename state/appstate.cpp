/*
 * Holds the process's shared state as independent atomic words, which the exported getters and
 * setters reach through two small helpers. The three connection setters go through a third helper
 * that also recomputes the audio route; a changed route raises the switch flag, which stays up
 * until a caller lowers it through its setter. The update flag gates the run-state and reboot
 * setters, so both are refused while it is non-zero.
 */
#include "state/appstate.h"

#include <atomic>
#include <cstdint>

namespace {

using Word = std::atomic<int32_t>;

Word s_bAutoRunFlag{0};
Word s_emStateType{APP_STATE_INIT};
Word s_nSystemMode{1};
Word s_nRebootType{0};
Word s_bUpdating{0};
Word s_bMicInMute{0};
Word s_bHardDectFlag{0};
// Matches the link words, which all start at 0, so the route is right before any link setter has
// run.
Word s_emAudioRoute{ROUTE_NONE};
// Starts raised so that the first main-output write re-prepares the speaker.
Word s_route_switch_flag{1};
Word s_bUACConnect{0};
Word s_bBtExist{0};
Word s_bBTConnect{0};
Word s_bWifiExist{0};
Word s_bWifiConnect{0};
Word s_bI2sMasterActivity{0};
Word s_bLineInHpdDetect{0};

// Enough for a word that stands alone: it is read whole, but orders no other memory. The update
// flag's own getter and setter use stronger ordering.
constexpr auto relaxed = std::memory_order_relaxed;

int get(const Word &w) { return w.load(relaxed); }

int put(Word &w, int value)
{
    w.store(value, relaxed);
    return 0;
}

// The connection setters: an unchanged value is refused and leaves the route
// (and its switch flag) alone.
int set_link(Word &w, int value)
{
    // Raw values are compared, so going from 1 to 2 counts as a change and returns 0, though the
    // route comes out the same and the switch flag is not raised.
    if (w.load(relaxed) == value)
        return -1;
    w.store(value, relaxed);
    update_audioroute();
    return 0;
}

}  // namespace

int appstate_get_autorun() { return get(s_bAutoRunFlag); }
int appstate_set_autorun(int value) { return put(s_bAutoRunFlag, value); }

int appstate_get_curstate() { return get(s_emStateType); }
int appstate_set_curstate(int state)
{
    if (get(s_bUpdating))
        return -1;
    return put(s_emStateType, state);
}

int appstate_get_sysmode() { return get(s_nSystemMode); }
int appstate_set_sysmode(int mode)
{
    if (mode < 1 || mode > 3)
        return -1;
    return put(s_nSystemMode, mode);
}

int appstate_get_reboot() { return get(s_nRebootType); }
int appstate_set_reboot(int type)
{
    if (get(s_bUpdating))
        return -1;
    put(s_nRebootType, type);
    appstate_set_curstate(APP_STATE_EXIT);
    return 0;
}

// The update flag is the update's interlock: whoever finds it lowered may
// start the next update, and must see everything the one before wrote
// (its refusal's reason, its state).
int appstate_get_updating() { return s_bUpdating.load(std::memory_order_acquire); }
int appstate_set_updating(int value)
{
    s_bUpdating.store(value, std::memory_order_release);
    return 0;
}

int appstate_get_micinmute() { return get(s_bMicInMute); }
int appstate_set_micinmute(int value)
{
    // An unchanged value skips the store but still returns 0, unlike the link setters.
    if (get(s_bMicInMute) != value)
        put(s_bMicInMute, value);
    return 0;
}

int appstate_get_harddect() { return get(s_bHardDectFlag); }
int appstate_set_harddect(int value) { return put(s_bHardDectFlag, value); }

int appstate_get_audioroute_switch() { return get(s_route_switch_flag); }
int appstate_set_audioroute_switch(int value) { return put(s_route_switch_flag, value); }

int appstate_get_audioroute() { return get(s_emAudioRoute); }

int appstate_get_uacstate() { return get(s_bUACConnect); }
int appstate_set_uacstate(int value) { return set_link(s_bUACConnect, value); }

int appstate_get_btexist() { return get(s_bBtExist); }
// Presence does not enter the route, so this is a plain store; only the connection words trigger a
// recompute.
int appstate_set_btexist(int value) { return put(s_bBtExist, value); }
int appstate_get_btstate() { return get(s_bBTConnect); }
int appstate_set_btstate(int value) { return set_link(s_bBTConnect, value); }

int appstate_get_wifiexist() { return get(s_bWifiExist); }
int appstate_set_wifiexist(int value) { return put(s_bWifiExist, value); }
int appstate_get_wifistate() { return get(s_bWifiConnect); }
int appstate_set_wifistate(int value) { return set_link(s_bWifiConnect, value); }

int appstate_get_i2sMasterActivity() { return get(s_bI2sMasterActivity); }
int aoostate_set_i2sMasterActivity(int value) { return put(s_bI2sMasterActivity, value); }

int appstate_get_line_in_hpd() { return get(s_bLineInHpdDetect); }
void appstate_set_line_in_hpd(int value) { put(s_bLineInHpdDetect, value); }

int update_audioroute()
{
    int route = ROUTE_NONE;
    if (get(s_bUACConnect))
        route = ROUTE_UAC;
    else if (get(s_bBTConnect))
        route = ROUTE_BT;
    else if (get(s_bWifiConnect))
        route = ROUTE_WIFI;
    // With USB and Bluetooth both up the route is ROUTE_UAC. Dropping Bluetooth changes nothing
    // here, while dropping USB instead gives ROUTE_BT and raises the flag. An unchanged route
    // leaves a flag already raised as it is.
    if (route != get(s_emAudioRoute)) {
        put(s_emAudioRoute, route);
        put(s_route_switch_flag, 1);
    }
    return 0;
}
