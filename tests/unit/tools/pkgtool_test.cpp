/*
 * Exercises the package library on real files: making and reading keys, parsing items and
 * manifests, then building, inspecting and signing packages. A plan goes through build_package
 * into a file, and inspect_package reads that file back into a report, in some tests after a byte
 * was changed on purpose. Refused input shows up as a kt800pkg::Error, whose text the tests
 * search, while a damaged package can still be inspected and carries its result codes in the
 * report. The numbers 432, 456, 40 and 120 used for offsets are sizes in the package format, so a
 * change of format has to be followed here.
 */
#include "tools/kt800pkg/pkgtool.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/board_root.h"
#include "tests/support/update_fixture.h"
#include "updatepkg/libqvupdate.h"

namespace fs = std::filesystem;
using kt800test::read_file;
using kt800test::write_file;

namespace {

// kt800pkg's paths are the host's own: no board root here.
class PkgTool : public testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "kt800pkg-test.XXXXXX").string();
        // mkdtemp writes the final name into tmpl itself. A fatal failure in SetUp keeps the test
        // body from running without a directory.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // Gives 0 for a file that is not there, so a missing key file fails the comparison with 0600.
    unsigned mode(const std::string &name) const
    {
        struct stat st;
        return stat(at(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Writes the three files and returns a valid plan for them. The sizes 5000, 8 and 100 go into
    // the offsets BuildAndInspect expects, so changing a file here means changing the sums there.
    kt800pkg::PackagePlan three_items()
    {
        write_file(at("rootfs.img"), kt800test::pattern(5000, 1));
        write_file(at("run.sh"), "echo hi\n");
        write_file(at("app.tar.gz"), kt800test::pattern(100, 2));
        kt800pkg::PackagePlan plan;
        plan.model = "KT800";
        plan.version1 = "1.0.7";
        plan.version2 = "build 42";
        // The values stand in the order type, file, target, text1, text2, param. The negative
        // param shows that the sign survives the package.
        plan.items = {{1, at("rootfs.img"), "", "rootfs", "", 0},
                      {10, at("run.sh"), "", "", "", -3},
                      {5, at("app.tar.gz"), "/jffs2/VoDodezIve.tar.gz", "app", "archive", 9}};
        return plan;
    }
    std::string dir;
};

// Turns a thrown kt800pkg::Error into its text, so that one search checks both that the call
// failed and why. An exception of another type passes through and fails the test.
template <typename F>
std::string error_of(F &&f)
{
    try {
        f();
    } catch (const kt800pkg::Error &e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST_F(PkgTool, KeygenKeepsTheSecretKeyPrivate)
{
    // With a mask of 0 the system takes no permission bits away, so 0600 can only come from keygen
    // itself. The mask belongs to the whole process and is put back right after.
    const mode_t old = umask(0);
    kt800pkg::keygen(at("k.key"), at("k.pub"), false);
    umask(old);
    EXPECT_EQ(mode("k.key"), 0600u);
    const kt800pkg::SecretKey sk = kt800pkg::read_secret_key(at("k.key"));
    EXPECT_EQ(kt800pkg::read_public_keys(at("k.pub")),
              std::vector<kt800pkg::PublicKey>{sk.public_key()});

    EXPECT_NE(error_of([&] { kt800pkg::keygen(at("k.key"), at("k.pub"), false); }).find("exists"),
              std::string::npos);
    // The refused call must leave the first key in its file.
    EXPECT_EQ(kt800pkg::read_secret_key(at("k.key")).public_key(), sk.public_key());

    // Replacing a file that someone made readable makes it private again.
    chmod(at("k.key").c_str(), 0644);
    kt800pkg::keygen(at("k.key"), at("k.pub"), true);
    EXPECT_EQ(mode("k.key"), 0600u);
    EXPECT_NE(kt800pkg::read_secret_key(at("k.key")).public_key(), sk.public_key());
}

// A key pair is made whole or not at all: an existing public key is not
// replaced under a new secret key, and a secret key whose public half
// cannot be written does not stay alone.
TEST_F(PkgTool, KeygenWritesBothFilesOrNeither)
{
    write_file(at("a.pub"), "someone's key\n");
    EXPECT_NE(error_of([&] { kt800pkg::keygen(at("a.key"), at("a.pub"), false); }).find("a.pub exists"),
              std::string::npos);
    EXPECT_EQ(kt800test::read_file(at("a.pub")), "someone's key\n");
    EXPECT_FALSE(std::filesystem::exists(at("a.key")));

    std::filesystem::create_directory(at("b.pub"));  // cannot be written, even with --force
    EXPECT_NE(error_of([&] { kt800pkg::keygen(at("b.key"), at("b.pub"), true); }).find("b.pub"),
              std::string::npos);
    // Whichever file is written first, no secret key may be left behind once the public one has
    // failed.
    EXPECT_FALSE(std::filesystem::exists(at("b.key")));
}

TEST_F(PkgTool, KeyFileErrors)
{
    kt800pkg::keygen(at("k.key"), at("k.pub"), false);
    // The file ends with a newline, so size() - 2 is the last digit. Swapping it for 0 or 1 keeps
    // it valid hex, and only the comparison with the seed's own public key can notice the change.
    std::string text = read_file(at("k.key"));
    // The last hex digit belongs to the public half stored beside the seed.
    text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
    write_file(at("damaged.key"), text);
    write_file(at("empty.key"), "# nothing\n");
    struct Row {
        std::function<void()> call;
        const char *message;
    };
    // The two kinds of file are also read crosswise: a public file holds no secret key, and a
    // secret file is not accepted as a list of public ones.
    const std::vector<Row> rows = {
        {[&] { kt800pkg::read_secret_key(at("none.key")); }, "cannot read"},
        {[&] { kt800pkg::read_secret_key(at("empty.key")); }, "no key in it"},
        {[&] { kt800pkg::read_secret_key(at("k.pub")); }, "no key in it"},
        {[&] { kt800pkg::read_secret_key(at("damaged.key")); }, "damaged secret key"},
        {[&] { kt800pkg::read_public_keys(at("none.pub")); }, "cannot read"},
        {[&] { kt800pkg::read_public_keys(at("k.key")); }, "no public key in it"},
    };
    for (const Row &r : rows)
        EXPECT_NE(error_of(r.call).find(r.message), std::string::npos) << r.message;
}

TEST_F(PkgTool, ItemsOnTheCommandLine)
{
    const kt800pkg::ItemPlan it =
        kt800pkg::parse_item("type=10,file=a.sh,target=/jffs2/a.sh,text1=x y,text2=z,param=-2");
    EXPECT_EQ(it.type, 10);
    EXPECT_EQ(it.file, "a.sh");
    EXPECT_EQ(it.target, "/jffs2/a.sh");
    EXPECT_EQ(it.text1, "x y");
    EXPECT_EQ(it.text2, "z");
    EXPECT_EQ(it.param, -2);
    // In turn: no type, no file, a type that is no number, an unknown field, a field without "=",
    // a type of 2^32, one more than 32 bits hold, and a number with a letter behind it.
    for (const char *bad : {"file=a", "type=1", "type=one,file=a", "type=1,file=a,colour=red",
                            "type=1,file", "type=4294967296,file=a", "type=1,file=a,param=1x"})
        EXPECT_NE(error_of([&] { kt800pkg::parse_item(bad); }), "(no error)") << bad;
}

// A relative file name is taken from the manifest's own directory, not from where the tool runs,
// and an absolute one stays as it is.
TEST_F(PkgTool, Manifest)
{
    fs::create_directory(at("m"));
    write_file(at("m/img.bin"), "image");
    write_file(at("m/pkg.json"),
               R"({"model": "KORVAN", "version1": "v1", "items": [
                    {"type": 1, "file": "img.bin", "text1": "t"},
                    {"type": 5, "file": "/abs/file", "target": "/jffs2/f", "param": 4}]})");
    const kt800pkg::PackagePlan plan = kt800pkg::read_manifest(at("m/pkg.json"));
    EXPECT_EQ(plan.model, "KORVAN");
    EXPECT_EQ(plan.version1, "v1");
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].file, at("m/img.bin"));  // beside the manifest
    EXPECT_EQ(plan.items[0].text1, "t");
    EXPECT_EQ(plan.items[1].file, "/abs/file");
    EXPECT_EQ(plan.items[1].param, 4);

    struct Row {
        const char *json;
        const char *message;
    };
    for (const Row &r : std::vector<Row>{
             {"{\"model\": \"KT800\",\n \"items\": [}", ":2:"},
             {"[]", "must be a JSON object"},
             {R"({"modle": "KT800"})", "unknown field \"modle\""},
             {R"({"items": {}})", "must be an array"},
             {R"({"items": [{"type": "1", "file": "a"}]})", "must be integers"},
             {R"({"items": [{"type": 1}]})", "needs \"file\""},
             {R"({"items": [{"type": 1, "file": "a", "size": 3}]})", "unknown field \"size\""},
             {R"({"model": 800})", "must be a string"},
         }) {
        write_file(at("bad.json"), r.json);
        EXPECT_NE(error_of([&] { kt800pkg::read_manifest(at("bad.json")); }).find(r.message),
                  std::string::npos)
            << r.json;
    }
    // A manifest that is not there has no position to point at.
    EXPECT_EQ(error_of([&] { kt800pkg::read_manifest(at("none.json")); }),
              "manifest: unable to open " + at("none.json") + ": No such file or directory");
}

