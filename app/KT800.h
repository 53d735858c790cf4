// Board hooks of the board file, called by the start-up steps at fixed
// moments. Every caller tests a hook for presence and ignores its result.
#pragma once

using BrdOp = int (*)();

struct BrdBoardArg {
    BrdOp BrdConfig;
    BrdOp BrdInit;
    BrdOp BrdStop;
    BrdOp BrdFree;
    BrdOp BrdPower;
    BrdOp BrdPostInit;
};

extern "C" const BrdBoardArg brd_board_arg;
