// What kt800ctl checks of a package before it uploads it: what a device
// would refuse, by the checks kt800pkg verify makes (format, signature
// record, model, what fits the board), told with what to do about it.
#pragma once

#include <string>

namespace kt800ctl {

// The problem with the package that a KT800 would refuse, ending in what to
// run; empty when a device takes it as far as the host can tell (whether the
// signer's key is one the device trusts only the device knows). `path` is
// read; `shown` is the name the user gave it.
std::string package_problem(const std::string &path, const std::string &shown);

}  // namespace kt800ctl
