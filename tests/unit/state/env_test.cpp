/*
 * Checks that settings survive the trip between memory and a JSON file, and what happens when
 * either side is bad. Most cases take default_doc(), change one value, write it under the board
 * root, call env_load() and read the records through the env_get functions. The save cases edit
 * those records in place, raise the modify flag, call env_save() and parse the file again. Because
 * env_save() returns 0 even when nothing was written, the flag is what shows whether a change
 * reached the disk. A replaced fsync lets a case break a save or change a setting in the middle of
 * one, and a closing table tests json_utf8ncopy() alone.
 */
#include "state/env.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/board_root.h"

using kt800test::BoardRoot;

// The save's fsync, caught here so that a test can make it fail or let a
// change land while a save is under way. Everything else goes to the system.
namespace {
// While this is empty a save syncs as usual. A test that sets it must reset it before its own
// locals go away, since a hook may hold references to them.
std::function<int(int fd)> g_fsync_hook;
}

// C linkage gives this function the C library's symbol name, so the module's calls resolve to it
// instead of the library's own fsync.
extern "C" int fsync(int fd)
{
    if (g_fsync_hook)
        return g_fsync_hook(fd);
    // Calling fsync() here would only enter this function again. The raw system call reaches the
    // kernel and still reports failure as -1 with errno set.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

// The folder message expected further down contains this text exactly as written, with its leading
// dot and slash.
constexpr const char *FILE_PATH = "./ConfAudio.json";

// A Json owns one reference and drops it on destruction. Pointers got from at() are borrowed from
// it and must not outlive it.
struct JsonDeleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

Json parse(const std::string &text)
{
    json_error_t err;
    // JSON_DECODE_ANY lets a bare value such as 5, null or a quoted string parse; by default
    // Jansson takes only an array or object at the top. Text that is not JSON gives a null Json.
    return Json(json_loads(text.c_str(), JSON_DECODE_ANY, &err));
}

// A settings file as this device writes it with its defaults.
Json default_doc()
{
    // The threshold has to be written as 32.0. A plain 32 would parse as an integer, which
    // json_equal() does not treat as equal to the real that the module writes.
    return parse(R"({"KT300BTWIFI": {
        "EnvVersion": {"nVer": 1, "szDevID": "KT800"},
        "AudioMic": {"byMICVolume": 0, "byALCVolume": 28, "byLineOutVol": 19, "bySpkMaxGain": 10},
        "AudioAEC": {"byDoaGain": 35, "byAecGain": 40, "byGain": 5, "byAECDelay": 0,
                     "byNROnVoice": 5, "byNROffVoice": 3, "fDbTalkThreshold": 32.0, "byVADLevel": 0},
        "DeviceName": {"szBTName": "KT300", "szUacName": "KT300"}}})");
}

// The object at a path of keys below the document, or null.
json_t *at(json_t *doc, const std::vector<std::string> &keys)
{
    json_t *j = doc;
    // json_object_get() returns null for a null or non-object argument, so a path that breaks off
    // halfway ends in null instead of a crash.
    for (const std::string &k : keys)
        j = json_object_get(j, k.c_str());
    return j;
}

