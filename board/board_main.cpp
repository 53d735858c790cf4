// Process entry of the device binary.
#include "board/board.h"

int main(int argc, char *argv[]) { return app_main(argc, argv); }
