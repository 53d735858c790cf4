// The task-thread record: one thread from a start to its join, whatever
// order the task table's passes come in.
#include <gtest/gtest.h>

#include <atomic>

#include "state/task_thread.h"

namespace {

struct Body {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
};

void *body(void *arg)
{
    auto *b = static_cast<Body *>(arg);
    b->runs.fetch_add(1);
    b->runs.notify_all();
    while (!b->release.load())
        b->release.wait(false);
    return nullptr;
}

void let_go(Body &b)
{
    b.release.store(true);
    b.release.notify_all();
}

TEST(TaskThread, OneThreadFromStartToJoin)
{
    TaskThread t;
    Body b;
    // A free before any start has nothing to join.
    t.join();
    EXPECT_FALSE(t.held());

    ASSERT_EQ(t.start(body, &b), 0);
    EXPECT_TRUE(t.held());
    b.runs.wait(0);
    // A second start while the thread is held creates none.
    EXPECT_EQ(t.start(body, &b), 0);

    let_go(b);
    t.join();
    EXPECT_FALSE(t.held());
    EXPECT_EQ(b.runs.load(), 1);
    t.join();  // a second free

    // After the join a start makes a new thread.
    Body again;
    let_go(again);
    ASSERT_EQ(t.start(body, &again), 0);
    t.join();
    EXPECT_EQ(again.runs.load(), 1);
}

}  // namespace
