/*
 * Checks the application's state store through its setters and getters, with neither fixture nor
 * reset. The setters for the USB audio, Bluetooth and Wi-Fi links feed one derived audio route,
 * and a change of that route raises a switch flag that stays up until it is cleared by its own
 * setter. Other cases pin which setters refuse a value with -1 and that the stored value then
 * stays as it was.
 */
#include "state/appstate.h"

#include <gtest/gtest.h>

// Each test case runs in a process of its own, so the store is fresh.

TEST(AppState, FreshStore)
{
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_INIT);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_NONE);
    EXPECT_EQ(appstate_get_sysmode(), 1);
    // The flag starts raised although there is no route yet, so a case that watches for a raise
    // has to clear it first.
    EXPECT_EQ(appstate_get_audioroute_switch(), 1);
    EXPECT_EQ(appstate_get_autorun(), 0);
    EXPECT_EQ(appstate_get_updating(), 0);
    EXPECT_EQ(appstate_get_line_in_hpd(), 0);
}

TEST(AppState, UacConnectSetsRouteAndSwitchOnce)
{
    EXPECT_EQ(appstate_set_uacstate(1), 0);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_UAC);
    EXPECT_EQ(appstate_get_audioroute_switch(), 1);
    appstate_set_audioroute_switch(0);  // as the speaker does after its re-prepare
    // A repeated connect is refused and must leave the cleared flag down, as the route has not
    // changed.
    EXPECT_EQ(appstate_set_uacstate(1), -1);
    EXPECT_EQ(appstate_get_audioroute_switch(), 0);
    EXPECT_EQ(appstate_set_uacstate(0), 0);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_NONE);
    EXPECT_EQ(appstate_get_audioroute_switch(), 1);
}

TEST(AppState, RoutePriority)
{
    appstate_set_btstate(1);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_BT);
    appstate_set_uacstate(1);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_UAC);
    appstate_set_wifistate(1);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_UAC);
    appstate_set_uacstate(0);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_BT);
    appstate_set_btstate(0);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_WIFI);
    appstate_set_wifistate(0);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_NONE);
}

TEST(AppState, UnchangedRouteLeavesSwitchFlag)
{
    appstate_set_uacstate(1);
    appstate_set_audioroute_switch(0);
    // Bluetooth connecting under a USB host changes no route.
    EXPECT_EQ(appstate_set_btstate(1), 0);
    EXPECT_EQ(appstate_get_audioroute(), ROUTE_UAC);
    EXPECT_EQ(appstate_get_audioroute_switch(), 0);
}

TEST(AppState, UpdateRefusesRebootAndRunStateChanges)
{
    appstate_set_curstate(APP_STATE_RUN);
    appstate_set_updating(1);
    EXPECT_EQ(appstate_set_reboot(0), -1);
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_RUN);
    EXPECT_EQ(appstate_set_curstate(APP_STATE_EXIT), -1);
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_RUN);
    appstate_set_updating(0);
    EXPECT_EQ(appstate_set_reboot(7), 0);
    EXPECT_EQ(appstate_get_reboot(), 7);
    // An accepted reboot moves the run state to EXIT by itself.
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_EXIT);
}

TEST(AppState, SysmodeRange)
{
    struct Row {
        int mode;
        int rc;
        int stored;
    };
    // The rows share one store, so their order matters: -1 comes after the accepted 3 and must
    // leave 3.
    for (Row r : {Row{0, -1, 1}, Row{4, -1, 1}, Row{3, 0, 3}, Row{-1, -1, 3}, Row{2, 0, 2}}) {
        SCOPED_TRACE(r.mode);
        EXPECT_EQ(appstate_set_sysmode(r.mode), r.rc);
        EXPECT_EQ(appstate_get_sysmode(), r.stored);
    }
}

TEST(AppState, MicMuteSetterAlwaysSucceeds)
{
    EXPECT_EQ(appstate_set_micinmute(0), 0);
    EXPECT_EQ(appstate_get_micinmute(), 0);
    EXPECT_EQ(appstate_set_micinmute(1), 0);
    // Unlike the USB state setter, setting the same value again returns 0.
    EXPECT_EQ(appstate_set_micinmute(1), 0);
    EXPECT_EQ(appstate_get_micinmute(), 1);
}

TEST(AppState, I2sSetterSpelling)
{
    EXPECT_EQ(aoostate_set_i2sMasterActivity(1), 0);
    EXPECT_EQ(appstate_get_i2sMasterActivity(), 1);
}
