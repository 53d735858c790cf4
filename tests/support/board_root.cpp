/*
 * Gives a test its own temporary folder as the simulated board's file system. The constructor
 * creates the folder, lays it out and makes it the simulation's root; the destructor removes it
 * unless keep() was called. Reads, writes and existence checks on board paths all go through
 * path(), which maps them into the folder.
 */
#include "tests/support/board_root.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/board/sim_board.h"

namespace kt800test {

BoardRoot::BoardRoot()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kt800-test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    sim::make_root(dir_);
    sim::set_root(dir_);
}

BoardRoot::~BoardRoot()
{
    sim::set_root("");
    if (!keep_) {
        // The error_code overload reports file system errors without throwing; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// /etc/a becomes dir_/etc/a, while ./a and a both become dir_/app/a.
std::string BoardRoot::path(const std::string &board_path) const
{
    if (!board_path.empty() && board_path[0] == '/')
        return dir_ + board_path;
    std::string rel = board_path;
    while (rel.rfind("./", 0) == 0)
        rel.erase(0, 2);
    return dir_ + "/app/" + rel;
}

std::string BoardRoot::read(const std::string &board_path) const { return read_file(path(board_path)); }

void BoardRoot::write(const std::string &board_path, const std::string &content) const
{
    write_file(path(board_path), content);
}

bool BoardRoot::exists(const std::string &board_path) const
{
    return access(path(board_path).c_str(), F_OK) == 0;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Stepping by one character counts overlaps: aa occurs twice in aaa.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

}  // namespace kt800test
