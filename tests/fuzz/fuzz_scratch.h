// A fuzz target's scratch folder: in the temporary folder the run was given
// (TMPDIR, else /tmp), and removed when the run ends, however many inputs it
// took.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kt800fuzz {

inline std::string scratch_dir(const char *name)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        abort();
    static std::string s_dir;
    s_dir = tmpl;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(s_dir, ec);
    });
    return tmpl;
}

}  // namespace kt800fuzz
