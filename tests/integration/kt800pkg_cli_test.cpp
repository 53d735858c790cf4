// kt800pkg as users run it: exit codes, one-line errors, the JSON report,
// and kt800-sim's provisioning of the development trust key that packages
// signed with the development key need.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/sim_process.h"
#include "tests/support/update_fixture.h"
#include "updatepkg/libqvupdate.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs kt800pkg as a child process in a scratch folder and judges it by its exit code and by what
// it wrote on standard output and standard error. The fixture makes and removes the folder, and
// its run helper starts the program, waits for it and returns an Outcome. Packages are files that
// one run leaves for the next, so the order of runs within a test matters. The tests expect 0 for
// success, 1 for a refused package and 2 for bad arguments or input that cannot be read. The last
// two tests start kt800-sim instead and look at the files in its board root.
extern char **environ;

namespace {

struct Outcome {
    // Is -1 when the program could not be started or did not end by exiting, a value no real exit
    // code can take.
    int code;
    std::string out, err;
};

class Cli : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so the template has to be a writable string and
        // not a literal.
        std::string tmpl = (fs::temp_directory_path() / "kt800pkg-cli.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        // Set after mkdtemp has filled in the name. When the ASSERT above fails, SetUp returns
        // early and GoogleTest skips the test's body.
        dir = tmpl;
        kt800test::write_file(at("img.bin"), kt800test::pattern(5000, 5));
        kt800test::write_file(at("run.sh"), "echo hi\n");
    }
    void TearDown() override { fs::remove_all(dir); }
    // The child keeps the test's own working directory, so a bare file name would land outside the
    // scratch folder.
    std::string at(const std::string &name) const { return dir + "/" + name; }

    // Takes the arguments by value because it puts the program in front and hands out pointers
    // into the strings. It blocks until the child has ended. The next run overwrites the files out
    // and err, but an Outcome holds their text and stays valid.
    Outcome run(std::vector<std::string> args)
    {
        args.insert(args.begin(), KT800PKG_BIN);
        std::vector<char *> argv;
        // argv points into the strings of args, so args must not change from here until the child
        // is started.
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The redirections act in the child alone. O_TRUNC keeps the tail of a longer earlier
        // output from showing up behind a shorter new one.
        posix_spawn_file_actions_addopen(&fa, 1, at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, at("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        // If the spawn fails, waitpid is never called and this -1 stays. WIFEXITED is false for
        // it, since its low seven bits are not zero, and so the Outcome's code becomes -1 too.
        int status = -1;
        // posix_spawn returns 0 on success and an error number otherwise. No shell is involved, so
        // the commas and equals signs of an item reach the program unchanged.
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&fa);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kt800test::read_file(at("out")),
                kt800test::read_file(at("err"))};
    }
    // Item 0 is the image and item 1 the script, an order InspectAsJson relies on. A failed ASSERT
    // in here leaves this helper, not the test that called it.
    void build_signed(const std::string &pkg, const std::string &key)
    {
        ASSERT_EQ(run({"build", "-o", pkg, "--version1", "1.0.7", "-i", "type=1,file=" + at("img.bin"),
                       "-i", "type=10,file=" + at("run.sh") + ",text1=setup", "-k", key})
                      .code,
                  0);
    }
    std::string dir;
};

// A failure is one line on standard error, saying what went wrong.
void expect_one_line(const Outcome &r, const std::string &text)
{
    // Exactly one line break is wanted, so a silent failure is refused just like a message of
    // several lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

}  // namespace

