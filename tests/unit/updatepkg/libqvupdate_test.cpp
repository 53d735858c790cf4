/*
 * Feeds package images, whole or patched at known offsets, to the device-side update library on a
 * simulated board file system, and checks results, extracted files and callbacks. An update first
 * verifies the whole package and only then extracts item by item, calling back after each one;
 * many tests here rest on that order. The callbacks are plain functions, so they report through
 * globals that a test must clear itself when it updates more than once. Signed packages add a
 * trusted key, a check of single items and a hook that runs between verification and extraction.
 * The last tests cover the observer used for inspection and the key file reader.
 */
#include "updatepkg/libqvupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/sim_board.h"
#include "tests/support/update_fixture.h"

using kt800test::PackageImage;
using kt800test::TestItem;

namespace {

// One callback as it was seen, with the file's contents and mode at that moment. They are copied
// because a temporary file is gone once the callback has returned.
struct Call {
    std::string path, target;
    int type;
    std::string text1, text2;
    int param;
    std::string data;
    unsigned mode;
};

// The callback is a plain function; each test case runs in its own process.
std::vector<Call> g_calls;
// Index of the call that is to fail, counted from 0; the largest size_t means none, since no call
// gets that far.
size_t g_fail_at = SIZE_MAX;
int g_fail_value = 0;

// Stands in for the device's installer. It reads the extracted file while it still exists, going
// through map_path because path is a path on the board and not on the host. If the file cannot be
// examined, mode stays 0 and the mode check fails.
int record(const char *path, const char *target, int type, const char *text1, const char *text2,
           int param)
{
    Call c{path, target, type, text1, text2, param, kt800test::read_file(sim::map_path(path)), 0};
    struct stat st;
    if (stat(sim::map_path(path).c_str(), &st) == 0)
        c.mode = st.st_mode & 07777;
    g_calls.push_back(c);
    // The size less one is the index of the call just stored, so with g_fail_at set to 1 the
    // second call returns the failure value and the others return 0.
    return g_calls.size() - 1 == g_fail_at ? g_fail_value : 0;
}

// Between them the items cover a temporary image, a kept target file and a temporary script. The
// order of the fields is type, data, target, two texts and param.
const std::vector<TestItem> kThreeItems = {
    {1, kt800test::pattern(10, 1), "", "boot", "image", 7},
    {5, kt800test::pattern(4097, 2), "/jffs2/app.bin", "", "", 0},
    {10, "echo done\n", "", "", "", -1},
};

// Gives a text as its field is stored: cut or padded with zeros to the full length, then scrambled
// with its padding. A text as long as the field leaves no room for a zero, which a test below
// relies on.
std::string scrambled(const std::string &text)
{
    std::string field(PKG_TEXT_LEN, '\0');
    memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
    libqvupk_scramble(field.data(), field.size());
    return field;
}

class UpdatePkg : public testing::Test {
protected:
    kt800test::BoardRoot root;
    const std::string pkg = "/tmp/update.bin";

    PackageImage image(const std::vector<TestItem> &items = kThreeItems,
                       const std::string &model = "KT800", const kt800pkg::SecretKey *key = nullptr)
    {
        return kt800test::package_image(root, model, items, key);
    }
    // Puts the bytes in place as the package file and runs the update without a signature check,
    // returning the library's result unchanged.
    int update(const std::string &bytes, const char *model = "KT800")
    {
        root.write(pkg, bytes);
        return libqvupk_update(pkg.c_str(), model, "/tmp", record);
    }
    // Nothing extracted: no callback, no temporary or target file.
    void expect_untouched()
    {
        EXPECT_TRUE(g_calls.empty());
        // The package itself lies in /tmp and is the one file allowed there, so a forgotten
        // temporary file shows up in this list.
        EXPECT_EQ(kt800test::device_image(root).tmp_files, std::vector<std::string>{"update.bin"});
        EXPECT_FALSE(root.exists("/jffs2/app.bin"));
    }
};

}  // namespace

