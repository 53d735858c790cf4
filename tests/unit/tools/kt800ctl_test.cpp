// The host side of the protocol: records by name, the serial stream's
// items, hex frames.
#include <gtest/gtest.h>

#include "tools/kt800ctl/protocol.h"

using namespace kt800ctl;

namespace {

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
    const Bytes aec_default{0, 35, 40, 5, 0, 5, 3, 0, 0x00, 0x00, 0x00, 0x42};
    struct Row {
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
            EXPECT_EQ(rec, aec_default);
            continue;
        }
        EXPECT_EQ(Bytes(rec.begin() + static_cast<long>(r.offset),
                        rec.begin() + static_cast<long>(r.offset + r.bytes.size())),
                  r.bytes);
    }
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
    Frame v{0x81, 0, {0x06, 0x00, 0x01, 0x00, 0x02, 0x03, 0xE5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(decode_version(v).firmware, "1.0.6");
    EXPECT_EQ(decode_version(v).build_date, "2021-03-02");
    v.payload.pop_back();
    EXPECT_EQ(usage_error([&] { decode_version(v); }), EXIT_BAD_REPLY);

    EXPECT_EQ(decode_name({0x84, 0, {'K', 'T', 0}}), "KT");
    EXPECT_EQ(usage_error([&] { decode_name({0x84, 0, {'K', 'T'}}); }), EXIT_BAD_REPLY);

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
    Direction d = decode_direction(dir);
    EXPECT_EQ(d.angle, (std::array<int, 4>{10, 270, 359, 0}));
    EXPECT_DOUBLE_EQ(d.level[2], 1.23);
}

TEST(Kt800ctlProtocol, SerialStreamItems)
{
    Bytes reply = encode(0x86, {0, 28, 10, 19});
    Bytes dir{0x90, 0x0D, 0x01, 0x10, 0x00, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 0xFF};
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
        for (Bytes i = p.next(); !i.empty(); i = p.next())
            items.push_back(i);
    }
    // The false starts hold a few bytes back until they are seen through.
    for (Bytes i = p.next(); !i.empty(); i = p.next())
        items.push_back(i);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], dir);
    EXPECT_EQ(items[1], reply);
}

TEST(Kt800ctlProtocol, Hex)
{
    EXPECT_EQ(parse_hex("aa 81 00:00,0x00 0X00-0000"), (Bytes{0xAA, 0x81, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(parse_hex("AA81"), (Bytes{0xAA, 0x81}));
    for (const char *bad : {"", "a", "aa 8", "zz", "aa;81"})
        EXPECT_EQ(usage_error([&] { parse_hex(bad); }), EXIT_USAGE) << bad;
    EXPECT_EQ(to_hex({0xAA, 0x01}), "aa 01");
}

}  // namespace
