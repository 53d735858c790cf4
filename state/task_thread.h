// The thread of a task module, or none: whether there is one to join is
// recorded here and nowhere else. A task's start creates it, its free joins
// it; both run on the thread that drives the task table, never on the task
// thread itself. Telling the thread to end (the task's run flag) stays with
// the task.
#pragma once

#include <pthread.h>

class TaskThread {
public:
    using Body = void *(*)(void *);

    // Creates the thread running body(arg). A start while a thread is held
    // creates none and returns 0. Otherwise pthread_create's result: on a
    // failure no thread is held (and none is joined later).
    int start(Body body, void *arg = nullptr)
    {
        if (held_)
            return 0;
        pthread_t th;
        int err = pthread_create(&th, nullptr, body, arg);
        if (err != 0)
            return err;
        th_ = th;
        held_ = true;
        return 0;
    }

    // True from a start that created the thread to the join.
    bool held() const { return held_; }

    // Waits for the thread to end and lets go of it; nothing to do when none
    // is held (a second free, or a start that failed).
    void join()
    {
        if (!held_)
            return;
        pthread_join(th_, nullptr);
        held_ = false;
    }

private:
    pthread_t th_{};
    bool held_ = false;
};
