// Changes and saves the settings without end, one generation after the
// other, from the generation the settings file holds; the power-loss test
// kills it at random moments.
//   env_power_writer BOARD-ROOT
#include <cstdio>

#include "state/env.h"
#include "sim/board/sim_board.h"
#include "tests/integration/env_generation.h"

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: env_power_writer BOARD-ROOT\n");
        return 2;
    }
    sim::set_root(argv[1]);
    env_load("/jffs2/ConfAudio.json");
    long g = kt800test::generation_claimed(*env_get_devname());
    if (g < 0) {
        fprintf(stderr, "env_power_writer: the file holds no generation\n");
        return 1;
    }
    // The test may wait for this before it picks its moment.
    printf("ready\n");
    fflush(stdout);
    for (unsigned n = static_cast<unsigned>(g) + 1;; ++n) {
        kt800test::SettingsSet s = kt800test::settings_of_generation(n);
        *env_get_mic() = s.mic;
        *env_get_aec() = s.aec;
        *env_get_devname() = s.names;
        env_set_modify(1);
        env_save();
    }
}
