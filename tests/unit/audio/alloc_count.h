// Counts the heap allocations that chosen threads make, for the tests that
// check a per-transfer path allocates nothing. Linked into a test program,
// it sees every malloc and operator new of the process.
#pragma once

#include <pthread.h>

namespace alloccount {

// Allocations by `thread` count from now on (up to four threads).
void watch(pthread_t thread);
void unwatch_all();
long count();
void reset();

}  // namespace alloccount
