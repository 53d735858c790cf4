/*
 * Runs one lifecycle operation across the task table: the four tsk_ functions each hand mdu_pass a
 * member pointer and a rule for non-zero results, and the pass calls that operation entry by
 * entry.
 */
#include "app/mdu_templet.h"

MduTempletEntry mduTemplet[MDU_TEMPLET_MAX];

// Count and table start empty, so until they are filled in a pass returns 0 without calling
// anything.
MduTempletArg mdu_templet_arg = {
    0, nullptr, nullptr, tsk_init, tsk_free, tsk_start, tsk_stop,
};

namespace {

enum class Results { Stop, Ignore };

// One pass over the table, forwards. The count is read again before each
// further entry.
int mdu_pass(MduOp MduTempletEntry::*op, Results results)
{
    if (mdu_templet_arg.count == 0)
        return 0;
    if (mdu_templet_arg.table == nullptr)
        return -1;
    for (int i = 0; i < mdu_templet_arg.count; ++i) {
        MduOp fn = mdu_templet_arg.table[i].*op;
        if (fn == nullptr)
            continue;
        int rc = fn();
        if (rc != 0 && results == Results::Stop)
            return rc;
    }
    return 0;
}

}  // namespace

int tsk_init() { return mdu_pass(&MduTempletEntry::init, Results::Stop); }
int tsk_start() { return mdu_pass(&MduTempletEntry::start, Results::Stop); }
int tsk_stop() { return mdu_pass(&MduTempletEntry::stop, Results::Ignore); }
int tsk_free() { return mdu_pass(&MduTempletEntry::free, Results::Ignore); }