TEST_F(Cli, KeysBuildSignVerify)
{
    // The name after -o is a stem: the secret key goes to mine.key and the public key to mine.pub.
    const Outcome k = run({"keygen", "-o", at("mine")});
    ASSERT_EQ(k.code, 0) << k.err;
    struct stat st;
    ASSERT_EQ(stat(at("mine.key").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so anything beyond read
    // and write for the owner fails.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The second run meets the pair from the first and must refuse, since --force is not given.
    // The steps below go on using that pair.
    expect_one_line(run({"keygen", "-o", at("mine")}), "exists (--force replaces it)");

    build_signed(at("p.pkg"), at("mine.key"));
    const Outcome ok = run({"verify", at("p.pkg"), "-k", at("mine.pub"), "--model", "KT800"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_NE(ok.out.find("ok, 2 items for KT800, signed by"), std::string::npos) << ok.out;

    // The development key is not this package's signer.
    const Outcome unknown = run({"verify", at("p.pkg"), "-k", kt800test::dev_public_key_file()});
    EXPECT_EQ(unknown.code, 1);
    expect_one_line(unknown, "signed by an unknown key");
    // Package and key are those of the accepted run above. The model alone differs, so it is the
    // reason for the refusal.
    EXPECT_EQ(run({"verify", at("p.pkg"), "-k", at("mine.pub"), "--model", "KT300"}).code, 1);
    // Without --model the device is a KT800.
    ASSERT_EQ(run({"build", "-o", at("k3.pkg"), "--model", "KT300", "-i", "type=1,file=" + at("img.bin"), "-k",
                   at("mine.key")})
                  .code,
              0);
    expect_one_line(run({"verify", at("k3.pkg"), "-k", at("mine.pub")}), "package for model \"KT300\"");
    EXPECT_EQ(run({"verify", at("k3.pkg"), "-k", at("mine.pub"), "--model", "KT300"}).code, 0);

    // Without -k, build leaves the package unsigned. Both checks of that state have to come before
    // sign, which changes u.pkg in place.
    ASSERT_EQ(run({"build", "-o", at("u.pkg"), "-i", "type=4,file=" + at("run.sh")}).code, 0);
    expect_one_line(run({"verify", at("u.pkg"), "-k", at("mine.pub")}), "not signed");
    EXPECT_EQ(run({"verify", at("u.pkg"), "--unsigned"}).code, 0);
    ASSERT_EQ(run({"sign", at("u.pkg"), "-k", kt800test::dev_secret_key_file()}).code, 0);
    EXPECT_EQ(run({"verify", at("u.pkg"), "-k", kt800test::dev_public_key_file()}).code, 0);
}

TEST_F(Cli, InspectAsJson)
{
    build_signed(at("p.pkg"), kt800test::dev_secret_key_file());
    const Outcome r = run({"inspect", at("p.pkg"), "--json", "-k", kt800test::dev_public_key_file()});
    ASSERT_EQ(r.code, 0) << r.err;
    json_error_t err;
    json_t *j = json_loads(r.out.c_str(), 0, &err);
    ASSERT_NE(j, nullptr) << err.text;
    // For a missing field jansson returns null, which EXPECT_STREQ reports as a difference instead
    // of crashing.
    EXPECT_STREQ(json_string_value(json_object_get(j, "version1")), "1.0.7");
    json_t *items = json_object_get(j, "items");
    ASSERT_EQ(json_array_size(items), 2u);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(items, 1), "text1")), "setup");
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(items, 0), "digest_ok")));
    // Item types are named by what a device does with them.
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(items, 0), "type_text")), "image for /dev/mtd2");
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(items, 1), "type_text")),
                 "shell script, run once every file is in place");
    EXPECT_TRUE(json_is_object(json_object_get(j, "trailer")));
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(j, "signature"), "trusted")));
    // The values fetched above are borrowed from j and end with it, so this one release is enough
    // and nothing may use them afterwards.
    json_decref(j);

    std::string bytes = kt800test::read_file(at("p.pkg"));
    // Flips one bit at offset 432 + 456 = 888 and leaves the length alone. No key is passed to
    // inspect below, so the exit code 1 does not come from a check of the signer.
    bytes[432 + 456] ^= 1;
    kt800test::write_file(at("bad.pkg"), bytes);
    const Outcome bad = run({"inspect", at("bad.pkg")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("MISMATCH"), std::string::npos) << bad.out;

    // Checked against a key, an unsigned package is refused and says so.
    const std::string good = kt800test::read_file(at("p.pkg"));
    // The signature record is the last sizeof(PkgSign) bytes of the file, so cutting it off leaves
    // an unsigned package. p.pkg is still intact here, as the flipped copy went to bad.pkg.
    kt800test::write_file(at("plain.pkg"), good.substr(0, good.size() - sizeof(PkgSign)));
    const Outcome plain = run({"inspect", at("plain.pkg"), "-k", kt800test::dev_public_key_file()});
    EXPECT_EQ(plain.code, 1);
    EXPECT_NE(plain.out.find("result    not signed"), std::string::npos) << plain.out;
}

