// The serial line as the host sees it: what the board sends waits for a
// client that is slow to read, up to the buffer's size; several writers on
// the board's side never mix their frames.
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/uart.h"
#include "sim/control/control_nodes.h"
#include "tests/support/board_root.h"
#include "tests/support/control_host.h"
#include "tests/unit/control/control_fixture.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

// Until every byte the board sent is accounted for at the host end.
bool carried(const sim::SerialLine &line, uint64_t sent)
{
    for (int i = 0; i < 1000; ++i) {
        sim::SerialLine::Stats s = line.stats();
        if (s.delivered + s.overrun + s.unheard >= sent)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

class SerialLineHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        uart_init();
        ASSERT_GE(uart_get_fd(0), 0);
    }
    void TearDown() override { uart_free(); }
    sim::SerialLine &line() { return nodes.serial(); }
    void board_sends(const Bytes &b) { ASSERT_EQ(uart_send_data(0, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size())); }

    BoardRoot root;
    sim::ControlNodes nodes{unpaced()};
};

TEST_F(SerialLineHost, UnreadBytesWaitForTheClientUpToTheBuffer)
{
    struct Row {
        const char *what;
        size_t sent;
        size_t kept_min, kept_max;
    } rows[] = {
        {"a reply read half a second late", 24, 24, 24},
        {"3 KiB unread", 3072, 3072, 3072},
        // The terminal reports what it holds with a little delay, so some
        // bytes more than the buffer may get in before the bridge sees it
        // (on a slow or busy machine, under emulation, all of them); the
        // rest is lost, and counted.
        {"6 KiB unread: the first 4 KiB kept, the rest overruns", 6144, 4095, 6144},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SerialHost host(line().host_tty());
        const sim::SerialLine::Stats before = line().stats();
        const Bytes sent = pattern(r.sent);
        board_sends(sent);
        ASSERT_TRUE(carried(line(), before.delivered + before.overrun + before.unheard + r.sent));
        // The client reads late: longer than a frame's pause, longer than any
        // time-out of the line's own.
        std::this_thread::sleep_for(500ms);
        const sim::SerialLine::Stats after = line().stats();
        const uint64_t lost = after.overrun - before.overrun;
        Bytes got = host.recv(r.sent - lost, 5000ms);
        EXPECT_EQ(after.unheard, before.unheard);
        EXPECT_EQ(got.size() + lost, r.sent);
        EXPECT_GE(got.size(), r.kept_min);
        EXPECT_LE(got.size(), r.kept_max);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "the oldest bytes are kept";
    }
}