std::string dump(json_t *doc)
{
    // The text from json_dumps() belongs to the caller and is freed once copied. A failed dump
    // comes back as an empty string.
    char *s = json_dumps(doc, JSON_INDENT(4));
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

// A JSON string of plain text and whole UTF-8 characters.
std::string quoted(const std::string &text) { return "\"" + text + "\""; }

void expect_defaults()
{
    const AudioMic *m = env_get_mic();
    EXPECT_EQ(m->byMICVolume, 0);
    EXPECT_EQ(m->byALCVolume, 28);
    EXPECT_EQ(m->bySpkMaxGain, 10);
    EXPECT_EQ(m->byLineOutVol, 19);
    const AudioAEC *a = env_get_aec();
    EXPECT_EQ(a->byReserved, 0);
    EXPECT_EQ(a->byDoaGain, 35);
    EXPECT_EQ(a->byAecGain, 40);
    EXPECT_EQ(a->byGain, 5);
    EXPECT_EQ(a->byAECDelay, 0);
    EXPECT_EQ(a->byNROnVoice, 5);
    EXPECT_EQ(a->byNROffVoice, 3);
    EXPECT_EQ(a->byVADLevel, 0);
    EXPECT_EQ(a->fDbTalkThreshold, 32.0f);
    EXPECT_STREQ(env_get_devname()->szBTName, "KT300");
    EXPECT_STREQ(env_get_devname()->szUacName, "KT300");
}

// The file the module wrote holds the defaults, with the version group.
void expect_default_file(const std::string &text)
{
    Json doc = parse(text);
    ASSERT_NE(doc, nullptr) << text;
    Json want = default_doc();
    // json_equal() ignores key order and white space, so the layout needs its own check below.
    EXPECT_TRUE(json_equal(doc.get(), want.get())) << text;
    // Written as a real even though it is whole, so that a load takes it.
    EXPECT_TRUE(json_is_real(at(doc.get(), {"KT300BTWIFI", "AudioAEC", "fDbTalkThreshold"})));
    // rfind() with position 0 can match only at the start, which makes this a prefix test. The
    // prefix stops at the opening quote of the first group, so the order of the groups stays free.
    EXPECT_EQ(text.rfind("{\n    \"KT300BTWIFI\": {\n        \"", 0), 0u) << "indent 4";
}

class Env : public ::testing::Test {
public:
    BoardRoot root;
    // The real location under the board root, for calls such as stat(), chmod() and mkdir() that
    // go straight to the system. env_load() is given FILE_PATH instead.
    std::string file() const { return root.path(FILE_PATH); }
    void write_doc(json_t *doc) const { root.write(FILE_PATH, dump(doc)); }
};

TEST_F(Env, NoFileLoadsAndWritesDefaults)
{
    EXPECT_EQ(env_load(FILE_PATH), 0);
    expect_defaults();
    expect_default_file(root.read(FILE_PATH));
    // Writing the defaults out leaves no change pending.
    EXPECT_EQ(env_get_modify(), 0);
}

TEST_F(Env, AbsentOrOverlongPathChangesNothing)
{
    Json doc = default_doc();
    // Three different values tell the outcomes apart: 5 would mean the file was read again, 28
    // that the defaults were set, and 9 that the record was left alone.
    json_object_set_new(at(doc.get(), {"KT300BTWIFI", "AudioMic"}), "byALCVolume", json_integer(5));
    write_doc(doc.get());
    ASSERT_EQ(env_load(FILE_PATH), 0);
    env_get_mic()->byALCVolume = 9;

    // Two bytes for the dot and slash plus 125 letters make 127, the longest path accepted; one
    // letter more is refused.
    const std::string p127 = "./" + std::string(125, 'a');
    const std::string p128 = p127 + "b";
    EXPECT_EQ(env_load(nullptr), -1);
    EXPECT_EQ(env_load(p128.c_str()), -1);
    EXPECT_EQ(env_get_mic()->byALCVolume, 9);
    EXPECT_FALSE(root.exists(p128));
    // The saves still go to the file of the last accepted path.
    env_save();
    // The test does not raise the modify flag before this save, yet the file must hold 9. The
    // temporary Json lives to the end of the full expression, so the borrowed pointer from at() is
    // still valid when its value is read.
    EXPECT_EQ(json_integer_value(at(parse(root.read(FILE_PATH)).get(),
                                    {"KT300BTWIFI", "AudioMic", "byALCVolume"})),
              9);

    // 127 bytes still fit.
    EXPECT_EQ(env_load(p127.c_str()), 0);
    // Nothing exists at the new path, so this load resets the 9 to the default and writes a fresh
    // file there.
    EXPECT_EQ(env_get_mic()->byALCVolume, 28);
    expect_default_file(root.read(p127));
}

// Files the module does not accept: defaults in memory, and the defaults
// written over the file.
TEST_F(Env, RejectedFilesAreReplacedByDefaults)
{
    struct Row {
        const char *name;
        std::string text;
    };
    // Each edited file also carries a volume of 5. Without it an accepted file would look just
    // like the defaults, and a missing refusal would go unnoticed.
    auto edited = [](const std::function<void(json_t *)> &edit) {
        Json doc = default_doc();
        json_object_set_new(at(doc.get(), {"KT300BTWIFI", "AudioMic"}), "byALCVolume",
                            json_integer(5));
        edit(doc.get());
        return dump(doc.get());
    };
    auto ver = [](json_t *doc) { return at(doc, {"KT300BTWIFI", "EnvVersion"}); };
    const std::vector<Row> rows = {
        {"empty file", ""},
        {"not JSON", "{\"KT300BTWIFI\": {"},
        {"trailing garbage", edited([](json_t *) {}) + "x"},
        {"top level array", "[1, 2]"},
        {"other model", edited([&](json_t *d) {
             json_object_set_new(ver(d), "szDevID", json_string("KT300"));
         })},
        {"model with a suffix", edited([&](json_t *d) {
             // The model must match as a whole: KT8000 begins with KT800 and is still refused.
             json_object_set_new(ver(d), "szDevID", json_string("KT8000"));
         })},
        {"model not a string", edited([&](json_t *d) {
             json_object_set_new(ver(d), "szDevID", json_integer(800));
         })},
        {"model missing", edited([&](json_t *d) { json_object_del(ver(d), "szDevID"); })},
        {"nVer missing", edited([&](json_t *d) { json_object_del(ver(d), "nVer"); })},
        {"EnvVersion missing", edited([](json_t *d) {
             json_object_del(at(d, {"KT300BTWIFI"}), "EnvVersion");
         })},
        {"EnvVersion not an object", edited([](json_t *d) {
             json_object_set_new(at(d, {"KT300BTWIFI"}), "EnvVersion", json_string("KT800"));
         })},
        {"other top-level key", [&] {
             Json doc = default_doc();
             // The capital O makes json_pack() take a reference of its own. With a small o it
             // would take over the one that doc holds, and the object would be released twice.
             Json wrapped(json_pack("{sO}", "KT300", at(doc.get(), {"KT300BTWIFI"})));
             return dump(wrapped.get());
         }()},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Overwrites the defaults that the row before left behind, so each row starts from its own
        // text.
        root.write(FILE_PATH, r.text);
        EXPECT_EQ(env_load(FILE_PATH), 0);
        expect_defaults();
        expect_default_file(root.read(FILE_PATH));
    }
}

// What a load and a save leave on the disk: a refused file is kept beside
// the defaults as ".bad" (the latest one only), a file keeps its mode, a
// folder in the file's place is reported once and left alone, and a
// threshold that JSON cannot hold is saved as the default.
TEST_F(Env, RefusedFilesModesAndFolders)
{
    const char *const NO_FILE = nullptr;
    // Rows are matched against this by address, not by text, so a row has to use the constant
    // itself. The same goes for NO_FILE, which is simply a null pointer.
    const char *const FOLDER = "<folder>";
    // The table keeps bare pointers into this string and into the accepted one, so both must
    // outlive it.
    const std::string other_model = [] {
        Json doc = default_doc();
        json_object_set_new(at(doc.get(), {"KT300BTWIFI", "EnvVersion"}), "szDevID",
                            json_string("KT300"));
        return dump(doc.get());
    }();
    const std::string accepted = dump(default_doc().get());
    struct Row {
        const char *name;
        const char *file;   // what stands at the path before the load
        mode_t mode;        // of that file
        const char *older;  // an older refused copy already there
        float threshold;    // set before the save
        const char *bad;    // the refused copy afterwards; null: none
        mode_t want_mode;   // of the saved file
        float want_threshold;
    };
    const Row rows[] = {
        {"unparsable file kept beside the defaults", "{\"KT300BTWIFI\": {", 0644, nullptr, 12.5f,
         "{\"KT300BTWIFI\": {", 0644, 12.5f},
        {"the latest refused file replaces an older copy", "[1, 2]", 0644, "older", 12.5f,
         "[1, 2]", 0644, 12.5f},
        {"another model's file kept too", other_model.c_str(), 0644, nullptr, 12.5f,
         other_model.c_str(), 0644, 12.5f},
        {"a refused file's mode goes to the defaults", "garbage", 0600, nullptr, 12.5f, "garbage",
         0600, 12.5f},
        {"an accepted file keeps mode 0600 across a save", accepted.c_str(), 0600, nullptr, 12.5f,
         nullptr, 0600, 12.5f},
        {"an accepted file keeps mode 0640 across a save", accepted.c_str(), 0640, nullptr, 12.5f,
         nullptr, 0640, 12.5f},
        {"a new file", NO_FILE, 0, nullptr, 12.5f, nullptr, 0644, 12.5f},
        {"NaN threshold saved as the default", accepted.c_str(), 0644, nullptr, NAN, nullptr, 0644,
         32.0f},
        {"infinite threshold saved as the default", accepted.c_str(), 0644, nullptr, -INFINITY,
         nullptr, 0644, 32.0f},
        {"a folder in the file's place", FOLDER, 0755, nullptr, 12.5f, nullptr, 0, 0},
    };
    // Fixes the mode of newly created files whatever the caller's umask is: a request for 0666
    // comes out as 0644. The explicit chmod() further down is not affected by it.
    umask(022);
    const std::string bad = file() + ".bad";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // remove_all() takes a file or a folder and accepts a missing path, so whatever the last
        // row left is cleared.
        std::filesystem::remove_all(file());
        std::filesystem::remove_all(bad);
        if (r.file == FOLDER) {
            ASSERT_EQ(mkdir(file().c_str(), r.mode), 0);
        } else if (r.file != NO_FILE) {
            root.write(FILE_PATH, r.file);
            ASSERT_EQ(chmod(file().c_str(), r.mode), 0);
        }
        if (r.older != nullptr)
            kt800test::write_file(bad, r.older);

        // The capture spans the load and both saves, so a folder message printed a second time by
        // any of them would fail the comparison.
        testing::internal::CaptureStdout();
        EXPECT_EQ(env_load(FILE_PATH), 0);
        // This holds for the accepted rows too, as their file contains the default values.
        expect_defaults();
        env_get_mic()->byALCVolume = 9;
        env_get_aec()->fDbTalkThreshold = r.threshold;
        // The second save works on the file that the first one wrote, which shows that the mode is
        // carried over again and that the refused copy stays untouched.
        for (int save = 0; save < 2; ++save) {
            env_set_modify(1);
            EXPECT_EQ(env_save(), 0);
        }
        const std::string out = testing::internal::GetCapturedStdout();

        if (r.bad != nullptr) {
            EXPECT_EQ(kt800test::read_file(bad), r.bad);
        } else {
            EXPECT_FALSE(std::filesystem::exists(bad));
        }
        EXPECT_FALSE(root.exists(std::string(FILE_PATH) + ".tmp"));
        // There is no settings file to inspect here. The folder must still be there and empty, and
        // the flag stays up because the changed volume was never stored.
        if (r.file == FOLDER) {
            EXPECT_TRUE(std::filesystem::is_directory(file()));
            EXPECT_TRUE(std::filesystem::is_empty(file()));
            EXPECT_EQ(env_get_modify(), 1) << "the change is not saved";
            EXPECT_EQ(out, "env: ./ConfAudio.json is a directory: settings are not loaded or saved\n");
            continue;
        }
        EXPECT_EQ(out, "");
        struct stat st;
        ASSERT_EQ(stat(file().c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries and leaves the permission
        // bits.
        EXPECT_EQ(st.st_mode & 07777, r.want_mode);
        Json doc = parse(root.read(FILE_PATH));
        EXPECT_EQ(json_integer_value(at(doc.get(), {"KT300BTWIFI", "AudioMic", "byALCVolume"})), 9);
        // 12.5 and 32.0 are exact in binary, so the float in the table and the double from the
        // file can be compared for equality.
        EXPECT_EQ(json_real_value(at(doc.get(), {"KT300BTWIFI", "AudioAEC", "fDbTalkThreshold"})),
                  r.want_threshold);
    }
}

TEST_F(Env, VersionValueIsNotExamined)
{
    for (const char *nver : {"\"one\"", "null", "2", "[]"}) {
        SCOPED_TRACE(nver);
        Json doc = default_doc();
        // json_object_set_new() takes over the reference, so release() has to give it up;
        // otherwise the temporary Json would drop it as well. The value may be of another type or
        // null, but the key itself has to exist, as the table of refused files shows.
        json_object_set_new(at(doc.get(), {"KT300BTWIFI", "EnvVersion"}), "nVer",
                            parse(nver).release());
        json_object_set_new(at(doc.get(), {"KT300BTWIFI", "AudioMic"}), "byALCVolume",
                            json_integer(5));
        write_doc(doc.get());
        EXPECT_EQ(env_load(FILE_PATH), 0);
        // Reading 5 rather than 28 proves that the file was accepted.
        EXPECT_EQ(env_get_mic()->byALCVolume, 5);
    }
}

// One value of an accepted file: what the record holds afterwards. The file
// itself is never rewritten by a load that accepted it.
TEST_F(Env, ValuesOfAnAcceptedFile)
{
    struct Row {
        const char *group;
        const char *key;
        std::string json;  // the value as it stands in the file; empty: key removed
        std::function<double()> field;
        double want;
    };
    // Each helper returns a function that reads its field only when called, which is after the
    // load. A double holds every uint8_t and float exactly, so one comparison serves all fields.
    auto mic = [](uint8_t AudioMic::*f) { return [f] { return double(env_get_mic()->*f); }; };
    auto aec = [](uint8_t AudioAEC::*f) { return [f] { return double(env_get_aec()->*f); }; };
    auto thr = [] { return double(env_get_aec()->fDbTalkThreshold); };
    // An integer is cut to its low 8 bits before its range is checked: 260 becomes 4 and is taken,
    // 256 becomes 0, while -1 becomes 255, which is too large for byALCVolume and gives its
    // default 28. A value of the wrong type reads as 0 rather than as the default, as 12.5 does
    // for byALCVolume and the integer 40 for the threshold. A removed key gives the default.
    const std::vector<Row> rows = {
        {"AudioMic", "byALCVolume", "31", mic(&AudioMic::byALCVolume), 31},
        {"AudioMic", "byALCVolume", "40", mic(&AudioMic::byALCVolume), 28},
        {"AudioMic", "byALCVolume", "260", mic(&AudioMic::byALCVolume), 4},  // low 8 bits
        {"AudioMic", "byALCVolume", "-1", mic(&AudioMic::byALCVolume), 28},  // 255, refused
        {"AudioMic", "byALCVolume", "12.5", mic(&AudioMic::byALCVolume), 0},
        {"AudioMic", "byALCVolume", "\"12\"", mic(&AudioMic::byALCVolume), 0},
        {"AudioMic", "byALCVolume", "", mic(&AudioMic::byALCVolume), 28},
        {"AudioMic", "byMICVolume", "3", mic(&AudioMic::byMICVolume), 3},
        {"AudioMic", "byMICVolume", "259", mic(&AudioMic::byMICVolume), 3},
        {"AudioMic", "byMICVolume", "2", mic(&AudioMic::byMICVolume), 0},
        {"AudioMic", "bySpkMaxGain", "30", mic(&AudioMic::bySpkMaxGain), 30},
        {"AudioMic", "bySpkMaxGain", "31", mic(&AudioMic::bySpkMaxGain), 10},
        {"AudioMic", "byLineOutVol", "20", mic(&AudioMic::byLineOutVol), 20},
        {"AudioMic", "byLineOutVol", "21", mic(&AudioMic::byLineOutVol), 19},
        {"AudioAEC", "byDoaGain", "50", aec(&AudioAEC::byDoaGain), 50},
        {"AudioAEC", "byDoaGain", "51", aec(&AudioAEC::byDoaGain), 35},
        {"AudioAEC", "byAecGain", "0", aec(&AudioAEC::byAecGain), 0},
        {"AudioAEC", "byGain", "51", aec(&AudioAEC::byGain), 5},
        {"AudioAEC", "byAECDelay", "12", aec(&AudioAEC::byAECDelay), 12},
        {"AudioAEC", "byAECDelay", "13", aec(&AudioAEC::byAECDelay), 0},
        {"AudioAEC", "byNROnVoice", "29", aec(&AudioAEC::byNROnVoice), 29},
        {"AudioAEC", "byNROnVoice", "30", aec(&AudioAEC::byNROnVoice), 5},
        {"AudioAEC", "byNROffVoice", "30", aec(&AudioAEC::byNROffVoice), 3},
        {"AudioAEC", "byVADLevel", "255", aec(&AudioAEC::byVADLevel), 255},
        {"AudioAEC", "byVADLevel", "256", aec(&AudioAEC::byVADLevel), 0},
        {"AudioAEC", "fDbTalkThreshold", "128.0", thr, 128.0},
        {"AudioAEC", "fDbTalkThreshold", "0.0", thr, 0.0},
        {"AudioAEC", "fDbTalkThreshold", "12.25", thr, 12.25},
        {"AudioAEC", "fDbTalkThreshold", "128.5", thr, 32.0},
        {"AudioAEC", "fDbTalkThreshold", "-0.5", thr, 32.0},
        {"AudioAEC", "fDbTalkThreshold", "1e300", thr, 32.0},
        {"AudioAEC", "fDbTalkThreshold", "-1e300", thr, 32.0},
        {"AudioAEC", "fDbTalkThreshold", "40", thr, 0.0},  // an integer is no real
        {"AudioAEC", "fDbTalkThreshold", "\"40.0\"", thr, 0.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.key) + " = " + r.json);
        Json doc = default_doc();
        json_t *group = at(doc.get(), {"KT300BTWIFI", r.group});
        if (r.json.empty())
            json_object_del(group, r.key);
        else
            json_object_set_new(group, r.key, parse(r.json).release());
        const std::string text = dump(doc.get());
        root.write(FILE_PATH, text);
        EXPECT_EQ(env_load(FILE_PATH), 0);
        EXPECT_EQ(r.field(), r.want);
        EXPECT_EQ(root.read(FILE_PATH), text);
    }
}

// A missing or wrongly typed group does not get the file refused, unlike EnvVersion. The defaults
// stand in for the group and the file is left alone. A wrongly typed number inside a proper group
// reads as 0 instead.
TEST_F(Env, GroupsMissingOrOfTheWrongType)
{
    for (const char *group : {"AudioMic", "AudioAEC", "DeviceName"}) {
        for (const char *value : {"", "5", "[28]"}) {
            SCOPED_TRACE(std::string(group) + " = " + value);
            Json doc = default_doc();
            json_t *top = at(doc.get(), {"KT300BTWIFI"});
            // Empty text means that the key is taken out, since parsing it would give no value to
            // set.
            if (*value == '\0')
                json_object_del(top, group);
            else
                json_object_set_new(top, group, parse(value).release());
            const std::string text = dump(doc.get());
            root.write(FILE_PATH, text);
            EXPECT_EQ(env_load(FILE_PATH), 0);
            expect_defaults();
            EXPECT_EQ(root.read(FILE_PATH), text);
        }
    }
}

// Names are copied whole up to 31 bytes, never splitting a character.
TEST_F(Env, NamesFromTheFile)
{
    struct Row {
        const char *name;
        std::string json;  // the value of szBTName as it stands in the file
        std::string want;
    };
    const std::string a31(31, 'a');
    // Thirty bytes and a 2-byte character make 32, one too many, so the whole character goes and
    // 30 remain. With 29 bytes before it the total is 31 and it stays. An empty string counts as a
    // name, while a number or null gives the default.
    const std::vector<Row> rows = {
        {"31 bytes whole", quoted(a31), a31},
        {"40 bytes cut to 31", quoted(std::string(40, 'b')), std::string(31, 'b')},
        {"2-byte character at bytes 30-31 dropped", quoted(std::string(30, 'c') + "\xC3\xA9"),
         std::string(30, 'c')},
        {"2-byte character ending at byte 31 kept", quoted(std::string(29, 'd') + "\xC3\xA9"),
         std::string(29, 'd') + "\xC3\xA9"},
        {"4-byte character across the limit", quoted(std::string(28, 'e') + "\xF0\x9F\x98\x80"),
         std::string(28, 'e')},
        {"empty", "\"\"", ""},
        {"not a string", "7", "KT300"},
        {"null", "null", "KT300"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Json doc = default_doc();
        json_object_set_new(at(doc.get(), {"KT300BTWIFI", "DeviceName"}), "szBTName",
                            parse(r.json).release());
        write_doc(doc.get());
        EXPECT_EQ(env_load(FILE_PATH), 0);
        EXPECT_EQ(std::string(env_get_devname()->szBTName), r.want);
        EXPECT_STREQ(env_get_devname()->szUacName, "KT300");
    }
}

// Every field written by a save comes back whole from a load.
TEST_F(Env, SaveAndLoadRoundTrip)
{
    // The load comes first because it sets the path that env_save() writes to.
    ASSERT_EQ(env_load(FILE_PATH), 0);
    *env_get_mic() = AudioMic{3, 31, 30, 20};
    *env_get_aec() = AudioAEC{9, 50, 1, 2, 12, 29, 28, 254, 127.75f};
    DeviceName names{};
    const std::string bt = std::string(27, 'n') + "\xE2\x82\xAC";  // 30 bytes
    const std::string uac = std::string(29, 'u') + "\xC3\xA9";     // 31 bytes
    strcpy(names.szBTName, bt.c_str());
    strcpy(names.szUacName, uac.c_str());
    *env_get_devname() = names;
    env_set_modify(1);

    EXPECT_EQ(env_save(), 0);
    EXPECT_EQ(env_get_modify(), 0);
    const std::string text = root.read(FILE_PATH);
    EXPECT_EQ(text.find("byReserved"), std::string::npos);

    // Clears the record so that the nonzero values checked below can only have come from the file.
    memset(env_get_aec(), 0, sizeof(AudioAEC));
    ASSERT_EQ(env_load(FILE_PATH), 0);
    const AudioMic *m = env_get_mic();
    EXPECT_EQ(m->byMICVolume, 3);
    EXPECT_EQ(m->byALCVolume, 31);
    EXPECT_EQ(m->bySpkMaxGain, 30);
    EXPECT_EQ(m->byLineOutVol, 20);
    const AudioAEC *a = env_get_aec();
    EXPECT_EQ(a->byReserved, 0);  // never in the file
    EXPECT_EQ(a->byDoaGain, 50);
    EXPECT_EQ(a->byAecGain, 1);
    EXPECT_EQ(a->byGain, 2);
    EXPECT_EQ(a->byAECDelay, 12);
    EXPECT_EQ(a->byNROnVoice, 29);
    EXPECT_EQ(a->byNROffVoice, 28);
    EXPECT_EQ(a->byVADLevel, 254);
    EXPECT_EQ(a->fDbTalkThreshold, 127.75f);
    EXPECT_EQ(std::string(env_get_devname()->szBTName), bt);
    EXPECT_EQ(std::string(env_get_devname()->szUacName), uac);
    // An accepted file is left as it is.
    EXPECT_EQ(root.read(FILE_PATH), text);
}

// A name with a byte that is not UTF-8 is written as its valid prefix; the
// rest of the document is saved all the same.
TEST_F(Env, InvalidNameIsSavedAsItsValidPrefix)
{
    ASSERT_EQ(env_load(FILE_PATH), 0);
    // The prefix ends before the 0xFF byte, and the valid text after it is dropped too. Jansson
    // makes no string from invalid UTF-8, so the raw name could not be stored as it stands.
    strcpy(env_get_devname()->szBTName, "Room\xC3\xA9 4\xFFtail");
    // These three bytes have the shape of a 3-byte character but encode the surrogate U+D800,
    // which UTF-8 forbids. The valid prefix is therefore empty, and the key is written with an
    // empty string.
    strcpy(env_get_devname()->szUacName, "\xED\xA0\x80surrogate");
    env_get_mic()->byALCVolume = 7;
    env_set_modify(1);
    env_save();
    EXPECT_EQ(env_get_modify(), 0);

    Json doc = parse(root.read(FILE_PATH));
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(json_string_value(at(doc.get(), {"KT300BTWIFI", "DeviceName", "szBTName"})),
                 "Room\xC3\xA9 4");
    EXPECT_STREQ(json_string_value(at(doc.get(), {"KT300BTWIFI", "DeviceName", "szUacName"})), "");
    EXPECT_EQ(json_integer_value(at(doc.get(), {"KT300BTWIFI", "AudioMic", "byALCVolume"})), 7);
    ASSERT_EQ(env_load(FILE_PATH), 0);
    EXPECT_STREQ(env_get_devname()->szBTName, "Room\xC3\xA9 4");
    EXPECT_EQ(env_get_mic()->byALCVolume, 7);
}

// A save that fails leaves the old file as it was, and the change is saved
// by the next save.
TEST_F(Env, FailedSaveKeepsTheOldFileAndTheFlag)
{
    // fault makes the next save fail in one particular way, and mend undoes it so that the
    // following save can succeed.
    struct Row {
        const char *name;
        std::function<void(Env &)> fault;
        std::function<void(Env &)> mend;
    };
    const std::vector<Row> rows = {
        {"temporary file cannot be created",
         [](Env &t) { ASSERT_EQ(mkdir((t.file() + ".tmp").c_str(), 0755), 0); },
         [](Env &t) { rmdir((t.file() + ".tmp").c_str()); }},
        {"write cut short (file size limit)",
         [](Env &) {
             // By default a write beyond the size limit kills the process with this signal. Once
             // it is ignored, the write comes back short or fails with EFBIG.
             signal(SIGXFSZ, SIG_IGN);
             // Only the soft limit drops to 64 bytes, less than the document needs. The hard limit
             // stays unlimited, so that mend can raise the soft one again without privileges.
             rlimit lim{64, RLIM_INFINITY};
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
         },
         [](Env &) {
             rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &lim);
         }},
        {"fsync fails",
         [](Env &) {
             g_fsync_hook = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         [](Env &) { g_fsync_hook = nullptr; }},
    };
    ASSERT_EQ(env_load(FILE_PATH), 0);
    int alc = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string before = root.read(FILE_PATH);
        // Each row stores a new number, 1, 2 and then 3, so the file from the row before can be
        // told from a newly written one.
        env_get_mic()->byALCVolume = static_cast<uint8_t>(++alc);
        env_set_modify(1);
        r.fault(*this);
        EXPECT_EQ(env_save(), 0);
        // The size limit holds for the whole process, so it has to be lifted before anything else
        // writes a file.
        r.mend(*this);
        EXPECT_EQ(root.read(FILE_PATH), before);
        EXPECT_EQ(env_get_modify(), 1);
        EXPECT_TRUE(parse(root.read(FILE_PATH)) != nullptr);

        // The flag is not raised again here: the change is still pending from the save that
        // failed.
        env_save();
        EXPECT_EQ(env_get_modify(), 0);
        EXPECT_EQ(json_integer_value(at(parse(root.read(FILE_PATH)).get(),
                                        {"KT300BTWIFI", "AudioMic", "byALCVolume"})),
                  alc);
        EXPECT_FALSE(root.exists(std::string(FILE_PATH) + ".tmp"));
    }
}

// A settings path that is a link is handled as the board handles it: the
// load reads what it leads to, and a save's rename replaces the link with
// the file, also when the link leads nowhere or in a loop.
TEST_F(Env, SettingsPathThatIsALink)
{
    struct Row {
        const char *name;
        const char *target;
        bool loaded;  // the file the link leads to was read
    } rows[] = {
        {"dangling link", "/jffs2/nowhere", false},
        {"link loop", "ConfAudio.json", false},
        {"link to a file", "/jffs2/real.json", true},
    };
    // The second target is the name of the link itself, so following it never ends. The volume of
    // 7 lies only in the linked file, which makes it the proof that a load went through the link.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Json doc = default_doc();
        json_object_set_new(at(doc.get(), {"KT300BTWIFI", "AudioMic"}), "byALCVolume",
                            json_integer(7));
        root.write("/jffs2/real.json", dump(doc.get()));
        // remove() deletes the link and not what it leads to.
        std::filesystem::remove(file());
        std::filesystem::create_symlink(r.target, file());
        ASSERT_EQ(env_load(FILE_PATH), 0);
        EXPECT_EQ(env_get_mic()->byALCVolume, r.loaded ? 7 : 28);
        env_get_mic()->byALCVolume = 9;
        env_set_modify(1);
        EXPECT_EQ(env_save(), 0);
        EXPECT_EQ(env_get_modify(), 0);
        EXPECT_FALSE(std::filesystem::is_symlink(file()));
        EXPECT_EQ(json_integer_value(at(parse(root.read(FILE_PATH)).get(),
                                        {"KT300BTWIFI", "AudioMic", "byALCVolume"})),
                  9);
        // Writing through the dangling link would have created its target, so this shows that
        // neither the load nor the save did.
        EXPECT_FALSE(root.exists("/jffs2/nowhere"));
        std::filesystem::remove(root.path("/jffs2/ConfAudio.json.bad"));
    }
}

