// The scenario's truth on a simulated board, followed from its board root:
// truth.jsonl as it grows (who sits where, who talks, the far end) and
// live.json (the board time, the level the host receives, the host's
// speaker mute). A board that starts again on the same root writes both
// anew, and the follower starts over with it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "tools/kt800ctl/live_state.h"

namespace kt800ctl::live {

class TruthFollower {
public:
    explicit TruthFollower(std::string board_root);

    // Reads what is new; the truth as it stands, or nothing while the board
    // plays no scenario.
    std::optional<Truth> poll();

private:
    void apply(const std::string &line);
    void read_live();

    std::string root_;
    dev_t dev_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    std::string partial_;
    bool started_ = false;
    Truth truth_;
    std::map<std::string, size_t> index_;  // talker name -> place in truth_.talkers
};

}  // namespace kt800ctl::live
