// A program run to its end as a child process, its output collected: for
// host tools (kt800ctl) driven by integration tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kt800test {

struct ProgramRun {
    int rc = -1;  // exit code; -1 when it was killed or could not start
    std::string out, err;
};

ProgramRun run_program(const std::vector<std::string> &argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kt800test