TEST(TextMapping, IsOneToOneAndNotTheIdentity)
{
    char all[256];
    // Every byte value occurs exactly once, so a repeated value in the output means that two
    // inputs map to the same byte and could not be told apart again.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    char field[256];
    memcpy(field, all, sizeof field);
    libqvupk_scramble(field, sizeof field);
    std::vector<bool> seen(256);
    int fixed = 0;
    for (int i = 0; i < 256; ++i) {
        const auto b = static_cast<uint8_t>(field[i]);
        EXPECT_FALSE(seen[b]) << "two bytes map to " << int(b);
        seen[b] = true;
        fixed += b == i;
    }
    // A few bytes may map to themselves, but not so many that the text would stay readable.
    EXPECT_LT(fixed, 8);
    libqvupk_unscramble(field, sizeof field);
    EXPECT_EQ(memcmp(field, all, sizeof field), 0);
}

TEST_F(UpdatePkg, ExtractsEveryItemInOrderWithItsFields)
{
    ASSERT_EQ(update(image().bytes), 0);
    // ASSERT, because the lines below index the calls directly.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].path, "/tmp/updatetmp.bin");
    EXPECT_EQ(g_calls[0].type, 1);
    EXPECT_EQ(g_calls[0].text1, "boot");
    EXPECT_EQ(g_calls[0].text2, "image");
    EXPECT_EQ(g_calls[0].param, 7);
    EXPECT_EQ(g_calls[1].path, "/jffs2/app.bin");
    EXPECT_EQ(g_calls[1].target, "/jffs2/app.bin");
    EXPECT_EQ(g_calls[2].path, "/tmp/updatetmp.sh");
    EXPECT_EQ(g_calls[2].param, -1);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_calls[i].data, kThreeItems[i].data);
        // Temporary and target files alike are made executable for everyone before the callback
        // sees them.
        EXPECT_EQ(g_calls[i].mode, 0777u);
    }
    // Temporary files go after their callback; a target file stays.
    EXPECT_EQ(root.read("/jffs2/app.bin"), kThreeItems[1].data);
    EXPECT_FALSE(root.exists("/tmp/updatetmp.bin"));
    EXPECT_FALSE(root.exists("/tmp/updatetmp.sh"));
    EXPECT_TRUE(root.exists(pkg));
}

TEST_F(UpdatePkg, OutputPathByTypeAndTarget)
{
    struct Row {
        int type;
        const char *target;
        const char *path;
        // Whether the file is still there after the update: target files stay, temporary ones are
        // removed.
        bool kept;
    };
    // A target decides the path except for type 1, which ignores it. Without one the temporary
    // name ends in .sh for type 10 and in .bin for the other types here, even a negative one.
    const std::vector<Row> rows = {
        {1, "/jffs2/ignored.bin", "/tmp/updatetmp.bin", false},  // flash images: always temporary
        {3, "", "/tmp/updatetmp.bin", false},
        {-4, "", "/tmp/updatetmp.bin", false},
        {10, "", "/tmp/updatetmp.sh", false},
        {10, "/jffs2/run.sh", "/jffs2/run.sh", true},
        {5, "/jffs2/launcher.sh", "/jffs2/launcher.sh", true},
        {4, "", "/tmp/updatetmp.bin", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " " + r.target);
        // The calls add up over repeated updates, so they are cleared before each row.
        g_calls.clear();
        ASSERT_EQ(update(image({{r.type, "data", r.target, "", ""}}).bytes), 0);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].path, r.path);
        EXPECT_EQ(root.exists(r.path), r.kept);
        EXPECT_FALSE(root.exists("/jffs2/ignored.bin"));
    }
}

TEST_F(UpdatePkg, ItemSizesAroundTheBuffer)
{
    // One byte, then just below, at and just above 4096, and 8193 for two full blocks and one byte
    // more. An error in handling the last partial block would change the data.
    for (size_t n : {1u, 4095u, 4096u, 4097u, 8193u}) {
        SCOPED_TRACE(n);
        g_calls.clear();
        const std::string data = kt800test::pattern(n, static_cast<uint32_t>(n));
        ASSERT_EQ(update(image({{5, data, "/jffs2/x.bin", "", ""}}).bytes), 0);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].data, data);
    }
}

