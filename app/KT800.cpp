// Board file of the KT800: this board needs no work in its hooks.
#include "app/KT800.h"

namespace {

int kt800_config() { return 0; }
int kt800_init() { return 0; }
int kt800_free() { return 0; }
int kt800_power() { return 0; }

}  // namespace

const BrdBoardArg brd_board_arg = {
    kt800_config, kt800_init, nullptr, kt800_free, kt800_power, nullptr,
};