// A byte behind a valid signature is told as what it is.
TEST_F(Cli, VerifyTellsBytesAfterTheSignature)
{
    build_signed(at("p.pkg"), kt800test::dev_secret_key_file());
    kt800test::write_file(at("p.pkg"), kt800test::read_file(at("p.pkg")) + "x");
    const Outcome r = run({"verify", at("p.pkg"), "-k", kt800test::dev_public_key_file()});
    EXPECT_EQ(r.code, 1);
    expect_one_line(r, "bytes after the signature record");
}

// verify checks the items against a board description, the KT800's by
// default, and with --root against a copy of the board's files.
TEST_F(Cli, VerifyChecksTheItemsAgainstTheBoard)
{
    // 0x100000 + 1 is 1048577 bytes, one more than the KT800's /dev/mtd0 holds, so this tests the
    // limit at its edge.
    kt800test::write_file(at("big.img"), std::string(0x100000 + 1, 'k'));
    const std::string key = kt800test::dev_secret_key_file(), pub = kt800test::dev_public_key_file();
    // Raises the limit for type 3 to 0x200000, or 2097152 bytes, under which the image of 1048577
    // bytes fits.
    kt800test::write_file(at("board"), "# a board with a larger kernel partition\n"
                                       "partition 3 /dev/mtd0 0x200000\n"
                                       "writable /data\n");
    // build makes the same check as verify, so it needs this board description too. Against the
    // default board it would refuse the image.
    ASSERT_EQ(run({"build", "-o", at("big.pkg"), "-k", key, "-i", "type=3,file=" + at("big.img"), "--board",
                   at("board")})
                  .code,
              0);
    const Outcome def = run({"verify", at("big.pkg"), "-k", pub});
    EXPECT_EQ(def.code, 1);
    expect_one_line(def, "item 0 is an image of 1048577 bytes, larger than /dev/mtd0 (1048576 bytes)");
    EXPECT_EQ(run({"verify", at("big.pkg"), "-k", pub, "--board", at("board")}).code, 0);

    ASSERT_EQ(run({"build", "-o", at("f.pkg"), "-k", key, "-i",
                   "type=5,file=" + at("run.sh") + ",target=/jffs2/sub/run.sh"}).code, 0);
    EXPECT_EQ(run({"verify", at("f.pkg"), "-k", pub}).code, 0);  // names only
    // Creates the writable folder but not sub inside it, so the target's own folder is what is
    // missing. Once sub is made below, the same command succeeds.
    fs::create_directories(at("root/jffs2"));
    const Outcome missing = run({"verify", at("f.pkg"), "-k", pub, "--root", at("root")});
    EXPECT_EQ(missing.code, 1);
    expect_one_line(missing, "in a folder that does not exist");
    fs::create_directories(at("root/jffs2/sub"));
    EXPECT_EQ(run({"verify", at("f.pkg"), "-k", pub, "--root", at("root")}).code, 0);

    // The line lacks its size. A board file that cannot be parsed gives 2, not 1, because nothing
    // has been decided about the package.
    kt800test::write_file(at("bad-board"), "partition 3 /dev/mtd0\n");
    const Outcome bad = run({"verify", at("f.pkg"), "-k", pub, "--board", at("bad-board")});
    EXPECT_EQ(bad.code, 2);
    expect_one_line(bad, "bad-board:1: partition TYPE DEV SIZE");
}

