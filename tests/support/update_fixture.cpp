/*
 * Builds update packages and device contents inside a board root. Item data go through board files
 * into the package library; package_image reads the result back and works out where its records
 * lie, so that put_u32 can alter chosen fields. provision_device fills the root, and device_image
 * captures it for comparison. Board paths such as /tmp/items are turned into paths in the root
 * before files are touched.
 */
#include "tests/support/update_fixture.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "board/board.h"
#include "services/mdu_update.h"
#include "sim/board/sim_board.h"
#include "sim/update/sim_update.h"
#include "updatepkg/libqvupdate.h"

namespace kt800test {

namespace {

// The package library and kt800pkg's library find board paths in the board
// root, as the update task has them find theirs.
void map_board_path(const char *path, char *out, size_t len)
{
    // snprintf returns the length it needed. A path that does not fit becomes empty, since a cut
    // one could name another file.
    const int n = snprintf(out, len, "%s", board_path(path).c_str());
    if (n < 0 || static_cast<size_t>(n) >= len)
        out[0] = '\0';
}

// The comma expression registers the map during static initialisation; the bool exists only to
// make that call happen.
[[maybe_unused]] const bool s_board_paths = (libqvupk_set_path_map(map_board_path), true);

}  // namespace

std::vector<std::string> listing(const BoardRoot &root, const std::string &board_dir)
{
    const std::string dir = root.path(board_dir);
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty list instead of an exception.
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string dev_secret_key_file()
{
    return std::string(KT800_SOURCE_DIR) + "/sim/devkey/kt800-development-signing.key";
}

std::string dev_public_key_file()
{
    return std::string(KT800_SOURCE_DIR) + "/sim/devkey/kt800-development-signing.pub";
}

// Read through the board port as kt800pkg reads it: from a copy in the
// board root when there is one.
const kt800pkg::SecretKey &dev_key()
{
    // Runs once, on the first call, so the board root in force then decides which way the key is
    // read; later calls return the same object.
    static const kt800pkg::SecretKey key = [] {
        if (sim::root().empty())
            return kt800pkg::read_secret_key(dev_secret_key_file());
        const std::string copy = "/tmp/dev-signing.key";
        write_file(sim::map_path(copy), read_file(dev_secret_key_file()));
        kt800pkg::SecretKey k = kt800pkg::read_secret_key(copy);
        // Removed at once, so the copy does not turn up in a later listing of /tmp.
        std::filesystem::remove(sim::map_path(copy));
        return k;
    }();
    return key;
}

const kt800pkg::SecretKey &other_key()
{
    static const kt800pkg::SecretKey key = [] {
        kt800pkg::SecretKey k;
        uint8_t pk[32];
        uint8_t seed[32];
        // The fixed seed, bytes 0xA0 to 0xBF, gives the same key pair on every run.
        for (int i = 0; i < 32; ++i)
            seed[i] = static_cast<uint8_t>(0xA0 + i);
        crypto_sign_ed25519_seed_keypair(pk, k.data(), seed);
        return k;
    }();
    return key;
}

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 23 to 30, because the low bits of such a generator repeat after few steps.
        // With seed 0, x starts at 1, becomes 1103527590, and the first byte is 0x83.
        s[i] = static_cast<char>(x >> 23);
    }
    return s;
}

void build_package(const BoardRoot &root, const std::string &pkg, const std::string &model,
                   const std::vector<TestItem> &items, const kt800pkg::SecretKey *key)
{
    std::filesystem::create_directories(root.path("/tmp/items"));
    kt800pkg::PackagePlan plan;
    plan.model = model;
    plan.version1 = "1.0.7";
    plan.version2 = "2021-03-02";
    // The plan holds file names, not data, so the files must stay until the library call below has
    // returned.
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string file = "/tmp/items/item" + std::to_string(i);
        root.write(file, items[i].data);
        plan.items.push_back({items[i].type, file, items[i].target, items[i].text1, items[i].text2,
                              items[i].param});
    }
    kt800pkg::build_package(plan, pkg, key);
    std::filesystem::remove_all(root.path("/tmp/items"));
}

PackageImage package_image(const BoardRoot &root, const std::string &model,
                           const std::vector<TestItem> &items, const kt800pkg::SecretKey *key)
{
    const std::string pkg = "/tmp/image.pkg";
    build_package(root, pkg, model, items, key);
    PackageImage img;
    img.bytes = root.read(pkg);
    std::filesystem::remove(root.path(pkg));
    // Counts on records lying back to back in the order of items: after an item with 100 bytes of
    // data, the next header starts sizeof(PkgItemHead) + 100 further on.
    size_t off = sizeof(PkgHead);
    for (const TestItem &it : items) {
        img.item_offsets.push_back(off);
        off += sizeof(PkgItemHead) + it.data.size();
    }
    img.tail_offset = off;
    img.sign_offset = off + sizeof(PkgTail);
    return img;
}

void put_u32(std::string &bytes, size_t offset, uint32_t value)
{
    // Lowest byte first on every host: 0x01020304 is stored as 04 03 02 01. The string does not
    // grow, so offset + 4 must not exceed its size.
    for (int i = 0; i < 4; ++i)
        bytes[offset + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

void provision_device(const BoardRoot &root, bool with_trust_key)
{
    sim::install_update_board();
    if (with_trust_key)
        write_file(root.path(UPDATE_TRUST_KEYS), read_file(dev_public_key_file()));
    root.write("/jffs2/VoDodezIve.tar.gz", pattern(3000, 77));
    root.write("/jffs2/launcher.sh", "#!/bin/sh\nexec ./kt800 autorun\n");
    root.write("/jffs2/ConfAudio.json", "{\"AudioMic\": {}}\n");
}

DeviceImage device_image(const BoardRoot &root)
{
    DeviceImage d;
    d.archive = root.read("/jffs2/VoDodezIve.tar.gz");
    d.launcher = root.read("/jffs2/launcher.sh");
    d.settings = root.read("/jffs2/ConfAudio.json");
    d.trust = root.read(UPDATE_TRUST_KEYS);
    d.mtd0 = root.read("/dev/mtd0");
    d.mtd2 = root.read("/dev/mtd2");
    // Names alone are taken here, so a leftover file makes two images differ, but changed contents
    // show only for the files read above.
    d.jffs2_files = listing(root, "/jffs2");
    d.tmp_files = listing(root, "/tmp");
    return d;
}

}  // namespace kt800test
