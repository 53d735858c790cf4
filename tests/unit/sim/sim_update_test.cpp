#include "sim/update/sim_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "services/mdu_update.h"
#include "sim/board/sim_board.h"
#include "tests/support/board_root.h"
#include "tests/support/update_fixture.h"

namespace fs = std::filesystem;

namespace {

// Returns a wait status, not a plain exit code: the code sits in bits 8 to 15, so exit 1 comes
// back as 256 and 127 as 32512. Tests therefore compare against the code shifted left by 8.
int shell(const std::string &command) { return board_system(command.c_str()); }

class SimUpdate : public testing::Test {
protected:
    // GoogleTest constructs the fixture, and with it root, before calling SetUp, so the board root
    // already exists when the update board is installed.
    void SetUp() override { sim::install_update_board(); }
    std::string mtd(const char *dev) { return root.read(dev); }
    kt800test::BoardRoot root;
};

}  // namespace

TEST_F(SimUpdate, PartitionsStartErased)
{
    for (const sim::FlashPartition &p : sim::flash_partitions()) {
        SCOPED_TRACE(p.dev);
        const std::string content = mtd(p.dev.c_str());
        // The size must be checked as well: an empty string also has no byte other than 0xFF and
        // would pass the next check alone.
        EXPECT_EQ(content.size(), p.size);
        EXPECT_EQ(content.find_first_not_of('\xff'), std::string::npos);
    }
}

TEST_F(SimUpdate, FlashToolsEraseAndWrite)
{
    const std::string image = kt800test::pattern(100000, 3);
    root.write("/tmp/img", image);
    EXPECT_EQ(shell("flash_eraseall -j /dev/mtd0"), 0);
    EXPECT_EQ(shell("flashcp /tmp/img /dev/mtd0"), 0);
    std::string m = mtd("/dev/mtd0");
    EXPECT_EQ(m.substr(0, image.size()), image);
    // The search starts just behind the image, so it covers only the tail, which has to stay
    // erased.
    EXPECT_EQ(m.find_first_not_of('\xff', image.size()), std::string::npos);

    // nandwrite over flash that was not erased clears bits only, as flash
    // does; after an erase the image reads back.
    const std::string other = kt800test::pattern(5000, 4);
    root.write("/tmp/other", other);
    EXPECT_EQ(shell("nandwrite -p /dev/mtd0 /tmp/other"), 0);
    // Each byte ends up as old AND new: 0xF0 written over 0x3C leaves 0x30. The tool still reports
    // success, so only reading back shows the mix.
    EXPECT_NE(mtd("/dev/mtd0").substr(0, other.size()), other);
    EXPECT_EQ(shell("flash_eraseall /dev/mtd0"), 0);
    EXPECT_EQ(mtd("/dev/mtd0").find_first_not_of('\xff'), std::string::npos);
    EXPECT_EQ(shell("nandwrite -p /dev/mtd0 /tmp/other"), 0);
    EXPECT_EQ(mtd("/dev/mtd0").substr(0, other.size()), other);

    const std::string log = root.read("/board.log");
    EXPECT_NE(log.find("flash: erased /dev/mtd0 (1048576 bytes)"), std::string::npos);
    EXPECT_NE(log.find("flash: flashcp wrote 100000 bytes of /tmp/img to /dev/mtd0"), std::string::npos);
    EXPECT_NE(log.find("flash: nandwrite wrote 5000 bytes of /tmp/other to /dev/mtd0"), std::string::npos);
}

TEST_F(SimUpdate, FlashToolRefusals)
{
    // One byte more than the 1048576 bytes of mtd0, while the next file fills it exactly; together
    // they pin the size limit from both sides.
    root.write("/tmp/big", std::string(0x100001, 'b'));
    root.write("/tmp/fits", std::string(0x100000, 'f'));
    root.write("/tmp/page", std::string(0x100000 - 100, 'p'));  // padded, it still fits
    const std::string before = mtd("/dev/mtd0");
    struct Row {
        const char *command;
        int status;  // exit code
    };
    // Exit 1 is a well-formed command that is refused; 127 is a command line that is not accepted,
    // here a missing target or nandwrite without -p.
    for (const Row &r : std::vector<Row>{{"flashcp /tmp/big /dev/mtd0", 1},
                                         {"nandwrite -p /dev/mtd0 /tmp/big", 1},
                                         {"flashcp /tmp/none /dev/mtd0", 1},
                                         {"flashcp /tmp/fits /dev/mtd1", 1},
                                         {"flash_eraseall /dev/mtd9", 1},
                                         {"flashcp /tmp/fits", 127},
                                         {"nandwrite /dev/mtd0 /tmp/fits", 127}}) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(shell(r.command), r.status << 8);
        // Compared after each row, so a refusal that had already written part of an image would
        // show.
        EXPECT_EQ(mtd("/dev/mtd0"), before);
    }
    EXPECT_NE(root.read("/board.log").find("(1048577 bytes) is larger than /dev/mtd0 (1048576 bytes)"),
              std::string::npos);
    EXPECT_EQ(shell("flashcp /tmp/fits /dev/mtd0"), 0);
    // The image just written fills the partition, and nandwrite cannot set bits again, so the
    // erase has to come between the two writes.
    EXPECT_EQ(shell("flash_eraseall /dev/mtd0"), 0);
    EXPECT_EQ(shell("nandwrite -p /dev/mtd0 /tmp/page"), 0);
}

