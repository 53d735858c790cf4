// The host side of the protocol: records by name, the serial stream's
// items, hex frames, and how device text and numbers are shown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/kt800ctl/format.h"
#include "tools/kt800ctl/package_file.h"
#include "tools/kt800ctl/protocol.h"

using namespace kt800ctl;

namespace {

// Returns the code carried by an Error that f throws, or 0 when f returns normally, so one
// EXPECT_EQ covers both acceptance and refusal. Despite the name it also serves for
// EXIT_BAD_REPLY. An exception of another type is not caught here and fails the test.
int usage_error(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.code;
    }
    return 0;
}

TEST(Kt800ctlProtocol, Assignments)
{
    // The last four bytes are a float stored low byte first: 00 00 00 42 is 0x42000000, which is
    // 32.0. In the rows below 40 becomes 00 00 20 42 and 128, still accepted, becomes 00 00 00 43.
    const Bytes aec_default{0, 35, 40, 5, 0, 5, 3, 0, 0x00, 0x00, 0x00, 0x42};
    struct Row {
        // The accepted rows show that a name matches regardless of case and with or without its
        // type prefix. The refused ones step past a limit (51 where 50 still passes), give a
        // fraction or NaN, leave out the value or the equals sign, or name no field.
        const char *text;
        int error;           // 0: accepted
        size_t offset;       // where it lands
        Bytes bytes;         // what lands there
    } rows[] = {
        {"DoaGain=50", 0, 1, {50}},
        {"byDoaGain=0", 0, 1, {0}},
        {"nroffvoice=29", 0, 6, {29}},
        {"DbTalkThreshold=40", 0, 8, {0x00, 0x00, 0x20, 0x42}},
        {"fDbTalkThreshold=128", 0, 8, {0x00, 0x00, 0x00, 0x43}},
        {"VADLevel=255", 0, 7, {255}},
        {"DoaGain=51", EXIT_USAGE, 0, {}},
        {"AECDelay=13", EXIT_USAGE, 0, {}},
        {"DbTalkThreshold=128.5", EXIT_USAGE, 0, {}},
        {"DbTalkThreshold=nan", EXIT_USAGE, 0, {}},
        {"Gain=2.5", EXIT_USAGE, 0, {}},
        {"Gain=", EXIT_USAGE, 0, {}},
        {"Gain", EXIT_USAGE, 0, {}},
        {"Loudness=3", EXIT_USAGE, 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Bytes rec = aec_default;
        EXPECT_EQ(usage_error([&] { apply_assignment(aec_fields(), rec, r.text); }), r.error);
        if (r.error != 0) {
            // A refusal must not leave a half-written record, so all twelve bytes are compared
            // with the defaults.
            EXPECT_EQ(rec, aec_default);
            continue;
        }
        EXPECT_EQ(Bytes(rec.begin() + static_cast<long>(r.offset),
                        rec.begin() + static_cast<long>(r.offset + r.bytes.size())),
                  r.bytes);
    }
    // The calls share one record. The comparison at the end therefore also proves that the refused
    // volume 2 and the refused speaker level wrote nothing, and that only the accepted 3 did.
    Bytes mic{0, 28, 10, 19};
    EXPECT_EQ(usage_error([&] { apply_assignment(mic_fields(), mic, "MICVolume=2"); }), EXIT_USAGE);
    EXPECT_EQ(usage_error([&] { apply_assignment(mic_fields(), mic, "MICVolume=3"); }), 0);
    // The speaker level is carried by the command but moves only with the
    // volume keys: refused, so nobody believes it was set.
    EXPECT_EQ(usage_error([&] { apply_assignment(mic_fields(), mic, "LineOutVol=5"); }), EXIT_USAGE);
    EXPECT_EQ(mic, (Bytes{3, 28, 10, 19}));
}

TEST(Kt800ctlProtocol, Decoders)
{
    // The firmware number is stored lowest part first, so 06 00 01 reads as 1.0.6. In the date 02
    // is the day, 03 the month, and E5 07 is 0x07E5, the year 2021.
    Frame v{0x81, 0, {0x06, 0x00, 0x01, 0x00, 0x02, 0x03, 0xE5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(decode_version(v).firmware, "1.0.6");
    EXPECT_EQ(decode_version(v).build_date, "2021-03-02");
    // One byte short of the full 16 is enough for the reply to be refused instead of decoded in
    // part.
    v.payload.pop_back();
    EXPECT_EQ(usage_error([&] { decode_version(v); }), EXIT_BAD_REPLY);

    EXPECT_EQ(decode_name({0x84, 0, {'K', 'T', 0}}), "KT");
    // The closing zero has to be inside the payload; a name that runs to the end without one is a
    // bad reply.
    EXPECT_EQ(usage_error([&] { decode_name({0x84, 0, {'K', 'T'}}); }), EXIT_BAD_REPLY);

    // Levels are signed 16-bit numbers, low byte first, starting at payload byte 2. So 3C 00 is
    // 60, and FA FF is 0xFFFA, which is -6 and would come out as 65530 if read unsigned.
    Frame st{0x83, 0, Bytes(22, 0)};
    st.payload[0] = 1;
    st.payload[1] = 8;
    st.payload[2] = 0x3C;
    st.payload[4] = 0xFA;
    st.payload[5] = 0xFF;
    SelfTest t = decode_selftest(st);
    EXPECT_EQ(t.state, 1);
    EXPECT_EQ(t.level[0], 60);
    EXPECT_EQ(t.level[1], -6);

    // 10.0, -90.7, 359.9, -0.4 with levels 0.5, 0.0, 1.234, 2.0.
    Bytes dir{0x90, 0x0D, 0x01, 0x10, 0x00, 0x0A, 0x00, 0x0E, 0x01, 0x67, 0x01, 0x00,
              0x00, 0x32, 0x00, 0x00, 0x00, 0x7B, 0x00, 0xC8, 0x00, 0xFF};
    // Angles are whole degrees, low byte first: 0E 01 is 0x010E, 270. That is -90.7 cut to -90 and
    // turned by 360, while -0.4 is cut to 0. Levels are in hundredths, so 7B 00 is 123 and 1.234
    // arrives as 1.23.
    Direction d = decode_direction(dir);
    EXPECT_EQ(d.angle, (std::array<int, 4>{10, 270, 359, 0}));
    EXPECT_DOUBLE_EQ(d.level[2], 1.23);
}

// The host's verdict on the four microphones, against one another: the
// device reports levels only.
TEST(Kt800ctlProtocol, SelfTestVerdicts)
{
    struct Row {
        std::array<int, 4> mics;
        bool judged;
        std::array<const char *, 4> words;
    } rows[] = {
        {{74, 74, 73, 75}, true, {"ok", "ok", "ok", "ok"}},
        {{60, 60, 55, 60}, true, {"ok", "ok", "ok", "ok"}},
        {{60, 60, 54, 60}, true, {"ok", "ok", "weak", "ok"}},
        {{60, 60, 60, 68}, true, {"ok", "ok", "ok", "strong"}},
        {{60, 0, 60, 60}, true, {"ok", "silent", "ok", "ok"}},
        {{85, 86, 84, 84}, true, {"clipping", "clipping", "clipping", "clipping"}},
        // A quiet room tells nothing, not even of a dead microphone.
        {{0, 0, 0, 0}, false, {"not judged", "not judged", "not judged", "not judged"}},
        {{12, 0, 14, 13}, false, {"not judged", "not judged", "not judged", "not judged"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.mics));
        SelfTest t;
        t.state = 1;
        // The other four channels do not count.
        t.level = {r.mics[0], r.mics[1], r.mics[2], r.mics[3], 90, 0, 90, 0};
        MicJudgement j = judge_microphones(t);
        EXPECT_EQ(j.judged, r.judged);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(j.mic[i].word, r.words[i]) << i;
            EXPECT_EQ(j.mic[i].ok, !r.judged || std::string(r.words[i]) == "ok") << i;
        }
    }
}

TEST(Kt800ctlProtocol, SerialStreamItems)
{
    Bytes reply = encode(0x86, {0, 28, 10, 19});
    Bytes dir{0x90, 0x0D, 0x01, 0x10, 0x00, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 0xFF};
    // The parser has to drop a wrong start without losing the real item right behind it: here the
    // report's own 0x90 follows two bytes that only look like its beginning.
    Bytes stream{0x13, 0x90, 0x01};  // noise, and a false report start
    stream.insert(stream.end(), dir.begin(), dir.end());
    stream.push_back(0xAA);  // a false frame start: length far too long
    stream.push_back(0x81);
    stream.push_back(0xFF);
    stream.push_back(0xFF);
    stream.insert(stream.end(), reply.begin(), reply.end());
    // Byte by byte, as a slow line delivers it.
    StreamParser p;
    std::vector<Bytes> items;
    for (uint8_t b : stream) {
        p.feed(&b, 1);
        // An empty result means that no whole item is ready yet, so this drains whatever the
        // latest byte completed before more is fed.
        for (Bytes i = p.next(); !i.empty(); i = p.next())
            items.push_back(i);
    }
    // The false starts hold a few bytes back until they are seen through.
    for (Bytes i = p.next(); !i.empty(); i = p.next())
        items.push_back(i);
    // ASSERT, because the lines below index the vector. Exactly two items also means that the
    // noise was not handed out as an item.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], dir);
    EXPECT_EQ(items[1], reply);
}

TEST(Kt800ctlProtocol, Hex)
{
    // Spaces, colons, commas and dashes separate tokens, either case of the 0x prefix is allowed,
    // and a longer run such as 0000 is split into pairs of digits.
    EXPECT_EQ(parse_hex("aa 81 00:00,0x00 0X00-0000"), (Bytes{0xAA, 0x81, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(parse_hex("AA81"), (Bytes{0xAA, 0x81}));
    // A token of one digit is a byte, as people type them.
    EXPECT_EQ(parse_hex("aa 81 0 0 0 0 0 0 "), (Bytes{0xAA, 0x81, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(parse_hex("a,0x5:F"), (Bytes{0x0A, 0x05, 0x0F}));
    // A lone digit is a byte, but a longer run with an odd number of digits, like aa8 or 123, is
    // refused because it does not say where the bytes divide. A prefix without digits and input
    // without a single byte are refused too.
    for (const char *bad : {"", " ", "aa 8g", "aa8", "123", "zz", "aa;81", "0x", "aa 0x 81", "0x0x5"})
        EXPECT_EQ(usage_error([&] { parse_hex(bad); }), EXIT_USAGE) << bad;
    EXPECT_EQ(to_hex({0xAA, 0x01}), "aa 01");
}

// Device text as a terminal and a JSON reader get it. Where the text is valid
// UTF-8 the JSON is jansson's own.
TEST(Kt800ctlFormat, DeviceTextOfAnyBytes)
{
    struct Row {
        std::string bytes;
        bool utf8;
        const char *json;
        // Control bytes come out as \xNN, so an escape sequence in a device name cannot act on the
        // terminal. A backslash is doubled, which keeps a real one apart from such an escape.
        const char *shown;
    } rows[] = {
        {"Conference room 2", true, R"("Conference room 2")", "Conference room 2"},
        {"Caf\xc3\xa9 \xf0\x9f\x8e\xa4", true, R"("Caf\u00E9 \uD83C\uDFA4")", "Caf\xc3\xa9 \xf0\x9f\x8e\xa4"},
        {"KT\xff", false, R"("KT\u00FF")", R"(KT\xff)"},
        {"\xe2\x82", false, R"("\u00E2\u0082")", R"(\xe2\x82)"},                // cut short
        {"\xc0\xaf", false, R"("\u00C0\u00AF")", R"(\xc0\xaf)"},                // overlong '/'
        {"\xed\xa0\x80", false, R"("\u00ED\u00A0\u0080")", R"(\xed\xa0\x80)"},  // a surrogate
        {"\xf4\x90\x80\x80", false, R"("\u00F4\u0090\u0080\u0080")", R"(\xf4\x90\x80\x80)"},
        {"\x1b[2J\x7f", true, R"("\u001B[2J)" "\x7f\"", R"(\x1b[2J\x7f)"},
        {"\xc2\x9b" "1m", true, R"("\u009B1m")", R"(\xc2\x9b1m)"},  // C1: CSI
        {"a\\b \"q\"\t", true, R"("a\\b \"q\"\t")", R"(a\\b "q"\x09)"},
        {std::string("a\0b", 3), true, R"("a\u0000b")", R"(a\x00b)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.shown);
        EXPECT_EQ(is_utf8(r.bytes), r.utf8);
        // The nocheck call takes an explicit length and skips jansson's UTF-8 check. The plain one
        // would return null for the broken rows, and a zero-terminated one would cut "a\0b" after
        // its first byte.
        json_t *j = json_stringn_nocheck(r.bytes.data(), r.bytes.size());
        EXPECT_EQ(dump_json(j), r.json);
        if (r.utf8) {
            // JSON_ENCODE_ANY is needed because the value is a bare string, not an array or
            // object. The returned buffer belongs to the caller, hence the free below.
            char *theirs = json_dumps(j, JSON_COMPACT | JSON_ENSURE_ASCII | JSON_ENCODE_ANY);
            EXPECT_STREQ(theirs, r.json);
            free(theirs);
        }
        json_decref(j);
        EXPECT_EQ(printable(r.bytes), r.shown);
    }
    json_t *doc = json_pack("{s:i,s:[b,n],s:s}", "step", -3, "a", 1, "bt", "x");
    EXPECT_EQ(dump_json(doc), R"({"step":-3,"a":[true,null],"bt":"x"})");
    json_decref(doc);
}

TEST(Kt800ctlFormat, NumbersInTheirShortestExactForm)
{
    struct Row {
        double value;
        // Selects the float or the double overload. It matters for values like 0.99: the nearest
        // float, widened to double, would need many more digits than the two that identify it
        // among floats.
        bool is_float;
        // The two texts differ only for whole numbers without an exponent: 32 is shown as "32" but
        // written to JSON as "32.0", so that it reads back as a real and not an integer.
        const char *text, *json;
    } rows[] = {
        {0.99, true, "0.99", "0.99"},    {40.5, true, "40.5", "40.5"},
        {32.0, true, "32", "32.0"},      {0.1, true, "0.1", "0.1"},
        {1e-7, true, "1e-07", "1e-07"},  {0.99, false, "0.99", "0.99"},
        {-0.04, false, "-0.04", "-0.04"}, {1e21, false, "1e+21", "1e+21"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.is_float ? shortest(static_cast<float>(r.value)) : shortest(r.value), r.text);
        json_t *j = r.is_float ? json_float(static_cast<float>(r.value)) : json_double(r.value);
        EXPECT_EQ(dump_json(j), r.json);
        json_decref(j);
    }
    // What JSON cannot hold.
    for (json_t *j : {json_float(NAN), json_float(INFINITY), json_double(-INFINITY)}) {
        EXPECT_EQ(dump_json(j), "null");
        json_decref(j);
    }
    // Floats across the threshold's range through JSON: each one's shortest
    // text, which reads back as that float.
    uint32_t top;
    float f = 128.0f;
    memcpy(&top, &f, sizeof top);
    // The bit patterns of non-negative floats rise with their values, so stepping through the
    // integers from 0 to 0x43000000 walks from zero through the tiniest floats up to just below
    // 128. With this step that is about 142,000 values.
    for (uint32_t bits = 0; bits <= top; bits += 7919) {
        memcpy(&f, &bits, sizeof f);
        json_t *j = json_float(f);
        std::string text = dump_json(j);
        json_decref(j);
        std::string want = shortest(f);
        if (want.find_first_of(".e") == std::string::npos)
            want += ".0";
        // ASSERT stops at the first bad value instead of reporting thousands; the printed bits
        // identify the float.
        ASSERT_EQ(text, want) << bits;
        ASSERT_EQ(strtof(text.c_str(), nullptr), f) << text;
    }
}

TEST(Kt800ctlFormat, SecondsOnTheCommandLine)
{
    // Both ends of the range are accepted, and an empty string means no complaint.
    for (const char *ok : {"3", "0.001", "3600", "1e-3", "0.3"})
        EXPECT_EQ(check_seconds(ok, 0.001, 3600), "") << ok;
    // Values just outside either end fail, and so do 1e400, which overflows a double, NaN, an
    // empty text and a number with something behind it.
    for (const char *bad : {"0", "-1", "0.0009", "3601", "1e400", "nan", "inf", "", "2s"})
        EXPECT_EQ(check_seconds(bad, 0.001, 3600),
                  "'" + std::string(bad) + "' is not a number of seconds from 0.001 to 3600");
}

// The package is read as it is sent, chunk by chunk, from a file or from
// what a pipe delivered; a file that cannot be read, or that shrinks while it
// is sent, stops the upload as a refused argument.
TEST(Kt800ctlPackageFile, ReadChunkByChunk)
{
    // The process id keeps test processes running at the same time out of each other's directory.
    std::string dir = testing::TempDir() + "kt800ctl-pkg." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>(i * 7);
    std::string file = dir + "/p.pkg";
    std::ofstream(file, std::ios::binary) << content;
    auto chunks_of = [&](PackageFile &p) {
        std::string got;
        Bytes chunk;
        // 1000 bytes make 18 chunks of 55 and a last one of 10, so the short final read is covered
        // too.
        for (size_t off = 0; off < p.size(); off += 55) {
            p.read(chunk, std::min<size_t>(55, p.size() - off));
            got.append(chunk.begin(), chunk.end());
        }
        return got;
    };
    {
        PackageFile p(file);
        EXPECT_EQ(p.size(), 1000u);
        EXPECT_EQ(chunks_of(p), content);
    }
    {
        std::string fifo = dir + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
        // thread; on this thread the test would hang before reaching the reader.
        std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
        PackageFile p(fifo);
        writer.join();
        EXPECT_EQ(p.size(), 1000u);
        EXPECT_EQ(chunks_of(p), content);
    }
    {
        PackageFile p(file);
        // The size was taken as 1000 on opening. The first read covers bytes 0 to 54 and still
        // succeeds; the second wants 55 to 109, but the file now ends at 100.
        ASSERT_EQ(truncate(file.c_str(), 100), 0);
        Bytes chunk;
        p.read(chunk, 55);
        EXPECT_EQ(usage_error([&] { p.read(chunk, 55); }), EXIT_USAGE);
    }
    EXPECT_EQ(usage_error([&] { PackageFile p(dir + "/none"); }), EXIT_USAGE);
    // A directory may open without an error, yet it has to be refused when the object is made,
    // just like a file that does not exist.
    EXPECT_EQ(usage_error([&] { PackageFile p(dir); }), EXIT_USAGE);
    std::filesystem::remove_all(dir);
}

}  // namespace
