// The fatal-signal handler on real faults: one line, then the process ends by
// the signal instead of running the faulting instruction again forever.
// (Signals sent from outside are tested on the kt800-sim process.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

void TermSigHandler(int sig);

namespace {

void install(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = TermSigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// In the child of a death test: the handler's line goes to standard error,
// where the death test looks for it.
[[noreturn]] void fault(int sig, const std::function<void()> &touch)
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    alarm(5);  // a handler that returns would fault again forever
    install(sig);
    touch();
    _exit(0);  // not reached when the fault ends the process
}

void touch_protected_page()
{
    void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(p) = 1;
}

// A mapping beyond the end of its (empty) file.
void touch_past_end_of_file()
{
    char name[] = "/tmp/kt800-sigbus.XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    *static_cast<volatile int *>(p) = 1;
}

class FatalSignal : public ::testing::Test {
protected:
    // Forking only: the death test child must not re-execute the program,
    // which user-mode emulation cannot do.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(FatalSignal, RealSegmentationFault)
{
    EXPECT_EXIT(fault(SIGSEGV, touch_protected_page), ::testing::KilledBySignal(SIGSEGV),
                "^excc11 - 33 --- \n");
}

TEST_F(FatalSignal, RealBusError)
{
    EXPECT_EXIT(fault(SIGBUS, touch_past_end_of_file), ::testing::KilledBySignal(SIGBUS),
                "^excc7 - 44 --- \n");
}

}  // namespace