TEST_F(UpdatePkg, ModelCheck)
{
    struct Row {
        const char *package_model;
        int result;
    };
    // The device calls itself KT800 in each row. KORVAN is accepted all the same, the comparison
    // minds upper and lower case, and an empty model matches nothing.
    for (const Row &r : std::vector<Row>{{"KORVAN", 0}, {"KT800", 0}, {"KT300", PKG_ERR_MODEL},
                                         {"kt800", PKG_ERR_MODEL}, {"", PKG_ERR_MODEL}}) {
        SCOPED_TRACE(r.package_model);
        g_calls.clear();
        EXPECT_EQ(update(image(kThreeItems, r.package_model).bytes), r.result);
        EXPECT_EQ(g_calls.size(), r.result == 0 ? 3u : 0u);
    }
}

// Every refusal of the verification pass comes before anything is written.
TEST_F(UpdatePkg, RefusalsBeforeAnyExtraction)
{
    const PackageImage img = image();
    const size_t item1 = img.item_offsets[1], item2 = img.item_offsets[2];
    const size_t tail = img.tail_offset;
    struct Row {
        const char *name;
        std::function<void(std::string &)> patch;
        int result;
    };
    // The patches use fixed places: in the header the size at 16, the model at 284 and the item
    // count at 412; in an item record the size at 16, the index at 24, the target at 292, the
    // digest at 420 and the data size at 436. A data size of 0x7FFFFFFF is the largest signed
    // 32-bit number, so adding an offset to it in 32 bits would overflow. A count of 2 makes the
    // third record stand where the trailer is expected.
    const std::vector<Row> rows = {
        {"empty file", [](std::string &b) { b.clear(); }, PKG_ERR_STRUCT},
        {"short header", [](std::string &b) { b.resize(431); }, PKG_ERR_STRUCT},
        {"header magic", [](std::string &b) { b[20] ^= 1; }, PKG_ERR_STRUCT},
        {"header size", [](std::string &b) { kt800test::put_u32(b, 16, 431); }, PKG_ERR_STRUCT},
        {"item count 0", [](std::string &b) { kt800test::put_u32(b, 412, 0); }, PKG_ERR_STRUCT},
        {"item count -1", [](std::string &b) { kt800test::put_u32(b, 412, 0xFFFFFFFF); },
         PKG_ERR_STRUCT},
        {"item count 4 of 3", [](std::string &b) { kt800test::put_u32(b, 412, 4); },
         PKG_ERR_STRUCT},
        {"item count 2 of 3", [](std::string &b) { kt800test::put_u32(b, 412, 2); },
         PKG_ERR_STRUCT},
        {"item 1 index 2", [&](std::string &b) { kt800test::put_u32(b, item1 + 24, 2); },
         PKG_ERR_STRUCT},
        {"item 1 size", [&](std::string &b) { kt800test::put_u32(b, item1 + 16, 457); },
         PKG_ERR_STRUCT},
        {"item 2 magic", [&](std::string &b) { b[item2 + 23] ^= 0x40; }, PKG_ERR_STRUCT},
        {"item 2 data size 0", [&](std::string &b) { kt800test::put_u32(b, item2 + 436, 0); },
         PKG_ERR_STRUCT},
        {"item 2 data size -5",
         [&](std::string &b) { kt800test::put_u32(b, item2 + 436, static_cast<uint32_t>(-5)); },
         PKG_ERR_STRUCT},
        {"item 1 data size past the end",
         [&](std::string &b) { kt800test::put_u32(b, item1 + 436, 0x7FFFFFFF); }, PKG_ERR_STRUCT},
        {"cut in the last item's data", [&](std::string &b) { b.resize(tail - 2); },
         PKG_ERR_STRUCT},
        {"no trailer", [&](std::string &b) { b.resize(tail); }, PKG_ERR_STRUCT},
        {"short trailer", [&](std::string &b) { b.resize(tail + 39); }, PKG_ERR_STRUCT},
        {"trailer size 41", [&](std::string &b) { kt800test::put_u32(b, tail + 16, 41); },
         PKG_ERR_STRUCT},
        {"trailer magic", [&](std::string &b) { b[tail + 20] ^= 1; }, PKG_ERR_STRUCT},
        {"model without its zero",
         [](std::string &b) { b.replace(284, 128, std::string(128, '\x5a')); }, PKG_ERR_STRUCT},
        {"item 2 target without its zero",
         [&](std::string &b) { b.replace(item2 + 292, 128, std::string(128, '\x11')); },
         PKG_ERR_STRUCT},
        {"first item digest",
         [&](std::string &b) { b[img.item_offsets[0] + 456] ^= 0x20; }, PKG_ERR_DIGEST},
        {"last item digest", [&](std::string &b) { b[tail - 1] ^= 0x01; }, PKG_ERR_DIGEST},
        {"stored digest", [&](std::string &b) { b[item1 + 420] ^= 0x80; }, PKG_ERR_DIGEST},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row patches its own copy, so exactly one fault is tested at a time.
        std::string bytes = img.bytes;
        r.patch(bytes);
        EXPECT_EQ(update(bytes), r.result);
        // This holds for the last item's digest as well: the intact items in front of it must not
        // have been extracted by the time the fault is found.
        expect_untouched();
    }
    // A file that cannot be opened has its own result, different from that of an empty or broken
    // one.
    EXPECT_EQ(libqvupk_update("/tmp/missing.bin", "KT800", "/tmp", record), PKG_ERR_OPEN);
}