TEST_F(PkgTool, BuildRefusesWhatThePackageCannotHold)
{
    write_file(at("empty"), "");
    write_file(at("one"), "1");
    struct Row {
        std::function<void(kt800pkg::PackagePlan &)> change;
        const char *message;
    };
    // Items are counted from 0 in the messages, so the missing file of items[1] is reported as
    // item 1. The model is one byte over the limit, and the last text is given its length so that
    // the zero byte inside is kept.
    const std::vector<Row> rows = {
        {[](auto &s) { s.items.clear(); }, "at least one item"},
        {[&](auto &s) { s.items[0].file = at("empty"); }, "is empty"},
        {[&](auto &s) { s.items[1].file = at("missing"); }, "item 1: cannot read"},
        {[](auto &s) { s.model = std::string(128, 'M'); }, "model is longer than 127 bytes"},
        {[](auto &s) { s.items[2].target = std::string(200, 't'); }, "item 2 target is longer"},
        {[](auto &s) { s.version2 = std::string("a\0b", 3); }, "zero byte"},
    };
    for (const Row &r : rows) {
        // A new plan for each row, or the change made by one row would still be there in the next.
        kt800pkg::PackagePlan plan = three_items();
        r.change(plan);
        EXPECT_NE(error_of([&] { kt800pkg::build_package(plan, at("p.pkg"), nullptr); }).find(r.message),
                  std::string::npos)
            << r.message;
        // A refused build leaves neither the package nor its .part file.
        EXPECT_FALSE(fs::exists(at("p.pkg")));
        EXPECT_FALSE(fs::exists(at("p.pkg.part")));
    }
    // 127 bytes is the most a text holds.
    kt800pkg::PackagePlan plan = three_items();
    plan.version1 = std::string(127, 'v');
    kt800pkg::build_package(plan, at("p.pkg"), nullptr);
    EXPECT_EQ(kt800pkg::inspect_package(at("p.pkg"), nullptr).version1, plan.version1);
}

