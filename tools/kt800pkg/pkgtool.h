// kt800pkg's work, as a library that the command line, the tests and the
// benchmarks share: signing keys, building, signing and inspecting update
// packages. It reads packages with the device's own package library, and
// reaches every file through that library's path map (libqvupk_set_path_map),
// which kt800pkg itself does not set: its paths are the host's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "updatepkg/pkgboard.h"

namespace kt800pkg {

// The model a KT800 names itself; a package must be for it (or KORVAN).
constexpr const char *DEVICE_MODEL = "KT800";

// A failure with a one-line message for the user.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using PublicKey = std::array<uint8_t, 32>;

// An Ed25519 secret key in libsodium's layout (seed, then public key),
// wiped when it goes.
class SecretKey {
public:
    SecretKey();
    ~SecretKey();
    SecretKey(const SecretKey &other);
    SecretKey &operator=(const SecretKey &other);
    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    PublicKey public_key() const;

private:
    std::array<uint8_t, 64> bytes_;
};

std::string to_hex(const uint8_t *data, size_t len);

// A new key pair: the secret key file is created with mode 0600 (an
// existing file is replaced only with `force`), the public key file holds
// one key line that a device's trust file can take as it is.
void keygen(const std::string &secret_path, const std::string &public_path, bool force);
SecretKey read_secret_key(const std::string &path);
// Every key of a public key or trust file; none is an error.
std::vector<PublicKey> read_public_keys(const std::string &path);

struct ItemPlan {
    int32_t type = -1;
    std::string file;
    std::string target;
    std::string text1;
    std::string text2;
    int32_t param = 0;
};

struct PackagePlan {
    std::string model;
    std::string version1;
    std::string version2;
    std::vector<ItemPlan> items;
};

// "type=1,file=rootfs.img,target=/jffs2/x,text1=...,text2=...,param=0"
ItemPlan parse_item(const std::string &text);
// A JSON manifest: {"model", "version1", "version2", "items": [{"type",
// "file", "target", "text1", "text2", "param"}]}; item files are found
// relative to the manifest's folder.
PackagePlan read_manifest(const std::string &path);

// Writes the package; with a key it is signed. The output appears only
// when it is complete.
void build_package(const PackagePlan &plan, const std::string &out, const SecretKey *key);

// Signs a package (replacing a signature it has) into `out`, which may be
// `in`. Unless `require_valid` is false, a package that fails its structure
// or digest checks is refused.
void sign_package(const std::string &in, const std::string &out, const SecretKey &key,
                  bool require_valid = true);

struct ItemInfo {
    int32_t index = 0;
    int32_t type = 0;
    int32_t param = 0;
    std::string text1, text2, target;
    int64_t offset = 0;
    int32_t size = 0;
    std::array<uint8_t, 16> stored{};
    std::array<uint8_t, 16> computed{};
    bool digest_ok() const { return stored == computed; }
};

struct SignInfo {
    bool present = false;
    PublicKey key{};
    int64_t offset = 0;
    int result = 0;  // 0, PKG_ERR_UNTRUSTED or PKG_ERR_SIGNATURE
};

struct Report {
    std::string version1, version2, model;
    int32_t item_count = 0;
    std::vector<ItemInfo> items;
    bool tail_found = false;
    int64_t tail_offset = 0;
    int64_t file_size = 0;
    SignInfo sign;
    bool trust_given = false;
    int result = 0;  // the package library's result of the walk
};

// The package as the device's reader sees it, checked against `trust` when
// given (else a signature is checked against the key it names).
Report inspect_package(const std::string &path, const std::vector<PublicKey> *trust);
std::string report_text(const Report &report);
std::string report_json(const Report &report);

// What a result of the package library means, in a few words.
std::string describe_result(int code);

// A board description, one statement a line ('#' starts a comment):
//   partition TYPE DEV SIZE   images of TYPE go to DEV of SIZE bytes
//                             (DEV "-": images of TYPE are not written)
//   writable DIR              files may be installed below DIR
//   reserved PATH             no package may write PATH
// A file describes the whole board; without one, this board's default.
PkgBoard read_board(const std::string &path);

struct VerifyOptions {
    const std::vector<PublicKey> *trust = nullptr;  // none: no signature check
    std::string model;                              // empty: any model
    PkgBoard board = pkgboard_default();
    // A copy of the board's files (its board root): targets are also
    // checked against what is there (folders, links, device nodes).
    std::optional<std::string> root;
};

// The first item of the plan that no device of `board` takes, as "item N
// targets ..." (the board check of the device's verification pass, on the
// item files' sizes); empty when every item fits.
std::string plan_misfit(const PackagePlan &plan, const PkgBoard &board);

// What a device does with an item of `type` (and `target`): "image for
// /dev/mtd2", "script, run once the files are in place", ...
std::string item_type_text(int32_t type, const std::string &target,
                           const PkgBoard &board = pkgboard_default());

// A device's verdict on a package: 0 or the refusal with one line why.
struct Verdict {
    int result = 0;
    std::string why;
    Report report;
};
Verdict verify_package(const std::string &path, const VerifyOptions &opts);

}  // namespace kt800pkg
