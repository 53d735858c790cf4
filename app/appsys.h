// The application-system steps around the task-module table, and the main
// loop.
#pragma once

extern "C" {
// All of these run on the main thread, in this order around the task
// passes, and return 0; what they call may fail, and start-up goes on.
//
// Starts the timer service, loads the settings (/jffs2/ConfAudio.json in
// autorun mode, ./ConfAudio.json interactive) and runs the board's config
// hook.
int appsys_config();
// Board hooks, the speaker (five attempts, 1 s apart), serial port, command
// layer, recovery of a cut-off update, self-test and line-in detection; then
// fills the task-module table (timers, microphone, USB audio, dock).
int appsys_init();
// Stops the speaker and the line-in timer; then reboots (autorun) or runs
// the board's stop hook and frees the timer service (interactive).
int appsys_stop();
// Frees the speaker, serial port, command layer and self-test; the board's
// free hook.
int appsys_free();
// Sets the run state to running and returns once it is no longer running:
// autorun saves modified settings every second; interactive reads standard
// input until "x" (or another thread ends the run) and saves once at the end.
int mainloop();
}
