// The corruption sweep: from one valid signed package of three items, every
// single-byte change in its records, a sample of its data bytes and
// truncations at and around every record boundary are each refused before
// the application archive, the start script, the flash or any target file
// changes. Every case runs the whole update task in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "services/mdu_update.h"
#include "tests/support/update_fixture.h"
#include "updatepkg/libqvupdate.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kPkg = "/tmp/update.bin";

const std::vector<kt800test::TestItem> kItems = {
    {1, kt800test::pattern(600, 11), "", "rootfs", "v2"},
    {5, "installed by the update\n", "/jffs2/new.bin", "", "", 3},
    {10, "echo ran > jffs2/script-ran\n", "", "script", ""},
};

struct Stamp {
    long long size;
    long long mtime_ns;
    bool operator==(const Stamp &) const = default;
};

class Sweep : public testing::Test {
protected:
    void SetUp() override
    {
        kt800test::provision_device(root);
        appstate_set_curstate(APP_STATE_RUN);
        img = kt800test::package_image(root, "KT800", kItems, &kt800test::dev_key());
        root.write(kPkg, img.bytes);
        before = kt800test::device_image(root);
        log_size = stamp("/board.log").size;
        mtd = {stamp("/dev/mtd0"), stamp("/dev/mtd2")};
    }

    Stamp stamp(const char *board_path)
    {
        struct stat st;
        if (stat(root.path(board_path).c_str(), &st) != 0)
            return {-1, -1};
        return {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }

    // One case: the package is refused (state 4) and nothing else changed.
    // The flash files are only stat-ed: every write changes their times.
    void expect_refused(const std::string &bytes, const std::string &what)
    {
        SCOPED_TRACE(what);
        root.write(kPkg, bytes);
        ASSERT_EQ(updatearg_start(kPkg), 0);
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (appstate_get_updating() != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            std::this_thread::sleep_for(50us);
        }
        ASSERT_EQ(updatearg_get_state(), 4);
        ASSERT_EQ(stamp("/board.log").size, log_size);  // no shell command, no flash write
        ASSERT_EQ(stamp("/dev/mtd0"), mtd[0]);
        ASSERT_EQ(stamp("/dev/mtd2"), mtd[1]);
        ASSERT_EQ(root.read("/jffs2/VoDodezIve.tar.gz"), before.archive);
        ASSERT_EQ(root.read("/jffs2/launcher.sh"), before.launcher);
        ASSERT_EQ(kt800test::listing(root, "/jffs2"), before.jffs2_files);
        ASSERT_EQ(kt800test::listing(root, "/tmp"), before.tmp_files);
        ++cases;
    }

    // Every byte of [from, to) changed once; the changed bit moves with the
    // offset, so each bit position of each field is met somewhere.
    void sweep_bytes(size_t from, size_t to, const std::string &record)
    {
        for (size_t at = from; at < to; ++at) {
            std::string b = img.bytes;
            b[at] = static_cast<char>(b[at] ^ (1u << (at % 8)));
            expect_refused(b, record + " byte " + std::to_string(at - from));
            if (HasFatalFailure())
                return;
        }
    }

    kt800test::BoardRoot root;
    kt800test::PackageImage img;
    kt800test::DeviceImage before;
    long long log_size = 0;
    std::vector<Stamp> mtd;
    size_t cases = 0;
};

}  // namespace

TEST_F(Sweep, TheValidPackageIsAccepted)
{
    // Only verified, so that the sweep's board stays as it is for the
    // other cases: the package passes every check of the update.
    PkgKey key;
    ASSERT_EQ(libqvupk_read_keys(UPDATE_TRUST_KEYS, &key, 1), 1);
    const PkgTrust trust{&key, 1};
    const PkgCheck check{&trust, nullptr, [] { return 1; }, nullptr};
    EXPECT_EQ(libqvupk_update_checked(kPkg, "KT800", "/tmp", nullptr, &check), 1);
}

TEST_F(Sweep, EveryHeaderByte)
{
    sweep_bytes(0, sizeof(PkgHead), "header");
    EXPECT_EQ(cases, sizeof(PkgHead));
}

TEST_F(Sweep, EveryItemHeaderByte)
{
    for (size_t i = 0; i < img.item_offsets.size() && !HasFatalFailure(); ++i)
        sweep_bytes(img.item_offsets[i], img.item_offsets[i] + sizeof(PkgItemHead),
                    "item " + std::to_string(i) + " header");
    EXPECT_EQ(cases, 3 * sizeof(PkgItemHead));
}

TEST_F(Sweep, EveryTrailerAndSignatureByte)
{
    sweep_bytes(img.tail_offset, img.tail_offset + sizeof(PkgTail), "trailer");
    sweep_bytes(img.sign_offset, img.sign_offset + sizeof(PkgSign), "signature");
    EXPECT_EQ(cases, sizeof(PkgTail) + sizeof(PkgSign));
}

TEST_F(Sweep, SampledDataBytes)
{
    for (size_t i = 0; i < kItems.size() && !HasFatalFailure(); ++i) {
        const size_t data = img.item_offsets[i] + sizeof(PkgItemHead);
        const size_t n = kItems[i].data.size();
        for (size_t at : {size_t{0}, size_t{1}, n / 2, n - 2, n - 1}) {
            std::string b = img.bytes;
            b[data + at] ^= 0x40;
            expect_refused(b, "item " + std::to_string(i) + " data byte " + std::to_string(at));
        }
    }
}

TEST_F(Sweep, TruncationsAroundEveryBoundary)
{
    std::vector<size_t> bounds = {0, sizeof(PkgHead)};
    for (size_t off : img.item_offsets) {
        bounds.push_back(off);
        bounds.push_back(off + sizeof(PkgItemHead));
    }
    bounds.push_back(img.tail_offset);
    bounds.push_back(img.sign_offset);
    bounds.push_back(img.bytes.size());
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (size_t b : bounds) {
        for (long d : {-1L, 0L, 1L}) {
            const long len = static_cast<long>(b) + d;
            if (len < 0 || static_cast<size_t>(len) >= img.bytes.size())
                continue;
            expect_refused(img.bytes.substr(0, static_cast<size_t>(len)),
                           "cut to " + std::to_string(len) + " bytes");
            if (HasFatalFailure())
                return;
        }
    }
    // Grown by a byte is no truncation, but is refused all the same.
    expect_refused(img.bytes + '\0', "one byte more");
}