TEST_F(SimUpdate, RemovalsStayInsideTheRoot)
{
    // The name begins with the root's own path, so a check that merely compared string prefixes
    // would take this folder for part of the root.
    const std::string outside = root.dir() + "-outside";
    fs::create_directories(outside + "/victim");
    kt800test::write_file(outside + "/victim/file", "keep");
    fs::create_directory_symlink(outside + "/victim", root.path("/jffs2/link"));
    fs::create_directories(root.path("/jffs2/dir/sub"));
    root.write("/jffs2/dir/sub/f", "x");
    root.write("/jffs2/a", "a");
    root.write("/app/rel", "r");

    struct Row {
        const char *command;
        int status;
    };
    for (const Row &r : std::vector<Row>{
             {"rm -rf /jffs2/link/file", 1},     // through a link that leads out
             {"rm -rf /../../" , 1},             // ".." stops at the board's "/", which stays
             {"rm -rf /", 1},
             {"rm -f /jffs2/dir", 1},            // a folder needs -r
             {"rm /jffs2/none", 1},
             {"rm -rf /jffs2/none", 0},
             {"rm -x /jffs2/a", 127},
         }) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(shell(r.command), r.status << 8);
    }
    EXPECT_EQ(kt800test::read_file(outside + "/victim/file"), "keep");
    EXPECT_TRUE(root.exists("/jffs2/a"));

    // Four cases in one command: a link as the last path component, a folder with contents, a ".."
    // that stays inside the root, and a relative name, which is looked up in /app.
    EXPECT_EQ(shell("rm -rf /jffs2/link /jffs2/dir /tmp/../jffs2/a rel"), 0);
    // symlink_status looks at the link itself. Following it would report a link left dangling as
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path("/jffs2/link"))));  // the link went
    EXPECT_EQ(kt800test::read_file(outside + "/victim/file"), "keep");      // not what it named
    EXPECT_FALSE(root.exists("/jffs2/dir"));
    EXPECT_FALSE(root.exists("/jffs2/a"));
    EXPECT_FALSE(root.exists("./rel"));
    // The folder is a sibling of the root, not inside it, so the test removes it itself.
    fs::remove_all(outside);
}

TEST_F(SimUpdate, ScriptsRunInTheRoot)
{
    // Checks three things at once: the relative path shows the working directory, the second line
    // needs KT800_BOARD_ROOT in the environment, and exit 5 must reach the caller.
    root.write("/tmp/s.sh", "pwd > jffs2/where\necho \"$1\" > \"$KT800_BOARD_ROOT/jffs2/arg\"\nexit 5\n");
    const char *const argv[] = {"/bin/sh", "/tmp/s.sh", "first", nullptr};
    EXPECT_EQ(board_exec(argv), 5 << 8);
    // The expected path is made canonical because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(root.read("/jffs2/where"), fs::canonical(root.dir()).string() + "\n");
    EXPECT_EQ(root.read("/jffs2/arg"), "first\n");
    EXPECT_NE(root.read("/board.log").find("exec: /bin/sh /tmp/s.sh first -> 5"), std::string::npos);
    // Only scripts by path: no "sh -c COMMAND".
    const char *const c[] = {"/bin/sh", "-c", "true", nullptr};
    EXPECT_EQ(board_exec(c), 127 << 8);
}