TEST_F(UpdatePkg, BytesTheDeviceDoesNotReadMayHoldAnything)
{
    std::string bytes = image().bytes;
    // The first and last bytes of three header ranges, 0 to 15, 24 to 27 and 416 to 431, which lie
    // around the fields that are checked.
    for (size_t at : {0u, 15u, 24u, 27u, 416u, 431u})
        bytes[at] = '\x5a';
    // Without a signature check, reading ends with the trailer and extra bytes do no harm; the
    // checked update below refuses them behind a signature record.
    bytes += "anything behind the trailer";
    EXPECT_EQ(update(bytes), 0);
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(UpdatePkg, CallbackFailureStopsTheUpdate)
{
    // The second of three callbacks fails. Its value comes back as the result of the update, and
    // the third item is not extracted.
    g_fail_at = 1;
    g_fail_value = 0x2A;
    EXPECT_EQ(update(image({{4, "one", "", "", ""}, {4, "two", "", "", ""}, {4, "three", "", "", ""}}).bytes),
              0x2A);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_FALSE(root.exists("/tmp/updatetmp.bin"));  // removed also after the failed callback
}

TEST_F(UpdatePkg, UnwritableItemEndsTheUpdateAndLeavesNoFile)
{
    EXPECT_EQ(update(image({{4, "one", "", "", ""}, {5, "two", "/no/such/dir/file", "", ""}}).bytes),
              PKG_ERR_WRITE);
    // Verification cannot foresee that a target's directory does not exist, so the first item has
    // already been delivered when the second fails. It is not undone.
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_FALSE(root.exists("/tmp/updatetmp.bin"));
}

TEST_F(UpdatePkg, PkgVersionReturnsTheTextsOrLeavesTheBuffers)
{
    root.write(pkg, image(kThreeItems, "KORVAN").bytes);
    // The caller provides the buffers, each large enough for a whole field with its closing zero.
    char t1[PKG_TEXT_LEN], t2[PKG_TEXT_LEN], model[PKG_TEXT_LEN];
    ASSERT_EQ(libqvupk_pkgversion(pkg.c_str(), t1, t2, model), 0);
    EXPECT_STREQ(t1, "1.0.7");
    EXPECT_STREQ(t2, "2021-03-02");
    EXPECT_STREQ(model, "KORVAN");

    std::string bad = image().bytes;
    // Fills one text field completely, so that it has no zero after unscrambling. The call must
    // notice this before it writes to the caller's buffers, which the Z shows.
    bad.replace(156, 128, scrambled(std::string(128, 'v')));
    root.write(pkg, bad);
    memset(t1, 'Z', sizeof t1);
    EXPECT_EQ(libqvupk_pkgversion(pkg.c_str(), t1, t2, model), PKG_ERR_STRUCT);
    EXPECT_EQ(t1[0], 'Z');
    EXPECT_EQ(libqvupk_pkgversion("/tmp/none", t1, t2, model), PKG_ERR_OPEN);
    EXPECT_EQ(libqvupk_version(), 10);
}

namespace {

int g_verified_calls = 0;
// Number of item callbacks made before the hook ran; the start value cannot be mistaken for 0 if
// the hook is not called.
size_t g_calls_at_verified = SIZE_MAX;
int g_verified_result = 0;

// Notes when it ran relative to the item callbacks and returns what the test has set; a result
// other than 0 ends the update.
int on_verified()
{
    ++g_verified_calls;
    g_calls_at_verified = g_calls.size();
    return g_verified_result;
}

// Compares the target as plain text, so the library has to unscramble the record before it hands
// it to the check.
int refuse_target_x(const PkgItemHead *item)
{
    return strcmp(item->szTarget, "/jffs2/x") == 0 ? -77 : 0;
}

// Adds a trusted key to the board, loaded from a key file with the library's own reader. If that
// fails, the ASSERT ends the test before it runs with an unset key.
class SignedPkg : public UpdatePkg {
protected:
    void SetUp() override
    {
        root.write("/jffs2/trust.keys", kt800test::read_file(kt800test::dev_public_key_file()));
        ASSERT_EQ(libqvupk_read_keys("/jffs2/trust.keys", &key_, 1), 1);
    }
    // Like update, but with the trusted key and the hook. Leaving out item_check passes null,
    // which means that no single item is refused. The trust and check structures are locals, which
    // is enough because they are only needed during the call.
    int checked(const std::string &bytes, int (*item_check)(const PkgItemHead *) = nullptr)
    {
        root.write(pkg, bytes);
        const PkgTrust trust{&key_, 1};
        const PkgCheck check{&trust, item_check, on_verified, nullptr};
        return libqvupk_update_checked(pkg.c_str(), "KT800", "/tmp", record, &check);
    }
    PkgKey key_;
};

}  // namespace

TEST_F(SignedPkg, VerifiedHookRunsOnceBeforeTheFirstItem)
{
    EXPECT_EQ(checked(image(kThreeItems, "KT800", &kt800test::dev_key()).bytes), 0);
    EXPECT_EQ(g_verified_calls, 1);
    // No item had been delivered when the hook ran, although all three follow.
    EXPECT_EQ(g_calls_at_verified, 0u);
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(SignedPkg, SignatureRefusals)
{
    const PackageImage img = image(kThreeItems, "KT800", &kt800test::dev_key());
    const size_t sig = img.sign_offset;
    struct Row {
        const char *name;
        std::function<std::string()> bytes;
        int result;
    };
    // A record that is absent, cut by one byte or replaced by 120 other bytes counts as unsigned,
    // not as a bad signature. An untrusted key and extra bytes behind the record have results of
    // their own. The last row changes byte 5, which the plain update ignores but the signature
    // still covers.
    const std::vector<Row> rows = {
        {"unsigned", [&] { return image().bytes; }, PKG_ERR_UNSIGNED},
        {"junk instead of a record", [&] { return image().bytes + std::string(120, 'j'); },
         PKG_ERR_UNSIGNED},
        {"record cut short", [&] { return img.bytes.substr(0, img.bytes.size() - 1); },
         PKG_ERR_UNSIGNED},
        {"another key", [&] { return image(kThreeItems, "KT800", &kt800test::other_key()).bytes; },
         PKG_ERR_UNTRUSTED},
        {"signature byte", [&] { std::string b = img.bytes; b[sig + 56 + 10] ^= 4; return b; },
         PKG_ERR_SIGNATURE},
        {"reserved byte", [&] { std::string b = img.bytes; b[sig + 3] = 1; return b; },
         PKG_ERR_SIGNATURE},
        {"bytes after the record", [&] { return img.bytes + "x"; }, PKG_ERR_TRAILING},
        {"a signed byte (unread by the device)",
         [&] { std::string b = img.bytes; b[5] ^= 1; return b; }, PKG_ERR_SIGNATURE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(checked(r.bytes()), r.result);
        // The hook must not run for a package that is going to be refused.
        EXPECT_EQ(g_verified_calls, 0);
        expect_untouched();
    }
}

TEST_F(SignedPkg, UnsignedReaderSeesNothingNew)
{
    // To the plain update the signature record is just more bytes behind the trailer.
    EXPECT_EQ(update(image(kThreeItems, "KT800", &kt800test::dev_key()).bytes), 0);
    EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(SignedPkg, HookResultsStopBeforeExtraction)
{
    const std::string bytes =
        image({{4, "a", "", "", ""}, {5, "b", "/jffs2/x", "", ""}}, "KT800", &kt800test::dev_key()).bytes;
    // Only the second item has the refused target, yet the first is not extracted either: the
    // items are checked before the hook and before any extraction.
    EXPECT_EQ(checked(bytes, refuse_target_x), -77);
    EXPECT_EQ(g_verified_calls, 0);
    expect_untouched();

    // This time the check of single items is left out, so the hook is reached and its own result
    // stops the update.
    g_verified_result = 0x100;
    EXPECT_EQ(checked(bytes), 0x100);
    EXPECT_EQ(g_verified_calls, 1);
    expect_untouched();
}

TEST_F(UpdatePkg, InspectShowsEveryRecordAndGoesOnAfterADigestMismatch)
{
    std::string bytes = image(kThreeItems, "KT800", &kt800test::dev_key()).bytes;
    // Offset of the second item's record: 432 + 456 + 10 = 898.
    const size_t item1 = sizeof(PkgHead) + sizeof(PkgItemHead) + kThreeItems[0].data.size();
    // Byte 100 of the second item's data, behind its record.
    bytes[item1 + 456 + 100] ^= 1;
    root.write(pkg, bytes);
    struct Seen {
        std::vector<int64_t> items;
        std::vector<bool> ok;
        // Starts at a value that no real offset has, as sign starts at 1, so a callback that was
        // not made is noticed.
        int64_t tail = -1;
        int sign = 1;
    } seen;
    // The braces set the callbacks not assigned below to null.
    PkgObserver obs{};
    obs.user = &seen;
    // A lambda without captures converts to the plain function pointer needed here, so the results
    // travel through the user pointer. d is the digest computed from the data, and the record
    // holds the one to compare it with.
    obs.item = [](void *u, const PkgItemHead *it, int64_t off, const uint8_t d[16]) {
        static_cast<Seen *>(u)->items.push_back(off);
        static_cast<Seen *>(u)->ok.push_back(memcmp(d, it->abyMd5, 16) == 0);
    };
    obs.tail = [](void *u, const PkgTail *, int64_t off) { static_cast<Seen *>(u)->tail = off; };
    obs.sign = [](void *u, const PkgSign *, int64_t, int rc) { static_cast<Seen *>(u)->sign = rc; };
    // No trusted keys are given. The mismatch is returned only at the end, after the third item,
    // the trailer and the signature have been reported.
    EXPECT_EQ(libqvupk_inspect(pkg.c_str(), nullptr, &obs), PKG_ERR_DIGEST);
    // The offsets are 432, 898 and 898 + 456 + 4097 = 5451.
    EXPECT_EQ(seen.items, (std::vector<int64_t>{432, static_cast<int64_t>(item1),
                                                static_cast<int64_t>(item1 + 456 + 4097)}));
    EXPECT_EQ(seen.ok, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(seen.tail, static_cast<int64_t>(bytes.size() - 120 - 40));
    EXPECT_EQ(seen.sign, PKG_ERR_SIGNATURE);  // the signature covers the changed byte
}

TEST_F(UpdatePkg, KeyFileLines)
{
    const std::string key(64, 'a');
    struct Row {
        std::string text;
        int count;
    };
    // A key is a line of exactly 64 hex digits in either case; blanks around it and a carriage
    // return are ignored. Other lines are skipped without an error, and the keys on the lines
    // after them still count. The line of 300 digits would yield false keys if it were read in
    // pieces.
    const std::vector<Row> rows = {
        {"", 0},
        {"# only a comment\n\n", 0},
        {key + "\n", 1},
        {"  " + key + " \r\n# c\n" + std::string(64, 'B') + "\n", 2},
        {key, 1},                                     // no newline at the end
        {key.substr(1) + "\n", 0},                    // too short
        {key + "a\n", 0},                             // too long
        {std::string(63, 'a') + "g\n", 0},            // not hexadecimal
        {std::string(300, 'a') + "\n" + key + "\n", 1},  // a long line is not split into keys
        {std::string(128, 'c') + "\n", 0},            // a secret key is not a public key
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        root.write("/jffs2/k", r.text);
        PkgKey keys[4];
        EXPECT_EQ(libqvupk_read_keys("/jffs2/k", keys, 4), r.count);
    }
    PkgKey k;
    // A file that cannot be read gives -1, which keeps it apart from a readable file without keys,
    // which gives 0.
    EXPECT_EQ(libqvupk_read_keys("/jffs2/none", &k, 1), -1);
}