TEST_F(SerialLineHost, NothingIsKeptForAClientThatIsNotThere)
{
    struct Row {
        const char *what;
        bool earlier_client;  // a client that left without reading
    } rows[] = {{"nobody had the line open", false}, {"the last client left them unread", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const sim::SerialLine::Stats before = line().stats();
        std::unique_ptr<SerialHost> gone;
        if (r.earlier_client)
            gone = std::make_unique<SerialHost>(line().host_tty());
        board_sends(pattern(100));
        ASSERT_TRUE(carried(line(), before.delivered + before.overrun + before.unheard + 100));
        EXPECT_EQ(line().stats().overrun, before.overrun);
        gone.reset();
        SerialHost host(line().host_tty());
        board_sends({'Z'});
        EXPECT_EQ(host.recv(1, 2000ms), Bytes{'Z'}) << "what the new client hears first";
    }
}

// Query replies and direction reports come from two threads at once: each
// frame arrives whole, in its writer's order, and none is missing.
// The line is part of the board: its bytes go at 9600 baud of the board's
// clock, whatever this machine's clock does meanwhile.
TEST(SerialLinePace, NineThousandSixHundredBaudOfTheBoardsClock)
{
    BoardRoot root;
    std::atomic<int64_t> board_ns{0};
    sim::SerialLine::Options o;
    o.board_clock = [&] { return board_ns.load(); };
    sim::ControlNodes nodes{o};
    uart_init();
    SerialHost host(nodes.serial().host_tty());
    const Bytes b = pattern(100);
    ASSERT_EQ(uart_send_data(0, b.data(), 100), 100);
    auto until = [&](auto done) {
        for (int i = 0; i < 2000 && !done(nodes.serial().stats()); ++i)
            std::this_thread::sleep_for(5ms);
        return nodes.serial().stats();
    };
    ASSERT_EQ(until([](auto s) { return s.taken == 100; }).taken, 100u);
    // The board's clock stands still: nothing arrives, however long the
    // host waits.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(nodes.serial().stats().delivered, 0u);
    // 50 ms of the board's time carry 48 bytes (1.04 ms each), no more.
    board_ns = 50'000'000;
    EXPECT_EQ(until([](auto s) { return s.delivered >= 48; }).delivered, 48u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(nodes.serial().stats().delivered, 48u);
    board_ns = 1'000'000'000;
    EXPECT_EQ(until([](auto s) { return s.delivered == 100; }).delivered, 100u);
    EXPECT_EQ(host.recv(100, 3000ms), b);
    uart_free();
}

TEST(SerialSend, TwoWritersFramesStayWholeAndNoneIsLost)
{
    struct Row {
        const char *what;
        double us_per_byte;
        double speed;
        int frames;  // per writer
    } rows[] = {
        // The line paces the bytes; the host reads them as they come.
        {"9600-baud line at speed 20", 1e6 / 960.0, 20, 600},
        // Fewer than the host end holds, so that a slow reader loses none.
        {"line without pace", 0, 1, 80},
    };
    constexpr size_t kReportLen = 22, kReplyLen = 24;
    auto make = [](uint8_t tag, size_t len, int seq) {
        Bytes f(len);
        f[0] = tag;
        f[1] = static_cast<uint8_t>(seq);
        f[2] = static_cast<uint8_t>(seq >> 8);
        for (size_t k = 3; k < len; ++k)
            f[k] = static_cast<uint8_t>(seq * 7 + static_cast<int>(k));
        return f;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        BoardRoot root;
        sim::SerialLine::Options o;
        o.us_per_byte = r.us_per_byte;
        sim::ControlNodes nodes{o};
        nodes.serial().set_speed(r.speed);
        uart_init();
        ASSERT_GE(uart_get_fd(0), 0);
        SerialHost host(nodes.serial().host_tty());
        // A frame may be refused whole when the host end stays full (a slow
        // reader on a busy machine); none may arrive cut or out of order.
        std::atomic<int> refused[2]{0, 0};
        auto writer = [&](uint8_t tag, size_t len) {
            for (int i = 0; i < r.frames; ++i) {
                Bytes f = make(tag, len, i);
                if (uart_send_data(0, f.data(), static_cast<int>(len)) != static_cast<int>(len))
                    refused[tag == 0xAA]++;
            }
        };
        std::thread reports(writer, 0x90, kReportLen);
        std::thread replies(writer, 0xAA, kReplyLen);

        int next[2] = {0, 0}, got[2] = {0, 0};
        bool whole = true;
        auto all_in = [&](int which) { return got[which] + refused[which].load() == r.frames; };
        while (whole && (!all_in(0) || !all_in(1))) {
            Bytes tag = host.recv(1, 10000ms);
            if (tag.empty())
                break;
            const int which = tag[0] == 0xAA;
            const size_t len = which ? kReplyLen : kReportLen;
            Bytes rest = host.recv(len - 1, 10000ms);
            Bytes f = tag;
            f.insert(f.end(), rest.begin(), rest.end());
            const int seq = f.size() >= 3 ? f[1] | f[2] << 8 : -1;
            whole = (tag[0] == 0x90 || tag[0] == 0xAA) && seq >= next[which] && f == make(tag[0], len, seq);
            EXPECT_TRUE(whole) << "frame after " << next[which] - 1 << " of writer " << which;
            next[which] = seq + 1;
            ++got[which];
        }
        reports.join();
        replies.join();
        EXPECT_EQ(got[0] + refused[0].load(), r.frames);
        EXPECT_EQ(got[1] + refused[1].load(), r.frames);
        EXPECT_EQ(nodes.serial().stats().overrun, 0u);
        uart_free();
    }
}

}  // namespace
