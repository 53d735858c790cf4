// Packages that are whole and signed but that the board cannot take: an
// image larger than its partition, a target that is a folder, in a missing
// folder, the package itself, outside the board's writable folders, or
// another name of the trust keys. The device refuses each in its
// verification pass, with state 4 and nothing on the board changed, and
// kt800pkg verify, checking against the same board, refuses it too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "board/board.h"
#include "state/appstate.h"
#include "services/mdu_update.h"
#include "tests/support/update_fixture.h"
#include "updatepkg/libqvupdate.h"

using kt800test::TestItem;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A path as the board sees it. Code that goes through the path map takes it as it stands, while
// host calls need root.path(kPkg).
constexpr const char *kPkg = "/tmp/update.bin";

// One refusal case. The test packs `item` second, behind a good one, so both messages must call it
// item 1. A row that gives {} for `setup` gets an empty std::function, not the do-nothing default,
// which applies only when the field is left out.
struct Row {
    const char *name;
    TestItem item;
    // Prepares the board for the case.
    std::function<void(kt800test::BoardRoot &)> setup = [](auto &) {};
    const char *why = "";  // part of the device's line and of kt800pkg's
};

// `at` is a board path and is mapped into the root, but `to` is stored in the link exactly as
// written. So "/etc/passwd" names the host's file, and "kt800-trust.keys" resolves beside the
// link. A failure to create the link throws and fails the test.
void link(kt800test::BoardRoot &r, const char *to, const char *at)
{
    fs::create_symlink(to, r.path(at));
}

const std::string kKeys = UPDATE_TRUST_KEYS;