TEST_F(Env, SaveIntoAMissingFolderKeepsTheFlag)
{
    // The load succeeds with the defaults in memory even though they cannot be written to the
    // missing folder.
    EXPECT_EQ(env_load("/nothere/ConfAudio.json"), 0);
    expect_defaults();
    env_set_modify(1);
    EXPECT_EQ(env_save(), 0);
    EXPECT_EQ(env_get_modify(), 1);
}

// A change that lands while a save is writing is not in the written
// document; its flag must survive the save so that the next one writes it.
TEST_F(Env, ChangeDuringASaveIsSavedNext)
{
    ASSERT_EQ(env_load(FILE_PATH), 0);
    env_get_mic()->byALCVolume = 1;
    env_set_modify(1);
    bool landed = false;
    // The module is already syncing when this runs, so the document it wrote still holds 1. The
    // guard lets the change land once, however often a save calls fsync.
    g_fsync_hook = [&](int fd) {
        if (!landed) {
            landed = true;
            env_get_mic()->byALCVolume = 2;  // as a command handler does
            env_set_modify(1);
        }
        return static_cast<int>(syscall(SYS_fsync, fd));
    };
    env_save();
    // The hook refers to this test's locals, and the second save has to run without interference.
    g_fsync_hook = nullptr;
    ASSERT_TRUE(landed);
    auto alc_in_file = [&] {
        return json_integer_value(
            at(parse(root.read(FILE_PATH)).get(), {"KT300BTWIFI", "AudioMic", "byALCVolume"}));
    };
    EXPECT_EQ(alc_in_file(), 1);
    // If the save simply cleared the flag at its end, the 2 would stay in memory only and no later
    // save would be asked for.
    EXPECT_EQ(env_get_modify(), 1);
    env_save();
    EXPECT_EQ(alc_in_file(), 2);
    EXPECT_EQ(env_get_modify(), 0);
}

