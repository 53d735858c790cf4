// Serial frames are taken from a byte stream: a frame that arrives over
// several reads is joined, noise before a start byte is skipped, a frame
// that stops short is given up after a pause or when it cannot be one.
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

#include "state/env.h"
#include "tests/unit/control/control_fixture.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

const Bytes kMicReply{0xAA, 0x86, 4, 0, 0, 0, 0, 0, 0, 28, 10, 19};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes part(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST(SerialFrames, LongFrameAtLinePaceArrivesInPiecesAndIsJoined)
{
    ControlChannel cc{sim::SerialLine::Options{}};  // 9600 baud pace
    std::string name(31, 'n');
    Bytes f = frame(6, Bytes(name.begin(), name.end()));
    ASSERT_EQ(f.size(), 39u);  // about 40 ms on the line
    cc.serial().send(f);
    Bytes reply = cc.query(Channel::Serial, frame(0x84));
    ASSERT_EQ(reply.size(), 8u + 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reply[8]), 31), name);
}

TEST(SerialFrames, StreamCases)
{
    ControlChannel cc;
    const Bytes q = frame(0x86);
    struct Row {
        const char *what;
        std::vector<Bytes> writes;  // sent one after another, 20 ms apart
        int replies;                // answers to 0x86 expected
    } rows[] = {
        {"split after the start byte", {part(q, 0, 1), part(q, 1, 8)}, 1},
        {"split inside the header", {part(q, 0, 5), part(q, 5, 8)}, 1},
        {"one byte a write", {{0xAA}, {0x86}, {0}, {0}, {0}, {0}, {0}, {0}}, 1},
        {"noise first", {cat({{0x00, 0x55, 0x13, 0x90}, q})}, 1},
        {"noise between", {cat({q, {0x01, 0x02}, q})}, 2},
        {"three in one write", {cat({q, q, q})}, 3},
        {"one and a half, then the rest", {cat({q, part(q, 0, 3)}), part(q, 3, 8)}, 2},
        // 0xAA 0xAA ...: the first start byte announces a length no frame has;
        // the frame behind it is found all the same.
        {"a length no frame has, then a frame", {cat({{0xAA, 0x06, 0x00, 0x01, 0, 0, 0, 0}, q})}, 1},
        {"start bytes only, then a frame", {Bytes(70, 0xAA), q}, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (const Bytes &w : r.writes) {
            cc.serial().send(w);
            std::this_thread::sleep_for(20ms);
        }
        for (int i = 0; i < r.replies; ++i)
            EXPECT_EQ(cc.serial().reply(), kMicReply) << "reply " << i;
        EXPECT_TRUE(cc.sync(Channel::Serial).empty());
    }
}

TEST(SerialFrames, PartialFrameIsDroppedAfterAPause)
{
    ControlChannel cc;
    Bytes name = frame(6, {'A', 'B', 'C', 'D'});
    // The first half of a name command, then nothing for longer than a
    // frame ever pauses: the rest is not waited for, so neither the late
    // bytes nor the next frame complete it.
    cc.serial().send(part(name, 0, 6));
    std::this_thread::sleep_for(400ms);
    cc.serial().send(part(name, 6, name.size()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cc.query(Channel::Serial, frame(0x86)), kMicReply);
    EXPECT_STREQ(env_get_devname()->szBTName, "KT300");

    cc.serial().send(part(name, 0, 9));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(cc.query(Channel::Serial, frame(0x86)), kMicReply);
    EXPECT_STREQ(env_get_devname()->szBTName, "KT300");
}

// The dock itself ends a partial frame once the line has paused 100 ms,
// without waiting for the end of its 300 ms step: the rest of a frame that
// comes later starts nothing, and the command it was part of never runs.
TEST(SerialFrames, TheDockEndsAPartialFrameAfterThePause)
{
    ControlChannel cc;
    // Pauses well clear of 100 ms either way: the dock sees the line from a
    // thread of its own, and a loaded machine wakes it late.
    struct Row {
        int pause_ms;
        bool joined;
    } rows[] = {{10, true}, {30, true}, {250, false}, {350, false}, {600, false}};
    char n = 'a';
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pause_ms);
        const std::string name = std::string("name-") + n++;
        const Bytes f = frame(6, Bytes(name.begin(), name.end()));
        cc.serial().send(part(f, 0, 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(r.pause_ms));
        cc.serial().send(part(f, 6, f.size()));
        EXPECT_EQ(cc.query(Channel::Serial, frame(0x86)), kMicReply);
        EXPECT_EQ(std::string(env_get_devname()->szBTName) == name, r.joined)
            << env_get_devname()->szBTName;
    }
}

// The pause that ends a partial frame is one of the line's: a reader that
// was busy (a key tone, a HID frame) and finds the rest of the frame waiting
// joins it, however late it looks. Here the test is the dock.
TEST(SerialFrames, ThePauseIsTheLinesNotTheReaders)
{
    ControlChannel cc{unpaced(), false};
    const Bytes q = frame(0x86);
    auto read_when_there = [] {
        pollfd p{uart_get_fd(0), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        comcate_uart_read();
    };
    struct Row {
        const char *what;
        int seen_empty_after_ms;  // -1: the reader never looked meanwhile
        bool answered;
    } rows[] = {
        {"reader busy 250 ms, halves 60 ms apart", -1, true},
        {"port seen empty at once", 0, true},
        {"port seen empty 150 ms after the first half", 150, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        cc.serial().send(part(q, 0, 5));
        read_when_there();
        if (r.seen_empty_after_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(r.seen_empty_after_ms));
            comcate_uart_quiet();
        } else {
            std::this_thread::sleep_for(60ms);
        }
        cc.serial().send(part(q, 5, 8));
        if (r.seen_empty_after_ms < 0)
            std::this_thread::sleep_for(190ms);
        read_when_there();
        // A later query shows whether the split one was answered before it.
        cc.serial().send(frame(0x84));
        read_when_there();
        Bytes first = cc.serial().reply();
        ASSERT_GE(first.size(), 2u);
        EXPECT_EQ(first[1], r.answered ? 0x86 : 0x84);
        if (r.answered) {
            EXPECT_EQ(cc.serial().reply(), (Bytes{0xAA, 0x84, 6, 0, 0, 0, 0, 0, 'K', 'T', '3', '0', '0', 0}));
        }
    }
}

}  // namespace
