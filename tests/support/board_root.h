// A fresh board root for one test: laid out like kt800-sim's, made the root
// of the simulated board port, and removed afterwards.
#pragma once

#include <string>

namespace kt800test {

class BoardRoot {
public:
    BoardRoot();
    ~BoardRoot();
    BoardRoot(const BoardRoot &) = delete;
    BoardRoot &operator=(const BoardRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // Where a board path lives in this root.
    std::string path(const std::string &board_path) const;
    std::string read(const std::string &board_path) const;
    void write(const std::string &board_path, const std::string &content) const;
    bool exists(const std::string &board_path) const;
    // Keep the folder after the test (for a look at it).
    void keep() { keep_ = true; }

private:
    std::string dir_;
    bool keep_ = false;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// How often `what` occurs in `text`, overlapping occurrences included.
size_t count_of(const std::string &text, const std::string &what);

}  // namespace kt800test
