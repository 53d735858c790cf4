// Update packages and a provisioned device for tests: packages are built with
// kt800pkg's library from items held in memory, on a board root whose flash,
// shell and trust key are those of the simulated board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board_root.h"
#include "tools/kt800pkg/pkgtool.h"

namespace kt800test {

// The development key pair of the source tree.
std::string dev_secret_key_file();
std::string dev_public_key_file();
const kt800pkg::SecretKey &dev_key();
// A key the device does not trust.
const kt800pkg::SecretKey &other_key();

struct TestItem {
    int32_t type;
    std::string data;
    std::string target;
    std::string text1;
    std::string text2;
    int32_t param = 0;
};

// `n` bytes that differ from item to item (seeded), never all equal.
std::string pattern(size_t n, uint32_t seed);

// Builds the package at the board path `pkg`; the items' data pass through
// board files under /tmp/items/, which are removed again.
void build_package(const BoardRoot &root, const std::string &pkg, const std::string &model,
                   const std::vector<TestItem> &items, const kt800pkg::SecretKey *key);

// A signed package's bytes: built, read back.
struct PackageImage {
    std::string bytes;
    // Offsets of the records: each item header, the trailer, the signature.
    std::vector<size_t> item_offsets;
    size_t tail_offset = 0;
    size_t sign_offset = 0;
};
PackageImage package_image(const BoardRoot &root, const std::string &model,
                           const std::vector<TestItem> &items, const kt800pkg::SecretKey *key);

// Patches a little-endian 32-bit word at `offset`.
void put_u32(std::string &bytes, size_t offset, uint32_t value);

// The simulated board's update model in this root, with the development
// key as trust key, the installed application (archive and start script)
// and a settings file.
void provision_device(const BoardRoot &root, bool with_trust_key = true);

// What an update may change on the device, to compare before and after.
struct DeviceImage {
    std::string archive, launcher, settings, trust, mtd0, mtd2;
    std::vector<std::string> jffs2_files, tmp_files;
    bool operator==(const DeviceImage &) const = default;
};
DeviceImage device_image(const BoardRoot &root);
// The names in a board folder, sorted.
std::vector<std::string> listing(const BoardRoot &root, const std::string &board_dir);

}  // namespace kt800test