// build refuses what verify refuses, with the same words: the board check
// of a device's verification pass. --no-check builds it all the same, for a
// test of a device's refusal, and says so.
TEST_F(Cli, BuildRefusesWhatVerifyRefuses)
{
    kt800test::write_file(at("big.img"), std::string(0x100000 + 1, 'k'));
    const std::string key = kt800test::dev_secret_key_file(), pub = kt800test::dev_public_key_file();
    struct Row {
        std::string item;
        const char *says;  // null: it fits
    } rows[] = {
        {"type=1,file=" + at("img.bin"), nullptr},
        {"type=5,file=" + at("run.sh") + ",target=/jffs2/run.sh", nullptr},
        {"type=5,file=" + at("run.sh") + ",target=/etc/passwd",
         "item 0 targets /etc/passwd, outside the writable folders"},
        {"type=5,file=" + at("run.sh") + ",target=/jffs2/kt800-trust.keys",
         "item 0 targets /jffs2/kt800-trust.keys"},
        {"type=5,file=" + at("run.sh") + ",target=/jffs2/../etc/x",
         "item 0 targets /jffs2/../etc/x, not a plain absolute path"},
        {"type=5,file=" + at("run.sh") + ",target=/jffs2/.kt800-stage.x",
         "item 0 targets /jffs2/.kt800-stage.x, a name the update keeps for itself"},
        {"type=3,file=" + at("big.img"), "item 0 is an image of 1048577 bytes, larger than /dev/mtd0"},
        {"type=0,file=" + at("run.sh"), "item 0 has the unknown type 0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.item);
        // Clears what the row before left, as the check that a refused build writes no package
        // would otherwise find the old file. Removing a file that is not there is no error.
        fs::remove(at("x.pkg"));
        const Outcome built = run({"build", "-o", at("x.pkg"), "-k", key, "-i", r.item});
        if (r.says == nullptr) {
            EXPECT_EQ(built.code, 0) << built.err;
            EXPECT_EQ(run({"verify", at("x.pkg"), "-k", pub}).code, 0);
            continue;
        }
        EXPECT_EQ(built.code, 1);
        expect_one_line(built, r.says);
        EXPECT_FALSE(fs::exists(at("x.pkg")));
        // The same arguments with --no-check now succeed, and the reason for the refusal becomes a
        // single warning line. The package this writes is what verify is given next.
        const Outcome anyway = run({"build", "-o", at("x.pkg"), "-k", key, "-i", r.item, "--no-check"});
        EXPECT_EQ(anyway.code, 0);
        expect_one_line(anyway, std::string("built for a test: ") + r.says);
        const Outcome verified = run({"verify", at("x.pkg"), "-k", pub});
        EXPECT_EQ(verified.code, 1);
        expect_one_line(verified, r.says);
    }
}

TEST_F(Cli, ErrorsAreOneLineWithExitCode2)
{
    struct Row {
        std::vector<std::string> args;
        const char *text;
    };
    const std::vector<Row> rows = {
        {{"build", "-o", "x.pkg", "-i", "type=1,file=/no/such/file"}, "item 0: cannot read /no/such/file"},
        {{"build", "-o", "x.pkg", "-i", "type=1"}, "needs type= and file="},
        {{"build", "-o", "x.pkg", "-m", "/no/manifest.json"}, "manifest: unable to open /no/manifest.json"},
        {{"verify", "x.pkg"}, "verify needs --key"},
        {{"inspect", "/no/such.pkg"}, "cannot read /no/such.pkg"},
        {{"sign", "/no/such.pkg", "-k", "/no/key"}, "cannot read /no/key"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const Outcome out = run(r.args);
        EXPECT_EQ(out.code, 2);
        expect_one_line(out, r.text);
    }
    expect_one_line(run({"frobnicate"}), "kt800pkg: unknown command \"frobnicate\"");
    // The empty list in the middle is a run without any arguments, which must end in a one-line
    // error as well.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"frobnicate"}, {}, {"build", "--bogus"}}) {
        const Outcome out = run(args);
        EXPECT_EQ(out.code, 2);
        expect_one_line(out, "kt800pkg: ");
    }
    EXPECT_EQ(run({"--help"}).code, 0);
}

// kt800-sim provisions the development trust key, the flash partitions and
// stand-ins for the installed application; --trust-keys none leaves the
// board without a trust key.
TEST(SimUpdatePart, ProvisionsTheBoard)
{
    for (bool with_key : {true, false}) {
        SCOPED_TRACE(with_key);
        std::vector<std::string> args;
        if (!with_key)
            args = {"--trust-keys", "none"};
        kt800test::SimProcess sim(args);
        sim.send("x");
        // Typing x ends the application. The test asks merely that the wait did not fail, and does
        // not look at the exit code.
        ASSERT_NE(sim.wait(60s), -1);
        const std::string root = sim.root();
        EXPECT_EQ(fs::exists(root + "/jffs2/kt800-trust.keys"), with_key);
        if (with_key) {
            EXPECT_EQ(kt800test::read_file(root + "/jffs2/kt800-trust.keys"),
                      kt800test::read_file(kt800test::dev_public_key_file()));
        }
        const std::string mtd0 = kt800test::read_file(root + "/dev/mtd0");
        EXPECT_EQ(mtd0.size(), 0x100000u);
        // Each byte must be 0xFF, as erased flash reads. An empty file would pass this search too,
        // which is why the size is checked first.
        EXPECT_EQ(mtd0.find_first_not_of('\xff'), std::string::npos);
        EXPECT_EQ(fs::file_size(root + "/dev/mtd2"), 0x400000u);
        EXPECT_TRUE(fs::exists(root + "/jffs2/launcher.sh"));
        // The stand-in archive unpacks as an installed one does, so the
        // boot's recovery raises no alarm and keeps it as the last good one.
        EXPECT_EQ(system(("tar -tzf " + root + "/jffs2/VoDodezIve.tar.gz >/dev/null").c_str()), 0);
        EXPECT_EQ(kt800test::read_file(root + "/jffs2/last-good/VoDodezIve.tar.gz"),
                  kt800test::read_file(root + "/jffs2/VoDodezIve.tar.gz"));
        EXPECT_EQ(sim.output().find("kt800: "), std::string::npos) << sim.output();
    }
}

// A start of kt800-sim is a boot of the board: /tmp is empty again, and an
// archive and start script that an update removed stay removed.
TEST(SimUpdatePart, AStartIsABoot)
{
    // Declared outside both blocks, so that the board's files outlive the first simulator and can
    // be changed before the second one starts.
    std::string root;
    {
        kt800test::SimProcess first({});
        first.send("x");
        ASSERT_NE(first.wait(30s), -1);
        std::string tmpl = (fs::temp_directory_path() / "kt800-boot.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // Copies while the first simulator object still exists. The target folder is already
        // there, so the content of the root goes straight into it.
        fs::copy(first.root(), root, fs::copy_options::recursive);
    }
    fs::remove(root + "/jffs2/VoDodezIve.tar.gz");
    fs::remove(root + "/jffs2/launcher.sh");
    kt800test::write_file(root + "/tmp/left-over", "from before the reboot");
    {
        // Given an existing root, the simulator has to boot from what it finds there. The checks
        // follow once this block has ended the process.
        kt800test::SimProcess again({"--root", root});
        again.send("x");
        ASSERT_NE(again.wait(30s), -1);
    }
    EXPECT_FALSE(fs::exists(root + "/tmp/left-over"));
    EXPECT_FALSE(fs::exists(root + "/jffs2/VoDodezIve.tar.gz"));
    EXPECT_FALSE(fs::exists(root + "/jffs2/launcher.sh"));
    fs::remove_all(root);
}