TEST_F(PkgTool, BuildAndInspect)
{
    const kt800pkg::SecretKey &key = kt800test::other_key();
    kt800pkg::build_package(three_items(), at("p.pkg"), &key);
    const std::vector<kt800pkg::PublicKey> trust{key.public_key()};
    const kt800pkg::Report r = kt800pkg::inspect_package(at("p.pkg"), &trust);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.model, "KT800");
    EXPECT_EQ(r.version1, "1.0.7");
    EXPECT_EQ(r.version2, "build 42");
    ASSERT_EQ(r.items.size(), 3u);
    // The first item starts after 432 bytes. Its record takes 456, so its data begins at 888.
    EXPECT_EQ(r.items[0].offset, 432);
    EXPECT_EQ(r.items[0].size, 5000);
    EXPECT_EQ(r.items[1].param, -3);
    EXPECT_EQ(r.items[2].target, "/jffs2/VoDodezIve.tar.gz");
    EXPECT_EQ(r.items[2].text2, "archive");
    for (const auto &it : r.items)
        EXPECT_TRUE(it.digest_ok());
    EXPECT_TRUE(r.tail_found);
    // Each item adds its 456-byte record and its data: 432 + 1368 + 5108 = 6908. With the 40-byte
    // tail and the 120-byte signature the file comes to 7068 bytes.
    EXPECT_EQ(r.tail_offset, 432 + 3 * 456 + 5000 + 8 + 100);
    EXPECT_TRUE(r.sign.present);
    EXPECT_EQ(r.sign.key, key.public_key());
    EXPECT_EQ(r.file_size, r.tail_offset + 40 + 120);

    const std::vector<kt800pkg::PublicKey> dev{kt800test::dev_key().public_key()};
    // The same intact file, judged by a list that lacks the signer's key.
    EXPECT_EQ(kt800pkg::inspect_package(at("p.pkg"), &dev).result, PKG_ERR_UNTRUSTED);

    // A changed data byte: its item is shown as mismatched, the rest as read.
    std::string bytes = read_file(at("p.pkg"));
    // Byte 5887, the last one of the first item's data: the digest has to cover the data to its
    // very end.
    bytes[432 + 456 + 4999] ^= 1;
    write_file(at("bad.pkg"), bytes);
    const kt800pkg::Report bad = kt800pkg::inspect_package(at("bad.pkg"), &trust);
    // The change spoils the signature as well. The overall result names the digest, and the
    // signature's own result is kept apart in sign.result.
    EXPECT_EQ(bad.result, PKG_ERR_DIGEST);
    ASSERT_EQ(bad.items.size(), 3u);
    EXPECT_FALSE(bad.items[0].digest_ok());
    EXPECT_TRUE(bad.items[1].digest_ok());
    EXPECT_EQ(bad.sign.result, PKG_ERR_SIGNATURE);

    json_error_t err;
    json_t *j = json_loads(kt800pkg::report_json(bad).c_str(), 0, &err);
    ASSERT_NE(j, nullptr) << err.text;
    EXPECT_EQ(json_integer_value(json_object_get(j, "result")), PKG_ERR_DIGEST);
    json_t *items = json_object_get(j, "items");
    EXPECT_EQ(json_array_size(items), 3u);
    EXPECT_TRUE(json_is_false(json_object_get(json_array_get(items, 0), "digest_ok")));
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(j, "signature"), "valid")));
    json_decref(j);
    const std::string text = kt800pkg::report_text(bad);
    EXPECT_NE(text.find("MISMATCH"), std::string::npos);
    EXPECT_NE(text.find("result    item digest mismatch"), std::string::npos);
}

