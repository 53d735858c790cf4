/*
 * Runs the kt800pkg verifier on a package without giving it any trusted keys, and turns its
 * verdict into one message for the user. The result code picks the advice appended to the
 * verifier's own reason: sign it, inspect it, or build it for the right model. Errors thrown by
 * the verifier become the message as well.
 */
#include "tools/kt800ctl/package_check.h"

#include "tools/kt800pkg/pkgtool.h"
#include "updatepkg/libqvupdate.h"

namespace kt800ctl {

std::string package_problem(const std::string &path, const std::string &shown)
{
    kt800pkg::VerifyOptions opts;
    opts.model = kt800pkg::DEVICE_MODEL;
    kt800pkg::Verdict v;
    try {
        v = kt800pkg::verify_package(path, opts);
    } catch (const kt800pkg::Error &e) {
        return e.what();
    }
    const kt800pkg::Report &r = v.report;
    const std::string inspect = " (kt800pkg inspect " + shown + " shows it)";
    const std::string sign = " (kt800pkg sign " + shown + " -k KEY.key signs it)";
    switch (v.result) {
    case 0:
        // A result of 0 does not settle whether a signature is there, so its presence is tested
        // separately.
        if (!r.sign.present)
            return "not signed: a device applies only signed packages" + sign;
        return "";
    case PKG_ERR_MODEL:
        return v.why + ", and a device is a " + kt800pkg::DEVICE_MODEL + " (kt800pkg build --model " +
               kt800pkg::DEVICE_MODEL + " makes one for it)";
    case PKG_ERR_BOARD:
        return v.why + ": no device takes it" + inspect;
    case PKG_ERR_SIGNATURE:
    case PKG_ERR_TRAILING:
        return v.why + sign;
    case PKG_ERR_STRUCT:
        // With neither a model nor an item read, inspecting would show nothing useful, so no
        // command is suggested.
        if (r.model.empty() && r.item_count == 0)
            return "not an update package: it does not begin with a package header";
        return v.why + inspect;
    default:
        return v.why + inspect;
    }
}

}  // namespace kt800ctl
