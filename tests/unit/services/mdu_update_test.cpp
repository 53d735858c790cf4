#include "services/mdu_update.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "state/appstate.h"
#include "tests/support/update_fixture.h"
#include "updatepkg/libqvupdate.h"

using kt800test::TestItem;

// The install's renames, caught here so that a test can make one fail
// half-way. Everything else goes to the system.
namespace {
std::string g_fail_rename_onto;  // a host path ending so fails
}

extern "C" int rename(const char *from, const char *to)
{
    const size_t n = strlen(to), k = g_fail_rename_onto.size();
    if (k > 0 && n >= k && g_fail_rename_onto == to + n - k) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kPkg = "/tmp/update.bin";

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s)
{
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class UpdateTask : public testing::Test {
protected:
    void SetUp() override
    {
        kt800test::provision_device(root);
        appstate_set_curstate(APP_STATE_RUN);
    }
    void build(const std::vector<TestItem> &items, const kt800pkg::SecretKey *key,
               const std::string &model = "KT800")
    {
        kt800test::build_package(root, kPkg, model, items, key);
    }
    // Starts the update and waits for its thread to give up the flag.
    void run_to_end()
    {
        ASSERT_EQ(updatearg_start(kPkg), 0);
        ASSERT_TRUE(wait_until([] { return appstate_get_updating() == 0; }));
    }
    std::string flash(const char *dev, size_t n) { return root.read(dev).substr(0, n); }

    kt800test::BoardRoot root;
};

}  // namespace

TEST_F(UpdateTask, IdleBeforeAnyUpload) { EXPECT_EQ(updatearg_get_state(), 0); }