// The two image rows are one byte over the limit: 0x400000 + 1 = 4194305 bytes for mtd2 and
// 0x100000 + 1 = 1048577 for mtd0. AFittingPackageIsAcceptedByVerify holds the other side of the
// same edge. Each `why` has to be text that the device and kt800pkg both print, so changing the
// wording in one of them breaks rows here.
const std::vector<Row> kRows = {
    {"image_over_mtd2", {1, kt800test::pattern(0x400000 + 1, 1), "", "", ""}, {}, "larger than /dev/mtd2"},
    {"image_over_mtd0", {3, kt800test::pattern(0x100000 + 1, 2), "", "", ""}, {}, "larger than /dev/mtd0"},
    {"target_is_jffs2", {5, "x", "/jffs2", "", ""}, {}, "outside the writable folders"},
    {"target_is_a_folder", {5, "x", "/jffs2/sub", "", ""},
     [](auto &r) { fs::create_directory(r.path("/jffs2/sub")); }, "a folder"},
    {"folder_missing", {5, "x", "/jffs2/none/x", "", ""}, {}, "does not exist"},
    {"target_is_the_package", {5, "x", kPkg, "", ""}, {}, "outside the writable folders"},
    {"relative_escape", {5, "x", "../../kt800-escaped", "", ""}, {}, "not a plain absolute path"},
    {"absolute_escape", {5, "x", "/../../kt800-escaped", "", ""}, {}, "not a plain absolute path"},
    {"escape_from_jffs2", {5, "x", "/jffs2/../../../kt800-escaped", "", ""}, {}, "not a plain"},
    {"partition_file", {5, "x", "/dev/mtd0", "", ""}, {}, "outside the writable folders"},
    {"trust_keys_dot", {5, "x", "/jffs2/./kt800-trust.keys", "", ""}, {}, "not a plain"},
    {"trust_keys_slashes", {5, "x", "/jffs2//kt800-trust.keys", "", ""}, {}, "not a plain"},
    {"trust_keys_dotdot", {5, "x", "/jffs2/../jffs2/kt800-trust.keys", "", ""}, {}, "not a plain"},
    {"trust_keys_by_symlink", {5, "x", "/jffs2/keys", "", ""},
     [](auto &r) { link(r, "kt800-trust.keys", "/jffs2/keys"); }, "a symbolic link"},
    {"target_is_a_link_out_of_the_board", {5, "x", "/jffs2/out", "", ""},
     [](auto &r) { link(r, "/etc/passwd", "/jffs2/out"); }, "a symbolic link"},
    {"target_is_a_dangling_link", {5, "x", "/jffs2/dangling", "", ""},
     [](auto &r) { link(r, "/jffs2/nowhere", "/jffs2/dangling"); }, "a symbolic link"},
    {"target_is_a_link_loop", {5, "x", "/jffs2/loop", "", ""},
     [](auto &r) { link(r, "loop", "/jffs2/loop"); }, "a symbolic link"},
    {"trust_keys_by_linked_folder", {5, "x", "/jffs2/linked/kt800-trust.keys", "", ""},
     [](auto &r) { link(r, ".", "/jffs2/linked"); }, "through a symbolic link"},
    {"trust_keys_by_hard_link", {5, "x", "/jffs2/keys", "", ""},
     [](auto &r) {
         // A hard link is no symbolic link and its path looks harmless, so only comparing the
         // files themselves can tell that it is the trust file. The expected text therefore names
         // the trust keys and not /jffs2/keys.
         fs::create_hard_link(r.path(UPDATE_TRUST_KEYS), r.path("/jffs2/keys"));
     },
     "targets /jffs2/kt800-trust.keys"},
    {"image_naming_the_trust_keys", {3, "x", UPDATE_TRUST_KEYS, "", ""}, {},
     "targets /jffs2/kt800-trust.keys"},
    {"journal", {5, "x", "/jffs2/kt800-update.journal", "", ""}, {}, "targets /jffs2/kt800-update.journal"},
    {"staging_name", {5, "x", "/jffs2/.kt800-stage.0.launcher.sh", "", ""}, {}, "keeps for itself"},
    {"unknown_type", {0, "x", "", "", ""}, {}, "unknown type 0"},
    {"negative_type", {-1, "x", "", "", ""}, {}, "unknown type -1"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Every file, folder and link of the board root (the log aside) and what it
// holds.
std::map<std::string, std::string> tree(const kt800test::BoardRoot &root)
{
    // Sorted by path, so two snapshots compare equal whatever order the directories are read in.
    std::map<std::string, std::string> t;
    // The iterator does not descend into linked folders by default. Without that, the row that
    // links /jffs2/linked to "." would walk the same folder over and over.
    for (auto it = fs::recursive_directory_iterator(root.dir()); it != fs::end(it); ++it) {
        const std::string rel = it->path().string().substr(root.dir().size());
        if (rel == "/board.log")
            continue;
        // Links are tested first because is_regular_file follows them: it would read the host's
        // /etc/passwd through one row's link and throw on the link that points at itself.
        if (it->is_symlink())
            t[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            t[rel] = kt800test::read_file(it->path().string());
        else
            t[rel] = "folder";
    }
    return t;
}

class BoardRefusal : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        kt800test::provision_device(root);
        appstate_set_curstate(APP_STATE_RUN);
    }
    // gtest builds a new fixture, and with it a new BoardRoot, for every row.
    kt800test::BoardRoot root;
};

}  // namespace

