// kt800pkg: build, sign, inspect and verify firmware-update packages, and
// make signing keys. Exit codes: 0 done, 1 the package is refused, 2 the
// command could not be carried out (arguments, files, keys).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/kt800pkg/pkgtool.h"
#include "updatepkg/libqvupdate.h"

namespace {

// Kept apart so that scripts can tell a package that was judged and refused from a command that
// could not do its work.
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_ERROR = 2;

// Returns the exit code so that a caller can report and leave in one statement.
int refuse(const std::string &pkg, const std::string &why)
{
    fprintf(stderr, "kt800pkg: %s: %s\n", pkg.c_str(), why.c_str());
    return EXIT_REFUSED;
}

}  // namespace

// Declares the subcommands, parses the arguments, then runs the branch of the one that was given.
// Failures in the work arrive as exceptions and end in the catch at the bottom with EXIT_ERROR; a
// refused package is an ordinary return of EXIT_REFUSED.
int main(int argc, char **argv)
{
    CLI::App app{"kt800pkg: build, sign, inspect and verify KT800 firmware-update packages"};
    // Exactly one subcommand must be given, which is why the branches below can be tested one
    // after the other.
    app.require_subcommand(1);

    std::string prefix;
    bool force = false;
    auto *keygen = app.add_subcommand("keygen", "make an Ed25519 key pair: PREFIX.key (mode 0600) and PREFIX.pub");
    keygen->add_option("-o,--out", prefix, "file name prefix")->required();
    keygen->add_flag("--force", force, "replace existing key files");

    // Several of these variables are bound to options of more than one subcommand: out and secret
    // serve build and sign, model serves build and verify. That works because a single run parses
    // only one subcommand.
    std::string out, manifest, model, version1, version2, secret;
    std::vector<std::string> items;
    auto *build = app.add_subcommand("build", "build a package");
    build->add_option("-o,--out", out, "package file to write")->required();
    build->add_option("-m,--manifest", manifest, "JSON manifest (model, version1, version2, items)");
    build->add_option("--model", model, "model the package is for (default KT800; KORVAN: every device)");
    build->add_option("--version1", version1, "first version text");
    build->add_option("--version2", version2, "second version text");
    build->add_option("-i,--item", items,
                      "an item: type=N,file=PATH[,target=PATH][,text1=T][,text2=T][,param=N]");
    build->add_option("-k,--key", secret, "secret key file: sign the package");
    bool no_check = false;
    std::string board_file, board_root;
    build->add_option("--board", board_file,
                      "board description the items must fit (default: the KT800's)");
    build->add_flag("--no-check", no_check,
                    "build it even when no device would take an item (for testing a device's refusal)");

    std::string pkg;
    auto *sign = app.add_subcommand("sign", "sign a package (replacing its signature)");
    sign->add_option("package", pkg, "package file")->required();
    sign->add_option("-k,--key", secret, "secret key file")->required();
    sign->add_option("-o,--out", out, "signed package to write (default: in place)");

    std::string pubkeys;
    bool json = false;
    auto *inspect = app.add_subcommand("inspect", "show a package's records and check them");
    inspect->add_option("package", pkg, "package file")->required();
    inspect->add_option("-k,--key", pubkeys, "public key or trust file to check the signature against");
    inspect->add_flag("--json", json, "as JSON");

    bool allow_unsigned = false;
    auto *verify = app.add_subcommand("verify", "check a package as a device would");
    verify->add_option("package", pkg, "package file")->required();
    verify->add_option("-k,--key", pubkeys, "public key or trust file");
    verify->add_option("--model", model,
                       "the device's model (default KT800); the package must be for it or KORVAN");
    verify->add_flag("--unsigned", allow_unsigned, "check only structure and digests, no signature");
    verify->add_option("--board", board_file,
                       "board description (partitions, writable folders, reserved files; "
                       "default: the KT800's)");
    verify->add_option("--root", board_root,
                       "a copy of the board's files: check targets against what is there");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports a request for help as a ParseError with exit code 0; app.exit() prints the
        // text and returns that code.
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help
        // A first word that is no command is told as such, not as a missing
        // command.
        bool known = false;
        // The empty filter makes CLI11 list every declared subcommand; a call without arguments
        // would list only those that were parsed.
        for (const CLI::App *sub : app.get_subcommands({}))
            known |= argc > 1 && sub->get_name() == argv[1];
        // A first argument that starts with a dash is an option, so it gets the parser's own
        // message instead.
        if (argc > 1 && argv[1][0] != '-' && !known) {
            fprintf(stderr, "kt800pkg: unknown command \"%s\" (kt800pkg --help lists the commands)\n",
                    argv[1]);
            return EXIT_ERROR;
        }
        fprintf(stderr, "kt800pkg: %s (kt800pkg --help lists the commands)\n", e.what());
        return EXIT_ERROR;
    }

    try {
        if (*keygen) {
            kt800pkg::keygen(prefix + ".key", prefix + ".pub", force);
            printf("%s.key (secret, mode 0600) and %s.pub written\n", prefix.c_str(), prefix.c_str());
            return 0;
        }
        if (*build) {
            // The manifest is read first and the command line is laid over it: --model and the
            // version texts replace what it says, while each --item is added after its items. The
            // default model is filled in last, so it applies only when neither source names one.
            kt800pkg::PackagePlan plan;
            if (!manifest.empty())
                plan = kt800pkg::read_manifest(manifest);
            if (!model.empty())
                plan.model = model;
            if (plan.model.empty())
                plan.model = kt800pkg::DEVICE_MODEL;
            if (!version1.empty())
                plan.version1 = version1;
            if (!version2.empty())
                plan.version2 = version2;
            for (const std::string &i : items)
                plan.items.push_back(kt800pkg::parse_item(i));
            // What no device takes is not built, unless for a test.
            const PkgBoard board = board_file.empty() ? pkgboard_default() : kt800pkg::read_board(board_file);
            // Computed even with --no-check, because the reason is needed again for the warning
            // after the build.
            const std::string misfit = kt800pkg::plan_misfit(plan, board);
            if (!misfit.empty() && !no_check)
                return refuse(out, misfit +
                                       ": no device takes it; nothing built (--no-check builds it for a test)");
            // A null key makes an unsigned package; signing later with the sign command is then
            // still possible.
            if (secret.empty()) {
                kt800pkg::build_package(plan, out, nullptr);
            } else {
                const kt800pkg::SecretKey key = kt800pkg::read_secret_key(secret);
                kt800pkg::build_package(plan, out, &key);
            }
            printf("%s: %zu items%s\n", out.c_str(), plan.items.size(), secret.empty() ? "" : ", signed");
            // The warning goes to stderr and leaves the exit code at 0, since the package was
            // built as asked.
            if (!misfit.empty())
                fprintf(stderr, "kt800pkg: %s: built for a test: %s, so no device takes it\n", out.c_str(),
                        misfit.c_str());
            return 0;
        }
        if (*sign) {
            const kt800pkg::SecretKey key = kt800pkg::read_secret_key(secret);
            // Without --out the package is both source and target, so the file given is replaced
            // by its signed form.
            kt800pkg::sign_package(pkg, out.empty() ? pkg : out, key);
            const auto pk = key.public_key();
            printf("%s: signed by %s\n", (out.empty() ? pkg : out).c_str(),
                   kt800pkg::to_hex(pk.data(), pk.size()).c_str());
            return 0;
        }
        std::vector<kt800pkg::PublicKey> trust;
        if (!pubkeys.empty())
            trust = kt800pkg::read_public_keys(pubkeys);
        // Follows the option, not the number of keys read. A null pointer below means that no keys
        // were asked for, whereas an empty list would still be a list to check against.
        const bool with_trust = !pubkeys.empty();
        if (*inspect) {
            kt800pkg::Report r = kt800pkg::inspect_package(pkg, with_trust ? &trust : nullptr);
            // Checked against keys, a package without a signature is refused,
            // and the report says so.
            if (with_trust && !r.sign.present && r.result == 0)
                r.result = PKG_ERR_UNSIGNED;
            // The report is printed before the exit code is decided, so a refused package is shown
            // in full too.
            fputs((json ? kt800pkg::report_json(r) : kt800pkg::report_text(r)).c_str(), stdout);
            if (r.result != 0 || (with_trust && !r.sign.present))
                return EXIT_REFUSED;
            return 0;
        }
        if (*verify) {
            // Leaving the signature out must be asked for. --unsigned only lifts this demand: when
            // a key is given as well, the trust list is still passed on.
            if (!with_trust && !allow_unsigned)
                throw kt800pkg::Error("verify needs --key (or --unsigned)");
            kt800pkg::VerifyOptions vo;
            vo.trust = with_trust ? &trust : nullptr;
            // The device's model, not the package's: leaving the option out means checking for
            // DEVICE_MODEL.
            vo.model = model.empty() ? kt800pkg::DEVICE_MODEL : model;
            if (!board_file.empty())
                vo.board = kt800pkg::read_board(board_file);
            if (!board_root.empty())
                vo.root = board_root;
            // A notice only: the whole list stays in vo.trust, and the exit code does not depend
            // on this.
            if (trust.size() > PKG_TRUST_MAX)
                fprintf(stderr, "kt800pkg: %s holds %zu keys; a device reads the first %d\n",
                        pubkeys.c_str(), trust.size(), PKG_TRUST_MAX);
            const kt800pkg::Verdict v = kt800pkg::verify_package(pkg, vo);
            // A package that fails the checks exits with 1, while an unreadable key or board file
            // throws and exits with 2.
            if (v.result != 0)
                return refuse(pkg, v.why);
            const kt800pkg::Report &r = v.report;
            // With --unsigned and no key, the signer printed here has not been compared with any
            // trust list.
            if (r.sign.present)
                printf("%s: ok, %d items for %s, signed by %s\n", pkg.c_str(), r.item_count,
                       r.model.c_str(), kt800pkg::to_hex(r.sign.key.data(), 32).c_str());
            else
                printf("%s: ok, %d items for %s, not signed\n", pkg.c_str(), r.item_count,
                       r.model.c_str());
            return 0;
        }
    } catch (const std::exception &e) {
        // Catching std::exception covers the tool's own errors as well as those of the standard
        // library, such as running out of memory.
        fprintf(stderr, "kt800pkg: %s\n", e.what());
        return EXIT_ERROR;
    }
    // Reached only if no branch above matched, which require_subcommand(1) rules out.
    return EXIT_ERROR;
}