TEST(EnvModify, FlagIsWhatWasSet)
{
    EXPECT_EQ(env_get_modify(), 0);
    EXPECT_EQ(env_set_modify(1), 0);
    EXPECT_EQ(env_get_modify(), 1);
    // The setter returns 0 for success, not the previous value, which is 1 here.
    EXPECT_EQ(env_set_modify(0), 0);
    EXPECT_EQ(env_get_modify(), 0);
    EXPECT_EQ(env_unload(), 0);
}

// json_utf8ncopy: the longest prefix of whole, valid sequences shorter than
// the size.
TEST(JsonUtf8ncopy, Table)
{
    struct Row {
        const char *name;
        std::string src;
        // The size counts the closing NUL: with size 3, "abc" keeps two bytes.
        int size;
        // The number of bytes copied without the NUL, which is also the return value.
        int want;
    };
    // Some literals are split because a hex escape takes in every hex digit after it, so the 800
    // behind 0xFF would become part of the byte. The second byte has tighter bounds after certain
    // leads: E0 A0 is taken but E0 9F is overlong, and ED 9F is taken but ED A0 starts a
    // surrogate. The mixed text is 1 + 2 + 3 + 4 = 10 bytes; size 11 holds it all, while size 10
    // leaves room for 9, so the last character goes and 6 remain.
    const std::vector<Row> rows = {
        {"model name", "KT800", 32, 5},
        {"second byte 0xFF", "K\xFF" "800", 32, 1},
        {"empty", "", 32, 0},
        {"ASCII, room to spare", "abc", 4, 3},
        {"ASCII, size reached", "abc", 3, 2},
        {"size 1 holds only the NUL", "abc", 1, 0},
        {"2-byte", "\xC3\xA9", 3, 2},
        {"2-byte does not fit", "\xC3\xA9", 2, 0},
        {"lowest 2-byte lead", "\xC2\x80", 3, 2},
        {"3-byte", "\xE2\x82\xAC", 4, 3},
        {"3-byte does not fit", "a\xE2\x82\xAC", 4, 1},
        {"4-byte", "\xF0\x9F\x98\x80", 5, 4},
        {"4-byte does not fit", "\xF0\x9F\x98\x80", 4, 0},
        {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", 5, 4},
        {"lowest 3-byte U+0800", "\xE0\xA0\x80", 4, 3},
        {"lowest 4-byte U+10000", "\xF0\x90\x80\x80", 5, 4},
        {"last before the surrogates U+D7FF", "\xED\x9F\xBF", 4, 3},
        {"first after the surrogates U+E000", "\xEE\x80\x80", 4, 3},
        {"overlong 2-byte C0", "a\xC0\x80", 8, 1},
        {"overlong 2-byte C1", "\xC1\xBF", 8, 0},
        {"overlong 3-byte", "\xE0\x80\xAF", 8, 0},
        {"overlong 3-byte, highest", "\xE0\x9F\xBF", 8, 0},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", 8, 0},
        {"overlong 4-byte, highest", "\xF0\x8F\xBF\xBF", 8, 0},
        {"surrogate U+D800", "ab\xED\xA0\x80", 8, 2},
        {"surrogate U+DFFF", "\xED\xBF\xBF", 8, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 8, 0},
        {"lead F5", "\xF5\x80\x80\x80", 8, 0},
        {"lead F8", "\xF8\x88\x80\x80\x80", 8, 0},
        {"lead FF", "\xFF", 8, 0},
        {"lone continuation byte", "\x80" "abc", 8, 0},
        {"truncated 2-byte", "ab\xC3", 8, 2},
        {"truncated 3-byte", "a\xE2\x82", 8, 1},
        {"truncated 4-byte", "\xF0\x9F\x98", 8, 0},
        {"bad continuation in 2-byte", "\xC3\x41", 8, 0},
        {"bad continuation in 3-byte", "\xE2\x28\xA1", 8, 0},
        {"bad last byte of 4-byte", "\xF0\x9F\x98\xC0", 8, 0},
        {"stops at the first invalid sequence", "ab\xFF" "cd", 8, 2},
        {"mixed, whole", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11, 10},
        {"mixed, last character does not fit", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10, 6},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Canary bytes around the destination show any write outside size.
        std::vector<char> buf(static_cast<size_t>(r.size) + 16, '#');
        // Eight canary bytes lie before the destination and eight after its full size.
        char *dst = buf.data() + 8;
        EXPECT_EQ(json_utf8ncopy(dst, r.src.c_str(), r.size), r.want);
        EXPECT_EQ(std::string(dst, static_cast<size_t>(r.want)), r.src.substr(0, r.want));
        EXPECT_EQ(dst[r.want], '\0');
        for (size_t i = 0; i < buf.size(); ++i) {
            // Only the copied bytes and one NUL may change, so the unused rest of the destination
            // must keep its canaries as well. For "KT800" with size 32 that is indexes 8 to 13 of
            // 48.
            bool inside = i >= 8 && i < 8 + static_cast<size_t>(r.want) + 1;
            if (!inside) {
                // The printed position is relative to the destination, so a write ahead of it
                // shows as a negative number.
                EXPECT_EQ(buf[i], '#') << "byte " << static_cast<long>(i) - 8;
            }
        }
    }
}

TEST(JsonUtf8ncopy, ZeroSizeWritesNothing)
{
    char buf[4] = {'#', '#', '#', '#'};
    // The return value is 0 as it is for size 1, but here not even the NUL is written, so the
    // buffer must not be read as a string afterwards.
    EXPECT_EQ(json_utf8ncopy(buf, "abc", 0), 0);
    EXPECT_EQ(buf[0], '#');
}

}  // namespace