TEST_F(UpdateTask, AppliesEveryItemThenRequestsTheReboot)
{
    const std::string rootfs = kt800test::pattern(4097, 1);
    const std::string kernel = kt800test::pattern(70000, 2);  // more than one erase block
    const std::string launcher = "#!/bin/sh\necho new launcher\n";
    build({{1, rootfs, "", "rootfs", ""},
           {3, kernel, "", "kernel", ""},
           {2, "no partition", "", "", ""},
           {11, "reset", "", "", ""},
           {10, "echo \"$0\" > jffs2/script-ran\n", "", "", ""},
           {5, launcher, "/jffs2/launcher.sh", "", ""}},
          &kt800test::dev_key(), "KORVAN");
    const std::string package = root.read(kPkg);
    // A refused update first, so that the start is seen to clear its state 4.
    root.write("/tmp/refused.bin", "not a package");
    ASSERT_EQ(updatearg_start("/tmp/refused.bin"), 0);
    ASSERT_TRUE(wait_until([] { return appstate_get_updating() == 0; }));
    ASSERT_EQ(updatearg_get_state(), 4);
    std::filesystem::remove(root.path("/tmp/refused.bin"));

    testing::internal::CaptureStdout();
    ASSERT_EQ(updatearg_start(kPkg), 0);
    // The flag is taken at once: a second start is refused.
    EXPECT_EQ(updatearg_start(kPkg), -1);

    std::vector<int> states{updatearg_get_state()};
    Clock::time_point applied{};
    ASSERT_TRUE(wait_until([&] {
        const int s = updatearg_get_state();
        if (s != states.back()) {
            states.push_back(s);
            if (s == 3) {
                applied = Clock::now();
                // Until the reboot, too, and the state stays as it is.
                EXPECT_EQ(updatearg_start(kPkg), -1);
                EXPECT_EQ(updatearg_get_state(), 3);
            }
        }
        return appstate_get_curstate() == APP_STATE_EXIT || s == 4;
    }));
    const auto reboot_after = Clock::now() - applied;
    const std::string out = testing::internal::GetCapturedStdout();

    // 0 lasts only until the thread begins; whether it is seen is chance.
    if (states.front() == 0)
        states.erase(states.begin());
    EXPECT_EQ(states, (std::vector<int>{1, 3}));
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_EXIT);
    EXPECT_GE(reboot_after, 2900ms);  // requested 3 s after state 3, not before
    EXPECT_EQ(appstate_get_updating(), 0);
    EXPECT_EQ(updatearg_get_state(), 3);
    EXPECT_NE(out.find("================  update_devState = 3 ================="), std::string::npos);

    // Flash images where they belong; the rest of each partition erased.
    EXPECT_EQ(flash("/dev/mtd2", rootfs.size()), rootfs);
    EXPECT_EQ(root.read("/dev/mtd2").find_first_not_of('\xff', rootfs.size()), std::string::npos);
    EXPECT_EQ(flash("/dev/mtd0", kernel.size()), kernel);
    const std::string log = root.read("/board.log");
    EXPECT_NE(log.find("flash_eraseall -j /dev/mtd2"), std::string::npos);
    EXPECT_NE(log.find("flashcp /tmp/updatetmp.0.bin /dev/mtd2"), std::string::npos);
    EXPECT_NE(log.find("flashcp /tmp/updatetmp.1.bin /dev/mtd0"), std::string::npos);
    EXPECT_EQ(count(log, "shell: flashcp"), 2u);  // type 2 has no partition

    EXPECT_FALSE(root.exists("/jffs2/ConfAudio.json"));
    const std::string ran = root.read("/jffs2/script-ran");  // the script's own path
    EXPECT_EQ(ran.substr(ran.size() - 20), "/tmp/updatetmp.4.sh\n") << ran;
    EXPECT_FALSE(root.exists("/jffs2/VoDodezIve.tar.gz"));
    EXPECT_EQ(root.read("/jffs2/launcher.sh"), launcher);
    struct stat st;
    ASSERT_EQ(stat(root.path("/jffs2/launcher.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // The trust keys are the device's own; the package stays where it was.
    EXPECT_EQ(root.read(UPDATE_TRUST_KEYS), kt800test::read_file(kt800test::dev_public_key_file()));
    EXPECT_EQ(kt800test::device_image(root).tmp_files, std::vector<std::string>{"update.bin"});
    // Nothing staged is left, and the journal went with the last step.
    EXPECT_EQ(kt800test::listing(root, "/jffs2"),
              (std::vector<std::string>{"kt800-trust.keys", "launcher.sh", "script-ran"}));
    EXPECT_EQ(root.read(kPkg), package);
}

namespace {

struct Refusal {
    const char *name;
    // Prepares the package (and the device) for the case.
    std::function<void(kt800test::BoardRoot &)> setup;
    const char *line;  // printed
};

const std::vector<TestItem> kItems = {
    {1, kt800test::pattern(5000, 3), "", "", ""},
    {5, "new file\n", "/jffs2/new.bin", "", ""},
    {10, "echo ran > jffs2/script-ran\n", "", "", ""},
};

void build_signed(kt800test::BoardRoot &root, const std::vector<TestItem> &items = kItems,
                  const std::string &model = "KT800")
{
    kt800test::build_package(root, kPkg, model, items, &kt800test::dev_key());
}

// Changes one byte of the package and signs it again, so that only the
// digest check can find the change.
void resigned_with_byte_flipped(kt800test::BoardRoot &root, size_t offset)
{
    kt800test::build_package(root, kPkg, "KT800", kItems, nullptr);
    std::string b = root.read(kPkg);
    b[offset] ^= 0x10;
    root.write(kPkg, b);
    kt800pkg::sign_package(kPkg, kPkg, kt800test::dev_key(), false);
}

const size_t kFirstData = sizeof(PkgHead) + sizeof(PkgItemHead);
const size_t kLastData =
    kFirstData + kItems[0].data.size() + kItems[1].data.size() + 2 * sizeof(PkgItemHead);

const std::vector<Refusal> kRefusals = {
    {"model_KT300", [](auto &r) { build_signed(r, kItems, "KT300"); },
     "update: package for model \"KT300\", refused"},
    {"unsigned", [](auto &r) { kt800test::build_package(r, kPkg, "KT800", kItems, nullptr); },
     "update: package not signed, refused"},
    {"another_key",
     [](auto &r) { kt800test::build_package(r, kPkg, "KT800", kItems, &kt800test::other_key()); },
     "update: package signed by an unknown key, refused"},
    {"bad_signature",
     [](auto &r) {
         build_signed(r);
         std::string b = r.read(kPkg);
         b[b.size() - 1] ^= 1;
         r.write(kPkg, b);
     },
     "update: bad package signature, refused"},
    {"no_trust_file",
     [](auto &r) {
         build_signed(r);
         std::filesystem::remove(r.path(UPDATE_TRUST_KEYS));
     },
     "update: no trust key in /jffs2/kt800-trust.keys, package refused"},
    {"trust_file_without_keys",
     [](auto &r) {
         build_signed(r);
         r.write(UPDATE_TRUST_KEYS, "# no key\n");
     },
     "update: no trust key in /jffs2/kt800-trust.keys, package refused"},
    {"first_item_digest", [](auto &r) { resigned_with_byte_flipped(r, kFirstData); },
     "update: item digest mismatch, package refused"},
    {"last_item_digest", [](auto &r) { resigned_with_byte_flipped(r, kLastData + 3); },
     "update: item digest mismatch, package refused"},
    {"bad_structure",
     [](auto &r) {
         build_signed(r);
         std::string b = r.read(kPkg);
         kt800test::put_u32(b, 412, 0);
         r.write(kPkg, b);
     },
     "update: bad package header, refused"},
    {"item_targets_trust_file",
     [](auto &r) { build_signed(r, {kItems[0], {5, "mine\n", UPDATE_TRUST_KEYS, "", ""}}); },
     "update: item 1 targets /jffs2/kt800-trust.keys, package refused"},
    {"item_targets_trust_file_by_another_name",
     [](auto &r) {
         std::filesystem::create_symlink("kt800-trust.keys", r.path("/jffs2/keys"));
         build_signed(r, {{5, "mine\n", "/jffs2/../jffs2/keys", "", ""}});
     },
     "update: item 0 targets /jffs2/../jffs2/keys, not a plain absolute path, package refused"},
    {"no_package", [](auto &) {}, "update: package cannot be opened, refused"},
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class UpdateRefusal : public UpdateTask, public testing::WithParamInterface<Refusal> {};

}  // namespace

// Every refusal: state 4, the flag free again for the next upload, no reboot, one line saying
// why, and the device as it was.
TEST_P(UpdateRefusal, LeavesTheDeviceUntouched)
{
    GetParam().setup(root);
    const std::string log_before = root.read("/board.log");
    const kt800test::DeviceImage before = kt800test::device_image(root);

    testing::internal::CaptureStdout();
    run_to_end();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(updatearg_get_state(), 4);
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_RUN);
    EXPECT_TRUE(kt800test::device_image(root) == before);
    EXPECT_EQ(root.read("/board.log"), log_before);  // no command ran
    EXPECT_NE(out.find(std::string(GetParam().line) + "\n"), std::string::npos) << out;
    // The host's query gets the console's words for it.
    char reason[UPDATE_REASON_LEN];
    EXPECT_NE(updatearg_get_refusal(reason, sizeof reason), 0);
    const std::string line = GetParam().line;
    EXPECT_TRUE(line == "update: " + std::string(reason) + ", refused" ||
                line == "update: " + std::string(reason) + ", package refused")
        << reason;
}

INSTANTIATE_TEST_SUITE_P(Packages, UpdateRefusal, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// Each item type's action, called as the package library calls it.
TEST_F(UpdateTask, ItemActions)
{
    const std::string image = kt800test::pattern(1000, 4);
    struct Row {
        int type;
        const char *dev;   // partition that must hold the image, or null
        bool image_kept;   // the handed-over file is left alone
    };
    for (const Row &r : std::vector<Row>{{1, "/dev/mtd2", false}, {3, "/dev/mtd0", false},
                                         {2, nullptr, true}, {4, nullptr, true}}) {
        SCOPED_TRACE(r.type);
        root.write("/tmp/updatetmp.bin", image);
        const std::string log_before = root.read("/board.log");
        EXPECT_EQ(update_copycb("/tmp/updatetmp.bin", "", r.type, "", "", 0), 0);
        EXPECT_EQ(root.exists("/tmp/updatetmp.bin"), r.image_kept);
        if (r.dev != nullptr)
            EXPECT_EQ(flash(r.dev, image.size()), image);
        else
            EXPECT_EQ(root.read("/board.log"), log_before);
    }
    EXPECT_EQ(UpdateMtd(4, "/tmp/updatetmp.bin"), -1);

    // Type 11 removes the settings file; a second time there is nothing to
    // remove and that is no failure.
    EXPECT_EQ(update_copycb("/tmp/x", "", 11, "", "", 0), 0);
    EXPECT_FALSE(root.exists("/jffs2/ConfAudio.json"));
    EXPECT_EQ(update_copycb("/tmp/x", "", 11, "", "", 0), 0);

    // A script's exit status is ignored.
    root.write("/tmp/updatetmp.sh", "echo ran > jffs2/script-ran\nexit 3\n");
    EXPECT_EQ(update_copycb("/tmp/updatetmp.sh", "", 10, "", "", 0), 0);
    EXPECT_EQ(root.read("/jffs2/script-ran"), "ran\n");
}

// A script installed at a target path full of shell characters runs as
// itself: the path is an argument of the shell, not a command line.
TEST_F(UpdateTask, ScriptPathIsNoCommand)
{
    const std::string path = "/jffs2/a;touch pwned;$(touch pwned2).sh";
    root.write(path, "echo ran > jffs2/script-ran\n");
    EXPECT_EQ(update_copycb(path.c_str(), path.c_str(), 10, "", "", 0), 0);
    EXPECT_EQ(root.read("/jffs2/script-ran"), "ran\n");
    EXPECT_FALSE(root.exists("/pwned"));
    EXPECT_FALSE(root.exists("/pwned2"));
}

// A failure while items are staged leaves everything as it was: nothing
// staged stays behind, the application is still there, no journal.
TEST_F(UpdateTask, FailureWhileStagingChangesNothing)
{
    build_signed(root, {{5, "#!/bin/sh\necho new\n", "/jffs2/launcher.sh", "", ""},
                        {1, kt800test::pattern(3000, 9), "", "", ""},
                        {5, "x", "/jffs2/x", "", ""}});
    // The staging name of item 2 is taken by a folder: it cannot be written.
    std::filesystem::create_directory(root.path("/jffs2/.kt800-stage.2.x"));
    const kt800test::DeviceImage before = kt800test::device_image(root);
    testing::internal::CaptureStdout();
    run_to_end();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(updatearg_get_state(), 4);
    EXPECT_EQ(appstate_get_curstate(), APP_STATE_RUN);
    EXPECT_TRUE(kt800test::device_image(root) == before);
    EXPECT_EQ(root.read("/board.log").find("flash"), std::string::npos);
    EXPECT_NE(out.find("update: an item cannot be staged; nothing is applied\n"), std::string::npos)
        << out;
}

// Files are in place before the first partition is written or script runs.
TEST_F(UpdateTask, FilesAreInPlaceBeforeTheFirstAction)
{
    build_signed(root, {{10, "cat jffs2/launcher.sh > jffs2/seen; ls jffs2 > jffs2/listed\n", "", "", ""},
                        {5, "#!/bin/sh\necho new\n", "/jffs2/launcher.sh", "", ""}});
    run_to_end();
    EXPECT_EQ(updatearg_get_state(), 3);
    EXPECT_EQ(root.read("/jffs2/seen"), "#!/bin/sh\necho new\n");
    // The journal tells of the step; nothing staged is in sight any more.
    const std::string listed = root.read("/jffs2/listed");
    EXPECT_NE(listed.find("kt800-update.journal"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(PKG_STAGE_PREFIX), std::string::npos) << listed;
    EXPECT_FALSE(root.exists("/jffs2/VoDodezIve.tar.gz"));  // the package carried none
    EXPECT_FALSE(root.exists(UPDATE_JOURNAL));
}

// All file items go in or none do: a rename that fails half-way puts back
// every file renamed before it (and the application files the package
// removes) before state 4 is reported, and leaves no journal, nothing staged
// and no partition written.
TEST_F(UpdateTask, AFailedInstallPutsEveryFileBack)
{
    root.write("/jffs2/other", "old other\n");
    build_signed(root, {{5, "new archive", "/jffs2/VoDodezIve.tar.gz", "", ""},
                        {5, "new other\n", "/jffs2/other", "", ""},
                        {5, "brand new\n", "/jffs2/brand-new", "", ""},
                        {5, "fourth\n", "/jffs2/fourth", "", ""},
                        {1, kt800test::pattern(3000, 9), "", "", ""}});
    const kt800test::DeviceImage before = kt800test::device_image(root);
    const std::string other = root.read("/jffs2/other");
    const std::string mtd2 = root.read("/dev/mtd2");
    g_fail_rename_onto = "/jffs2/fourth";
    testing::internal::CaptureStdout();
    run_to_end();
    const std::string out = testing::internal::GetCapturedStdout();
    g_fail_rename_onto.clear();
    EXPECT_EQ(updatearg_get_state(), 4);
    EXPECT_TRUE(kt800test::device_image(root) == before) << out;
    EXPECT_EQ(root.read("/jffs2/other"), other);
    EXPECT_EQ(root.read("/dev/mtd2"), mtd2);
    EXPECT_FALSE(root.exists(UPDATE_JOURNAL));
    EXPECT_NE(out.find("update: /jffs2/fourth cannot be installed"), std::string::npos) << out;

    // Nothing is left for a start-up to find, and the package then goes in.
    testing::internal::CaptureStdout();
    update_recover();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    run_to_end();
    EXPECT_EQ(updatearg_get_state(), 3);
    EXPECT_EQ(root.read("/jffs2/other"), "new other\n");
    EXPECT_EQ(root.read("/jffs2/fourth"), "fourth\n");
}

// What a start-up does with what a cut left, by the journal's step: before
// the install, the staged files go; from the install on and until the
// update is done, the files before it come back (the old ones, and no new
// one); once it is done, the new ones stay. Without a journal, the update's
// own files a cut left (the journal's next version, a backup) go silently.
TEST_F(UpdateTask, StartUpUndoesOrFinishesTheInstallByTheJournal)
{
    auto hex = [](const std::string &s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) {
            snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    };
    const std::string journal_head = "package 0123456789abcdef0123456789abcdef\n";
    const std::string new_line = "new " + hex("/jffs2/added") + "\n";
    struct Row {
        const char *name;
        std::string journal;  // empty: none
        const char *launcher;  // afterwards
        bool added;            // /jffs2/added afterwards
        int state;
        const char *said;      // on the console; "" for nothing
    } rows[] = {
        {"staging", journal_head + "step stage\n", "new", true, UPDATE_STATE_INTERRUPTED,
         "the staged files are removed"},
        {"install", journal_head + "step install\n" + new_line, "old", false,
         UPDATE_STATE_INTERRUPTED, "the files before it are back"},
        {"apply", journal_head + "step apply 3\n" + new_line, "old", false,
         UPDATE_STATE_INTERRUPTED, "the files before it are back"},
        {"done", journal_head + "step done\n" + new_line, "new", true, 0, "was done"},
        {"no journal", "", "new", true, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        update_state_notify(0);
        // A cut in the install: the launcher replaced, its old file kept
        // under its backup name, a new file in place, and leftovers.
        root.write("/jffs2/launcher.sh", "old");
        std::filesystem::remove(root.path("/jffs2/.kt800-stage.old.launcher.sh"));
        std::filesystem::create_hard_link(root.path("/jffs2/launcher.sh"),
                                          root.path("/jffs2/.kt800-stage.old.launcher.sh"));
        root.write("/jffs2/.kt800-stage.tmp", "");
        std::filesystem::remove(root.path("/jffs2/launcher.sh"));
        root.write("/jffs2/launcher.sh", "new");
        root.write("/jffs2/added", "added");
        root.write("/jffs2/.kt800-stage.journal", "pack");
        if (r.journal.empty())
            std::filesystem::remove(root.path(UPDATE_JOURNAL));
        else
            root.write(UPDATE_JOURNAL, r.journal);

        testing::internal::CaptureStdout();
        update_recover();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(root.read("/jffs2/launcher.sh"), r.launcher);
        EXPECT_EQ(root.exists("/jffs2/added"), r.added);
        EXPECT_EQ(updatearg_get_state(), r.state);
        if (r.said[0] == '\0')
            EXPECT_EQ(out, "");
        else
            EXPECT_NE(out.find(r.said), std::string::npos) << out;
        EXPECT_FALSE(root.exists(UPDATE_JOURNAL));
        for (const std::string &f : kt800test::listing(root, "/jffs2"))
            EXPECT_NE(f.rfind(PKG_STAGE_PREFIX, 0), 0u) << f;
    }
}

// A start-up after a cut: the journal is reported, state 5 tells the host,
// and what the cut-off update staged is removed, nothing else.
TEST_F(UpdateTask, StartUpAfterACutReportsItAndCleansUp)
{
    std::filesystem::create_directories(root.path("/jffs2/sub"));
    root.write(UPDATE_JOURNAL, "package 0123456789abcdef0123456789abcdef\nstep apply 2\n");
    root.write("/jffs2/.kt800-stage.1.launcher.sh", "half");
    root.write("/jffs2/sub/.kt800-stage.3.f", "half");
    root.write("/jffs2/.kt800-stage.journal", "pack");
    const kt800test::DeviceImage before = kt800test::device_image(root);

    testing::internal::CaptureStdout();
    update_recover();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(updatearg_get_state(), UPDATE_STATE_INTERRUPTED);
    EXPECT_NE(out.find("update: the update of package 0123456789abcdef0123456789abcdef was "
                       "interrupted (step apply 2)"),
              std::string::npos)
        << out;
    EXPECT_EQ(kt800test::listing(root, "/jffs2/sub"), std::vector<std::string>{});
    EXPECT_FALSE(root.exists(UPDATE_JOURNAL));
    kt800test::DeviceImage after = kt800test::device_image(root);
    EXPECT_EQ(after.archive, before.archive);
    EXPECT_EQ(after.launcher, before.launcher);
    EXPECT_EQ(after.jffs2_files, (std::vector<std::string>{"ConfAudio.json", "VoDodezIve.tar.gz",
                                                           "kt800-trust.keys", "launcher.sh",
                                                           "sub"}));

    // Without a journal nothing is said; the next update starts from 0.
    testing::internal::CaptureStdout();
    update_recover();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    build_signed(root);
    run_to_end();
    EXPECT_EQ(updatearg_get_state(), 3);
}
