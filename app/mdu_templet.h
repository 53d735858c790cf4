// Task-module table: the lifecycle operations of every task module, run in
// one pass per operation.
#pragma once

using MduOp = int (*)();

struct MduTempletEntry {
    MduOp init;
    MduOp free;
    MduOp start;
    MduOp stop;
};

struct MduTempletArg {
    int count;
    MduTempletEntry *table;
    MduOp mainloop;
    MduOp tsk_init;
    MduOp tsk_free;
    MduOp tsk_start;
    MduOp tsk_stop;
};

constexpr int MDU_TEMPLET_MAX = 20;

extern "C" MduTempletArg mdu_templet_arg;
extern MduTempletEntry mduTemplet[MDU_TEMPLET_MAX];

extern "C" {
// One pass over the first `count` entries of mdu_templet_arg.table, in table
// order, skipping missing operations. Init and start stop at the first
// non-zero result and return it; stop and free call every entry and ignore
// the results. 0 for an empty table; -1 for a count without a table. Main
// thread.
int tsk_init();
int tsk_free();
int tsk_start();
int tsk_stop();
}
