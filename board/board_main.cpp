// Process entry of the device binary.
#include "board/board.h"

#ifdef KT800_HOST_BUILD
#include <cstdio>
#endif

int main(int argc, char *argv[])
{
#ifdef KT800_HOST_BUILD
    // The same program as the board's, on a machine without the board's
    // devices: it takes every argument for autorun mode, as on the board.
    fputs("kt800: the KT800 board's application, built for this machine, where the board's devices "
          "are missing; kt800-sim runs it on a simulated board (see the README)\n",
          stderr);
#endif
    return app_main(argc, argv);
}