TEST_F(PkgTool, SignAndResign)
{
    kt800pkg::build_package(three_items(), at("p.pkg"), nullptr);
    const std::string unsigned_bytes = read_file(at("p.pkg"));
    EXPECT_FALSE(kt800pkg::inspect_package(at("p.pkg"), nullptr).sign.present);

    kt800pkg::sign_package(at("p.pkg"), at("s.pkg"), kt800test::dev_key());
    const std::vector<kt800pkg::PublicKey> dev{kt800test::dev_key().public_key()};
    const kt800pkg::Report r = kt800pkg::inspect_package(at("s.pkg"), &dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.sign.present);
    // Signing only appends: the unsigned package is found unchanged at the front of the signed
    // one.
    EXPECT_EQ(read_file(at("s.pkg")).substr(0, unsigned_bytes.size()), unsigned_bytes);

    // In place, with another key: the old signature is replaced, not kept.
    kt800pkg::sign_package(at("s.pkg"), at("s.pkg"), kt800test::other_key());
    const std::vector<kt800pkg::PublicKey> other{kt800test::other_key().public_key()};
    EXPECT_EQ(kt800pkg::inspect_package(at("s.pkg"), &other).result, 0);
    // One signature of 120 bytes, not two, although the package was signed twice.
    EXPECT_EQ(read_file(at("s.pkg")).size(), unsigned_bytes.size() + 120);

    std::string bad = unsigned_bytes;
    bad[432 + 456 + 10] ^= 1;  // item data
    write_file(at("bad.pkg"), bad);
    EXPECT_NE(error_of([&] { kt800pkg::sign_package(at("bad.pkg"), at("x.pkg"), kt800test::dev_key()); })
                  .find("item digest mismatch"),
              std::string::npos);
    // Ends at byte 1000, inside the first item's data, which runs from 888 to 5888.
    write_file(at("cut.pkg"), unsigned_bytes.substr(0, 1000));
    EXPECT_NE(error_of([&] { kt800pkg::sign_package(at("cut.pkg"), at("x.pkg"), kt800test::dev_key()); })
                  .find("bad structure"),
              std::string::npos);
    // Neither refusal may leave an output file, since a package must be whole before it is signed.
    EXPECT_FALSE(fs::exists(at("x.pkg")));
}