// Every board path stays inside the board root, and a link in it leads
// where it leads on the board, whose "/" is the root: an absolute target
// from there, ".." no higher. A path of the device's own that climbs above
// "/" by ".." maps to nothing and is logged. lstat sees a link as the link
// it is, wherever it leads.
TEST_F(SimUpdate, BoardPathsAreLookedUpAsOnTheBoard)
{
    const std::string outside = root.dir() + "-outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root.path("/jffs2/out"));
    fs::create_directory_symlink("/jffs2", root.path("/jffs2/in"));  // absolute: the board's /jffs2
    fs::create_directory_symlink(".", root.path("/jffs2/here"));
    fs::create_directory_symlink("../../../..", root.path("/jffs2/up"));
    fs::create_symlink("/etc/passwd", root.path("/jffs2/passwd"));
    fs::create_symlink("f", root.path("/jffs2/rel"));
    fs::create_symlink("loop-b", root.path("/jffs2/loop-a"));
    fs::create_symlink("/jffs2/loop-a", root.path("/jffs2/loop-b"));
    fs::create_symlink("self", root.path("/jffs2/self"));
    const std::string r = root.dir();
    struct Row {
        const char *path;
        std::string follow;    // empty: refused
        std::string nofollow;  // the same unless given
    };
    for (const Row &row : std::vector<Row>{
             {"../../x", "", ""},
             {"/../../x", "", ""},
             {"/jffs2/../../../x", "", ""},
             {"/jffs2/out/x", r + outside + "/x", ""},
             {"/jffs2/in/x", r + "/jffs2/x", ""},
             {"/jffs2/up/x", r + "/x", ""},
             {"/jffs2/../jffs2//a", r + "/jffs2/a", ""},
             {"/jffs2/here/a", r + "/jffs2/a", ""},
             {"./ConfAudio.json", r + "/app/ConfAudio.json", ""},
             {"sub/../f", r + "/app/f", ""},
             {"/jffs2/passwd", r + "/etc/passwd", r + "/jffs2/passwd"},
             {"/jffs2/rel", r + "/jffs2/rel", ""},  // the host follows it as the board does
             {"/jffs2/loop-a", "", r + "/jffs2/loop-a"},
             {"/jffs2/in/loop-b", "", r + "/jffs2/loop-b"},
             {"/jffs2/self", r + "/jffs2/self", ""},  // the host's lookup fails as the board's
         }) {
        SCOPED_TRACE(row.path);
        const std::string nofollow = row.nofollow.empty() ? row.follow : row.nofollow;
        EXPECT_EQ(sim::map_path(row.path), row.follow);
        EXPECT_EQ(std::string(board_path(row.path).c_str()), row.follow);
        EXPECT_EQ(std::string(board_path_nofollow(row.path).c_str()), nofollow);
    }
    struct stat st;
    ASSERT_EQ(lstat(board_path_nofollow("/jffs2/passwd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Writes through links land inside the root, where the board has them.
    for (const char *p : {"/jffs2/out/x", "/jffs2/passwd", "/jffs2/up/y"}) {
        const int fd = board_open(p, O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(root.exists("/y"));
    EXPECT_NE(root.read("/board.log").find("path refused: ../../x leaves the board root"),
              std::string::npos);
    // A flash tool is handed an image outside: nothing is written.
    EXPECT_NE(shell("flashcp /../../x /dev/mtd0"), 0);
    fs::remove_all(outside);
}

// The boot script's recovery of the application, run as the simulated
// board runs it before the application starts.
TEST_F(SimUpdate, BootRecoveryKeepsAndRestoresTheLastGoodApplication)
{
    const std::string script = KT800_SOURCE_DIR "/target/rootfs/etc/kt800/app-recovery.sh";
    // Runs the host's tar, hence the translated paths. ASSERT_EQ leaves only the lambda on
    // failure, not the test.
    auto archive = [&](const std::string &board, const std::string &content) {
        root.write("/tmp/content", content);
        const std::string cmd = "tar czf '" + root.path(board) + "' -C '" + root.path("/tmp") +
                                "' content";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    };
    auto recovery = [&](const char *what) { return sim::run_host_script(script, {what}); };
    const std::string a = "/jffs2/VoDodezIve.tar.gz", l = "/jffs2/launcher.sh";

    archive(a, "old");
    root.write(l, "old launcher");
    const std::string old_archive = root.read(a);
    ASSERT_EQ(recovery("restore"), 0);
    ASSERT_EQ(recovery("keep"), 0);
    EXPECT_EQ(root.read("/jffs2/last-good/VoDodezIve.tar.gz"), old_archive);
    EXPECT_EQ(root.read("/jffs2/last-good/launcher.sh"), "old launcher");

    // An update cut off half way: back to the last good pair.
    root.write(a, "half an archive");
    // Both halves of the pair are now bad, one cut short and one missing, and the journal marks
    // the update as unfinished.
    fs::remove(root.path(l));
    root.write(UPDATE_JOURNAL, "package 00\nstep install\n");
    ASSERT_EQ(recovery("restore"), 0);
    EXPECT_EQ(root.read(a), old_archive);
    EXPECT_EQ(root.read(l), "old launcher");
    ASSERT_EQ(recovery("keep"), 0);  // not while the journal is there
    // Removing the journal stands for the update's end; from here on restore must accept a sound
    // pair that differs from the last good one.
    fs::remove(root.path(UPDATE_JOURNAL));

    // A completed update: the new pair becomes the last good one.
    archive(a, "new");
    root.write(l, "new launcher");
    const std::string new_archive = root.read(a);
    ASSERT_EQ(recovery("restore"), 0);
    EXPECT_EQ(root.read(a), new_archive);
    ASSERT_EQ(recovery("keep"), 0);
    EXPECT_EQ(root.read("/jffs2/last-good/VoDodezIve.tar.gz"), new_archive);

    // An archive that does not unpack is replaced; one removed on purpose
    // by a completed update stays removed.
    root.write(a, "damaged");
    // There is no journal this time, so the archive's own condition has to trigger the
    // replacement.
    ASSERT_EQ(recovery("restore"), 0);
    EXPECT_EQ(root.read(a), new_archive);
    fs::remove(root.path(a));
    fs::remove(root.path(l));
    ASSERT_EQ(recovery("restore"), 0);
    EXPECT_FALSE(root.exists(a));
    EXPECT_FALSE(root.exists(l));
    // The whole listing is compared, so the kept pair must survive the removal and no stray file
    // may lie beside it.
    EXPECT_EQ(kt800test::listing(root, "/jffs2/last-good"),
              (std::vector<std::string>{"VoDodezIve.tar.gz", "launcher.sh"}));
}
