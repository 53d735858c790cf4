// The application-system steps around the task-module table, and the main
// loop.
#pragma once

extern "C" {
int appsys_config();
int appsys_init();
int appsys_stop();
int appsys_free();
int mainloop();
}
