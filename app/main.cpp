// Process entry: run mode, signals, start-up, main loop and tear-down.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state/appstate.h"
#include "app/appsys.h"
#include "app/mdu_templet.h"
#include "board/board.h"

void TermSigHandler(int sig);

namespace {

// Taken with an exchange: two threads may take signals at the same moment,
// and still only one line may be printed. A lock-free atomic is safe in a
// handler.
std::atomic<int32_t> priflag{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);

constexpr int EXIT_CONFIG_FAILED = -2;
constexpr int EXIT_MODULE_INIT_FAILED = -5;

void say(const char *text) { (void)!write(STDOUT_FILENO, text, strlen(text)); }

// "excc%d - NN --- \n" built without stdio, which is not safe in a handler.
void say_fault(int sig, const char *code)
{
    char line[48];
    size_t n = 0;
    for (const char *p = "excc"; *p != '\0';)
        line[n++] = *p++;
    char digits[12];
    int nd = 0;
    unsigned v = static_cast<unsigned>(sig);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (nd > 0)
        line[n++] = digits[--nd];
    for (const char *p = " - "; *p != '\0';)
        line[n++] = *p++;
    for (const char *p = code; *p != '\0';)
        line[n++] = *p++;
    for (const char *p = " --- \n"; *p != '\0';)
        line[n++] = *p++;
    (void)!write(STDOUT_FILENO, line, n);
}

void install_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = TermSigHandler;
    sigemptyset(&sa.sa_mask);
    static const int sigs[] = {SIGINT, SIGILL, SIGSEGV, SIGBUS, 31};
    for (int sig : sigs)
        sigaction(sig, &sa, nullptr);
}

}  // namespace

void TermSigHandler(int sig)
{
    if (sig == SIGINT) {
        // The run goes on: whatever the handler interrupted must find errno
        // as it left it.
        const int saved_errno = errno;
        if (priflag.exchange(1) == 0)
            say("user exit\n");
        errno = saved_errno;
        return;
    }
    if (priflag.exchange(1) == 0) {
        const char *code = nullptr;
        switch (sig) {
        case SIGILL: code = "11"; break;
        case SIGBUS: code = "44"; break;
        case SIGSEGV: code = "33"; break;
        case 31: code = "55"; break;
        default: break;
        }
        if (code != nullptr)
            say_fault(sig, code);
    }
    // Returning from a fault would only run the faulting instruction again:
    // end the process with the signal itself.
    signal(sig, SIG_DFL);
    raise(sig);
}

int app_main(int argc, char *argv[])
{
    (void)argv;
    appstate_set_autorun(0);
    if (argc > 1 || getenv("AUTORUN") != nullptr)
        appstate_set_autorun(1);

    signal(SIGPIPE, SIG_IGN);
    if (appstate_get_autorun())
        install_handlers();

    if (appsys_config() != 0)
        return EXIT_CONFIG_FAILED;
    appstate_set_curstate(APP_STATE_INIT);
    if (appsys_init() != 0)
        return EXIT_CONFIG_FAILED;
    if (mdu_templet_arg.tsk_init() != 0)
        return EXIT_MODULE_INIT_FAILED;
    mdu_templet_arg.tsk_start();

    mdu_templet_arg.mainloop();

    appstate_set_curstate(APP_STATE_EXIT);
    appsys_stop();
    mdu_templet_arg.tsk_stop();
    mdu_templet_arg.tsk_free();
    appsys_free();
    return 0;
}