TEST_P(BoardRefusal, RefusedBeforeAnyChangeAndByVerify)
{
    const Row &row = GetParam();
    // Calling an empty std::function throws, hence the test.
    if (row.setup)
        row.setup(root);
    // A good item first: it too stays unwritten.
    kt800test::build_package(root, kPkg, "KT800", {{5, "new\n", "/jffs2/new.bin", "", ""}, row.item},
                             &kt800test::dev_key());
    // Taken after the setup and the package are in place, so neither counts as a change made by
    // the update.
    const auto before = tree(root);
    const std::string log_before = root.read("/board.log");

    testing::internal::CaptureStdout();
    // The start itself succeeds even for a bad package. The refusal shows only in the state, once
    // the updating flag has dropped to 0.
    ASSERT_EQ(updatearg_start(kPkg), 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (appstate_get_updating() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(updatearg_get_state(), 4);
    // Compared inside EXPECT_TRUE so that a failure does not print the contents of every file.
    EXPECT_TRUE(tree(root) == before);
    EXPECT_EQ(root.read("/board.log"), log_before);  // no command ran
    EXPECT_FALSE(fs::exists(fs::path(root.dir()).parent_path() / "kt800-escaped"));
    // Items count from 0, so this is the row's item and not the good one. The trailing space keeps
    // "item 10" from matching.
    EXPECT_NE(out.find("update: item 1 "), std::string::npos) << out;
    EXPECT_NE(out.find(row.why), std::string::npos) << out;
    EXPECT_NE(out.find(", package refused\n"), std::string::npos) << out;

    // kt800pkg, with the same trust keys and the board's files.
    const auto trust = kt800pkg::read_public_keys(UPDATE_TRUST_KEYS);
    kt800pkg::VerifyOptions vo;
    // Only a pointer is stored, so the key vector must outlive the verification. The keys were
    // read while the path map was still set, since their path is a board path.
    vo.trust = &trust;
    vo.model = "KT800";
    // As `kt800pkg verify --root` on the host, where no board path map is.
    libqvupk_set_path_map(nullptr);
    vo.root = root.dir();
    const kt800pkg::Verdict v = kt800pkg::verify_package(root.path(kPkg), vo);
    // The map is shared by the whole process, so it is put back for the tests that follow.
    libqvupk_set_path_map([](const char *p, char *out, size_t len) {
        snprintf(out, len, "%s", board_path(p).c_str());
    });
    // This code sets a refusal by the board apart from a bad signature or an untrusted key.
    EXPECT_EQ(v.result, PKG_ERR_BOARD);
    EXPECT_NE(v.why.find("item 1 "), std::string::npos) << v.why;
    EXPECT_NE(v.why.find(row.why), std::string::npos) << v.why;
}

// gtest accepts only letters, digits and underscores in these names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Packages, BoardRefusal, testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The device reads 16 keys of its trust file; kt800pkg verify with the
// same file trusts no more.
TEST(TrustFile, KeysAfterTheSixteenthAreNotTrusted)
{
    kt800test::BoardRoot root;
    kt800test::provision_device(root);
    std::string keys;
    // Each filler line is 63 letters and a digit, 64 characters in all. The digit wraps after ten
    // keys, so some lines repeat, and repeats still take up a place.
    for (int i = 0; i < UPDATE_TRUST_MAX; ++i)
        keys += std::string(63, 'a') + static_cast<char>('0' + i % 10) + "\n";
    // The key that really signs the package comes right after the last place the device reads.
    keys += kt800test::read_file(kt800test::dev_public_key_file());
    root.write(UPDATE_TRUST_KEYS, keys);
    kt800test::build_package(root, kPkg, "KT800", {{5, "new\n", "/jffs2/new.bin", "", ""}},
                             &kt800test::dev_key());
    const auto before = kt800test::device_image(root);

    ASSERT_EQ(updatearg_start(kPkg), 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (appstate_get_updating() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(updatearg_get_state(), 4);
    EXPECT_TRUE(kt800test::device_image(root) == before);

    const auto trust = kt800pkg::read_public_keys(UPDATE_TRUST_KEYS);
    // The reader returns all 17 keys, repeats included, so the limit of 16 is applied in
    // verify_package.
    ASSERT_EQ(trust.size(), 17u);
    kt800pkg::VerifyOptions vo;
    vo.trust = &trust;
    EXPECT_EQ(kt800pkg::verify_package(kPkg, vo).result, PKG_ERR_UNTRUSTED);
}

// And a package that fits is one both accept.
TEST(BoardCheck, AFittingPackageIsAcceptedByVerify)
{
    kt800test::BoardRoot root;
    kt800test::provision_device(root);
    fs::create_directory(root.path("/jffs2/sub"));
    // Both images fill their partitions to the last byte, and the third item goes into a folder
    // that exists, unlike the one in folder_missing.
    kt800test::build_package(root, kPkg, "KT800",
                             {{1, kt800test::pattern(0x400000, 1), "", "", ""},
                              {3, kt800test::pattern(0x100000, 2), "", "", ""},
                              {5, "new\n", "/jffs2/sub/new.bin", "", ""},
                              {5, "#!/bin/sh\n", "/jffs2/launcher.sh", "", ""}},
                             &kt800test::dev_key());
    const auto trust = kt800pkg::read_public_keys(UPDATE_TRUST_KEYS);
    kt800pkg::VerifyOptions vo;
    vo.trust = &trust;
    vo.root = "";
    const kt800pkg::Verdict v = kt800pkg::verify_package(kPkg, vo);
    EXPECT_EQ(v.result, 0) << v.why;
}
