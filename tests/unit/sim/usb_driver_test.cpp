// The gadget driver model and the USB host model, reached the way the
// application reaches them: through the board port.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "sim/audio/host_clock.h"
#include "sim/board/sim_board.h"
#include "sim/usb/uac_driver.h"
#include "sim/usb/usb_host.h"
#include "tests/support/board_root.h"

using namespace sim::usb;

namespace {

struct Fixture : ::testing::Test {
    kt800test::BoardRoot root;
    UacDriver drv;
    Fixture() { drv.install(); }

    static int open_node(const char *path) { return board_open(path, O_RDWR); }

    // select() flags of one node, without waiting.
    static void flags(int fd, bool *rd, bool *ex)
    {
        fd_set r, e;
        FD_ZERO(&r);
        FD_ZERO(&e);
        FD_SET(fd, &r);
        FD_SET(fd, &e);
        timeval tv{0, 0};
        int n = board_select(fd + 1, &r, nullptr, &e, &tv);
        ASSERT_GE(n, 0);
        *rd = FD_ISSET(fd, &r);
        *ex = FD_ISSET(fd, &e);
    }

    static std::vector<uint32_t> drain(int fd)
    {
        std::vector<uint32_t> types;
        UacEvent ev{};
        while (board_ioctl(fd, UACIOC_DQEVENT, &ev) == 0)
            types.push_back(ev.type);
        EXPECT_EQ(errno, ENOENT);
        return types;
    }

    void enumerate()
    {
        drv.set_cable(true);
        ASSERT_EQ(board_system("echo ff400000.usb > /sys/kernel/config/usb_gadget/g1/UDC"), 0);
        ASSERT_TRUE(drv.status().enumerated);
    }

    // The playback node with its buffers requested and mapped, streaming at
    // the given announced size.
    struct Playback {
        int fd = -1;
        std::vector<uint8_t *> map;
    };
    Playback start_playback(uint32_t size)
    {
        Playback p;
        p.fd = open_node(UAC_DEV_PLAYBACK);
        EXPECT_GE(p.fd, 0);
        UacBufCount cnt{};
        EXPECT_EQ(board_ioctl(p.fd, UACIOC_REQBUFS, &cnt), 0);
        for (uint32_t i = 0; i < cnt.count; ++i) {
            UacBuffer b{};
            b.index = i;
            EXPECT_EQ(board_ioctl(p.fd, UACIOC_QUERYBUF, &b), 0);
            void *a = board_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, p.fd, b.offset);
            EXPECT_NE(a, MAP_FAILED);
            p.map.push_back(static_cast<uint8_t *>(a));
        }
        UacStream on{1, {}};
        EXPECT_EQ(board_ioctl(p.fd, UACIOC_STREAM, &on), 0);
        UacBufSize bs{};
        bs.size = size;
        EXPECT_EQ(board_ioctl(p.fd, UACIOC_SET_BUFSIZE, &bs), 0);
        return p;
    }
    static void stop_playback(Playback &p)
    {
        for (auto *a : p.map)
            board_munmap(a, BUFFER_LENGTH);
        board_close(p.fd);
    }
};

using Driver = Fixture;

TEST_F(Driver, RefusesWhatItDoesNotKnow)
{
    int cap = open_node(UAC_DEV_CAPTURE);
    int ply = open_node(UAC_DEV_PLAYBACK);
    int ctl = open_node(UAC_DEV_CONTROL);
    ASSERT_GE(cap, 0);
    ASSERT_GE(ply, 0);
    ASSERT_GE(ctl, 0);
    uint8_t rec[128] = {};
    struct Row {
        const char *what;
        int fd;
        unsigned long request;
        void *arg;
        int err;
    } rows[] = {
        {"buffer request on the capture node", cap, UACIOC_REQBUFS, rec, ENOTTY},
        {"control request on the playback node", ply, UACCTL_ADD_MUTE, rec, ENOTTY},
        {"'V' request on the control node", ctl, UACIOC_DQEVENT, rec, ENOTTY},
        {"unknown 'V' number", ply, _IOR('V', 9, UacBuffer), rec, ENOTTY},
        {"other type, same number", ply, _IOR('W', 8, UacBuffer), rec, ENOTTY},
        {"DQEVENT with a 64-byte record", cap, _IOR('V', 0, uint8_t[64]), rec, EINVAL},
        {"DQBUF written instead of read", ply, _IOW('V', 8, UacBuffer), rec, EINVAL},
        {"REQBUFS with a 16-byte record", ply, _IOR('V', 5, uint8_t[16]), rec, EINVAL},
        {"DQEVENT without a record", cap, UACIOC_DQEVENT, nullptr, EFAULT},
        {"QUERYBUF without a record", ply, UACIOC_QUERYBUF, nullptr, EFAULT},
        {"GET_MUTE without a record", ctl, UACCTL_GET_MUTE, nullptr, EFAULT},
        {"QUERYBUF before REQBUFS", ply, UACIOC_QUERYBUF, rec, EINVAL},
        {"GET_MUTE before ADD_MUTE", ctl, UACCTL_GET_MUTE, rec, EINVAL},
        {"no event queued", ply, UACIOC_DQEVENT, rec, ENOENT},
        {"nothing filled to dequeue", ply, UACIOC_DQBUF, rec, EAGAIN},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        errno = 0;
        EXPECT_EQ(board_ioctl(r.fd, r.request, r.arg), -1);
        EXPECT_EQ(errno, r.err);
    }
    // One reader per node, as the task opens each once.
    EXPECT_EQ(open_node(UAC_DEV_CAPTURE), -1);
    EXPECT_EQ(errno, EBUSY);
    for (int fd : {cap, ply, ctl})
        board_close(fd);
    EXPECT_GE(open_node(UAC_DEV_CAPTURE), 0);
}

TEST_F(Driver, UdcBindingEnumeratesAndUnbindFlushes)
{
    int cap = open_node(UAC_DEV_CAPTURE);
    int ply = open_node(UAC_DEV_PLAYBACK);
    std::vector<bool> link;
    drv.on_link([&](bool up) { link.push_back(up); });
    bool rd, ex;
    const char *unbind = "echo > /sys/kernel/config/usb_gadget/g1/UDC";
    const char *bind = "echo ff400000.usb > /sys/kernel/config/usb_gadget/g1/UDC";
    // Nothing to unbind at first; another controller's name is refused.
    EXPECT_EQ(board_system(unbind), 1 << 8);
    EXPECT_EQ(board_system("echo fe800000.usb > /sys/kernel/config/usb_gadget/g1/UDC"), 1 << 8);

    // Bound without a cable: nothing for the host to see.
    EXPECT_EQ(board_system(bind), 0);
    EXPECT_EQ(board_system(bind), 1 << 8);
    EXPECT_EQ(root.read(UDC_FILE), "ff400000.usb\n");
    flags(cap, &rd, &ex);
    EXPECT_FALSE(ex);

    // The cable makes the link: CONNECT on both nodes, flagged exceptional.
    drv.set_cable(true);
    flags(cap, &rd, &ex);
    EXPECT_TRUE(ex);
    EXPECT_FALSE(rd);
    EXPECT_EQ(drain(cap), std::vector<uint32_t>{UAC_EVENT_CONNECT});
    EXPECT_EQ(drain(ply), std::vector<uint32_t>{UAC_EVENT_CONNECT});
    flags(cap, &rd, &ex);
    EXPECT_FALSE(ex);

    // An unbind drops the device from the host and what was not read yet;
    // the bind after it enumerates afresh.
    ASSERT_TRUE(drv.post_stream(Stream::capture, true, 48000));
    EXPECT_EQ(board_system(unbind), 0);
    EXPECT_FALSE(drv.status().enumerated);
    EXPECT_EQ(drain(cap), std::vector<uint32_t>{});
    EXPECT_FALSE(drv.post_stream(Stream::capture, true, 48000));
    EXPECT_EQ(board_system(bind), 0);
    EXPECT_EQ(drain(cap), std::vector<uint32_t>{UAC_EVENT_CONNECT});

    // A pulled cable is seen as DISCONNECT on both nodes.
    drv.set_cable(false);
    EXPECT_EQ(drain(cap), std::vector<uint32_t>{UAC_EVENT_DISCONNECT});
    EXPECT_EQ(drain(ply), (std::vector<uint32_t>{UAC_EVENT_CONNECT, UAC_EVENT_DISCONNECT}));
    drv.set_cable(false);
    EXPECT_EQ(link, (std::vector<bool>{true, false, true, false}));
}

TEST_F(Driver, EventDataAndQueueLimit)
{
    int cap = open_node(UAC_DEV_CAPTURE);
    int ply = open_node(UAC_DEV_PLAYBACK);
    enumerate();
    drain(cap);
    drain(ply);
    struct Row {
        uint32_t rate;
        uint8_t b0, b1, b2;
    } rows[] = {{48000, 0x80, 0xBB, 0x00}, {16000, 0x80, 0x3E, 0x00}, {96000, 0x00, 0x77, 0x01}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.rate);
        ASSERT_TRUE(drv.post_stream(Stream::capture, true, r.rate));
        UacEvent ev;
        memset(&ev, 0xEE, sizeof ev);
        ASSERT_EQ(board_ioctl(cap, UACIOC_DQEVENT, &ev), 0);
        EXPECT_EQ(ev.type, UAC_EVENT_STREAMON);
        EXPECT_EQ(ev.data[0], r.b0);
        EXPECT_EQ(ev.data[1], r.b1);
        EXPECT_EQ(ev.data[2], r.b2);
        EXPECT_EQ(ev.data[3], 0);  // the rest of the record is cleared
    }
    ASSERT_TRUE(drv.post_spk_volume(25));
    UacEvent ev{};
    ASSERT_EQ(board_ioctl(ply, UACIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.type, UAC_EVENT_SPK_VOLUME);
    EXPECT_EQ(ev.data[0], 25);

    // A reader that falls behind loses the oldest events, not the newest.
    for (size_t i = 0; i < EVENT_QUEUE_MAX + 3; ++i)
        drv.post_mic_volume(static_cast<uint8_t>(i));
    ASSERT_EQ(board_ioctl(ply, UACIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.data[0], 3);
    EXPECT_EQ(drv.status().events_dropped, 3u);
}

TEST_F(Driver, PlaybackBuffersCycleThroughTheMapping)
{
    enumerate();
    Playback p = start_playback(3840);
    ASSERT_EQ(p.map.size(), BUFFER_COUNT);
    bool rd, ex;
    flags(p.fd, &rd, &ex);
    EXPECT_FALSE(rd);

    // The host fills a buffer: the reader finds it readable, dequeues it and
    // sees the host's bytes through its own mapping.
    uint8_t tag = 1;
    auto fill = [&](uint8_t *dst, size_t n) {
        EXPECT_EQ(n, 3840u);
        memset(dst, tag, n);
    };
    ASSERT_TRUE(drv.play_buffer(fill));
    flags(p.fd, &rd, &ex);
    EXPECT_TRUE(rd);
    UacBuffer b{};
    ASSERT_EQ(board_ioctl(p.fd, UACIOC_DQBUF, &b), 0);
    EXPECT_EQ(b.bytesused, 3840u);
    ASSERT_LT(b.index, BUFFER_COUNT);
    EXPECT_EQ(p.map[b.index][0], 1);
    EXPECT_EQ(p.map[b.index][3839], 1);
    EXPECT_EQ(p.map[b.index][3840], 0);

    // Handed back once; a second time, or a buffer never dequeued, is refused.
    EXPECT_EQ(board_ioctl(p.fd, UACIOC_QBUF, &b), 0);
    EXPECT_EQ(board_ioctl(p.fd, UACIOC_QBUF, &b), -1);
    EXPECT_EQ(errno, EINVAL);
    UacBuffer bad{};
    bad.index = BUFFER_COUNT;
    EXPECT_EQ(board_ioctl(p.fd, UACIOC_QBUF, &bad), -1);
    EXPECT_EQ(errno, EINVAL);

    // With every buffer filled and none handed back the host overruns.
    for (uint32_t i = 0; i < BUFFER_COUNT; ++i) {
        tag = static_cast<uint8_t>(10 + i);
        ASSERT_TRUE(drv.play_buffer(fill));
    }
    EXPECT_FALSE(drv.play_buffer(fill));
    EXPECT_EQ(drv.status().overruns, 1u);
    // Buffers come out in the order they were filled.
    for (uint32_t i = 0; i < BUFFER_COUNT; ++i) {
        ASSERT_EQ(board_ioctl(p.fd, UACIOC_DQBUF, &b), 0);
        EXPECT_EQ(p.map[b.index][100], 10 + i);
        board_ioctl(p.fd, UACIOC_QBUF, &b);
    }

    // Stream off gives filled buffers back to the driver; the host cannot
    // fill while it is off.
    ASSERT_TRUE(drv.play_buffer(fill));
    UacStream off{0, {}};
    EXPECT_EQ(board_ioctl(p.fd, UACIOC_STREAM, &off), 0);
    EXPECT_EQ(board_ioctl(p.fd, UACIOC_DQBUF, &b), -1);
    EXPECT_FALSE(drv.play_buffer(fill));
    stop_playback(p);
}

TEST_F(Driver, BufferRequestsCheckTheirRecords)
{
    enumerate();
    int fd = open_node(UAC_DEV_PLAYBACK);
    UacBufCount cnt{};
    ASSERT_EQ(board_ioctl(fd, UACIOC_REQBUFS, &cnt), 0);
    EXPECT_EQ(cnt.count, BUFFER_COUNT);
    for (uint32_t i = 0; i < cnt.count; ++i) {
        UacBuffer b{};
        b.index = i;
        ASSERT_EQ(board_ioctl(fd, UACIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.offset, i * BUFFER_LENGTH);
        EXPECT_EQ(b.length, BUFFER_LENGTH);
    }
    UacBuffer b{};
    b.index = BUFFER_COUNT;
    EXPECT_EQ(board_ioctl(fd, UACIOC_QUERYBUF, &b), -1);
    EXPECT_EQ(errno, EINVAL);

    struct MapRow {
        const char *what;
        size_t length;
        off_t offset;
        int flags;
    } maps[] = {
        {"offset inside a buffer", 16, 100, MAP_SHARED},
        {"offset past the last buffer", BUFFER_LENGTH, BUFFER_COUNT * BUFFER_LENGTH, MAP_SHARED},
        {"longer than a buffer", BUFFER_LENGTH + 1, 0, MAP_SHARED},
        {"private mapping", BUFFER_LENGTH, 0, MAP_PRIVATE},
    };
    for (auto &m : maps) {
        SCOPED_TRACE(m.what);
        EXPECT_EQ(board_mmap(nullptr, m.length, PROT_READ, m.flags, fd, m.offset), MAP_FAILED);
        EXPECT_EQ(errno, EINVAL);
    }

    struct SizeRow {
        uint32_t type, size;
        int result;
    } sizes[] = {{0, 3840, 0}, {0, 1280, 0}, {0, BUFFER_LENGTH + 4, -1}, {0, 0, -1}, {0, 3842, -1},
                 {1, 3840, -1}};
    for (auto &s : sizes) {
        SCOPED_TRACE(s.size);
        UacBufSize bs{};
        bs.type = s.type;
        bs.size = s.size;
        EXPECT_EQ(board_ioctl(fd, UACIOC_SET_BUFSIZE, &bs), s.result);
    }
    EXPECT_EQ(drv.announced_size(), 1280u);

    UacStream on{2, {}};
    EXPECT_EQ(board_ioctl(fd, UACIOC_STREAM, &on), -1);
    on.on = 1;
    ASSERT_EQ(board_ioctl(fd, UACIOC_STREAM, &on), 0);
    EXPECT_EQ(board_ioctl(fd, UACIOC_REQBUFS, &cnt), -1);
    EXPECT_EQ(errno, EBUSY);

    // Released: nothing left to query, map or fill.
    EXPECT_EQ(board_ioctl(fd, UACIOC_RELEASE, nullptr), 0);
    b.index = 0;
    EXPECT_EQ(board_ioctl(fd, UACIOC_QUERYBUF, &b), -1);
    EXPECT_EQ(board_mmap(nullptr, BUFFER_LENGTH, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_FALSE(drv.play_buffer([](uint8_t *, size_t) {}));
    board_close(fd);
}

TEST_F(Driver, ControlsTakeTheirSelectorsAndReportTheHost)
{
    enumerate();
    int fd = open_node(UAC_DEV_CONTROL);
    static char mute_name[] = "Mute Control";
    static char volume_name[] = "Volume Control";
    UacControl mute{mute_name, 1, {0, 0, 0, 0, 0, 0}, 0};
    UacControl volume{volume_name, 2, {0, 0xFCCE, 0xD300, 0xFFB6, 0x100, 21}, 0};

    EXPECT_EQ(board_ioctl(fd, UACCTL_ADD_MUTE, &volume), -1);  // wrong selector
    EXPECT_EQ(errno, EINVAL);
    UacControl nameless = mute;
    nameless.name = nullptr;
    EXPECT_EQ(board_ioctl(fd, UACCTL_ADD_MUTE, &nameless), -1);
    ASSERT_EQ(board_ioctl(fd, UACCTL_ADD_MUTE, &mute), 0);
    ASSERT_EQ(board_ioctl(fd, UACCTL_ADD_VOLUME, &volume), 0);

    for (int m : {1, 0, 1}) {
        SCOPED_TRACE(m);
        drv.post_spk_mute(m != 0);
        mute.slot[1] = 7;
        ASSERT_EQ(board_ioctl(fd, UACCTL_GET_MUTE, &mute), 0);
        EXPECT_EQ(mute.slot[1], m);
    }
    // CUR as the speaker plays the step, within MIN and MAX, as a 16-bit
    // pattern.
    struct Row {
        uint8_t step;
        int32_t cur;
    } rows[] = {{19, 0xFC00}, {0, 0xD600}, {20, 0xFE00}, {200, 0xFE00}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.step);
        drv.post_spk_volume(r.step);
        ASSERT_EQ(board_ioctl(fd, UACCTL_GET_VOLUME, &volume), 0);
        EXPECT_EQ(volume.slot[1], r.cur);
    }
    board_close(fd);
}

TEST(UsbHost, CommandsAndTheirReplies)
{
    kt800test::BoardRoot root;
    UacDriver drv;
    drv.install();
    UsbHost host(drv, {}, {});
    ASSERT_EQ(board_system("echo ff400000.usb > /sys/kernel/config/usb_gadget/g1/UDC"), 0);
    struct Row {
        const char *line;
        const char *reply;  // prefix
    } rows[] = {
        {"capture on 48000", "error not enumerated"},
        {"volume 3", "error not enumerated"},
        {"connect", "ok"},
        {"capture on 48000", "ok"},
        {"capture on", "error usage"},
        {"capture on 0", "error value out of range: 0 (1-16777215)"},
        {"capture on 16777216", "error value out of range"},
        {"capture on 48k", "error usage"},
        {"capture sideways", "error usage"},
        {"play on 16000", "ok"},
        {"volume 255", "ok"},
        {"volume 256", "error value out of range: 256 (0-255)"},
        {"volume 300", "error value out of range: 300 (0-255)"},
        {"volume -1", "error value out of range"},
        {"volume 99999999999999999999", "error value out of range"},
        {"volume loud", "error usage: volume N (0-255)"},
        {"volume", "error usage"},
        {"volume 3 4", "error usage"},
        {"mute 1", "ok"},
        {"mute 2", "error value out of range: 2 (0-1)"},
        {"micvolume 200", "ok"},
        {"micvolume 256", "error value out of range"},
        {"linein 1", "ok"},
        {"linein", "error usage: linein 0|1"},
        {"", "error empty command"},
        {"reboot", "error unknown command"},
        {"status extra", "error unknown command"},
        {"status", "{"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(host.command(r.line).rfind(r.reply, 0), 0u) << host.command(r.line);
    }
    EXPECT_EQ(root.read("/sys/class/gpio/gpio0/value"), "0\n");  // active low
    HostStatus st = host.status();
    EXPECT_TRUE(st.capture_on);
    EXPECT_EQ(st.capture_rate, 48000u);
    EXPECT_EQ(st.play_rate, 16000u);
    EXPECT_EQ(st.volume, 255);
    EXPECT_EQ(st.mute, 1);
    EXPECT_EQ(st.micvolume, 200);

    // The cable pulled: the host's streams are over.
    EXPECT_EQ(host.command("disconnect"), "ok");
    st = host.status();
    EXPECT_FALSE(st.capture_on);
    EXPECT_FALSE(st.play_on);
    std::string js = host.status_json();
    for (const char *key : {"\"cable\":false", "\"enumerated\":false", "\"capture\":{\"on\":false",
                            "\"events_sent\":", "\"recorded_frames\":0", "\"buffers_queued\":0"})
        EXPECT_NE(js.find(key), std::string::npos) << key << " in " << js;
}

}  // namespace

namespace {

// The far end may be a generated signal instead of a file: the host fills
// its buffers with it, the same sample on both channels.
TEST_F(Driver, HostPlaysAGeneratedFarEnd)
{
    HostOptions opt;
    opt.far_end = "tone:1000:8000";
    UsbHost host(drv, opt, {});
    enumerate();
    ASSERT_EQ(host.command("connect"), "ok");
    Playback p = start_playback(3840);
    ASSERT_EQ(host.command("play on 48000"), "ok");
    UacBuffer b{};
    for (int i = 0; i < 500 && board_ioctl(p.fd, UACIOC_DQBUF, &b) != 0; ++i)
        usleep(10000);
    ASSERT_EQ(b.bytesused, 3840u);
    const auto *s = reinterpret_cast<const int16_t *>(p.map[b.index]);
    int peak = 0;
    for (int i = 0; i < 960; ++i) {
        EXPECT_EQ(s[2 * i], s[2 * i + 1]);
        peak = std::max(peak, std::abs(static_cast<int>(s[2 * i])));
    }
    EXPECT_GT(peak, 7000);
    EXPECT_LE(peak, 8000);
    board_ioctl(p.fd, UACIOC_QBUF, &b);
    stop_playback(p);
}

// The board's clock for a host under test: it moves only when the test
// says, one play period at a time, and each step returns once the host has
// done that period's work and waits for the next.
struct SteppedClock {
    std::mutex m;
    std::condition_variable cv;
    int64_t now = 0;
    int64_t wanted = -1;  // the time the host waits for
    bool released = false;

    HostAudio audio(double speed)
    {
        HostAudio a;
        a.now_ns = [this] {
            std::lock_guard<std::mutex> g(m);
            return now;
        };
        a.sleep_until_ns = [this](int64_t ns) {
            std::unique_lock<std::mutex> l(m);
            wanted = ns;
            cv.notify_all();
            cv.wait(l, [&] { return released || now >= ns; });
        };
        a.speed = [speed] { return speed; };
        return a;
    }
    void step()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return wanted > now; });
        now = wanted;
        cv.notify_all();
        cv.wait(l, [&] { return wanted > now; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
};

// A buffer the application has no room for waits in the host: at real time
// none does, at speed 3 up to 4 x 2 = 8 do. Beyond them each one overruns,
// and once the application takes buffers again the waiting ones come first.
TEST_F(Driver, FarEndBuffersWaitInTheHostAsLongInRealTimeAtAnySpeed)
{
    const struct {
        double speed;
        uint64_t waiting;
    } rows[] = {{1.0, 0}, {3.0, 8}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.speed);
        SteppedClock clock;
        HostOptions opt;
        opt.far_end = "tone:1000:8000";
        auto host = std::make_unique<UsbHost>(drv, opt, clock.audio(r.speed));
        enumerate();
        Playback p = start_playback(3840);
        ASSERT_EQ(host->command("play on 48000"), "ok");
        const uint64_t played0 = drv.status().buffers_played, over0 = drv.status().overruns;
        for (uint64_t i = 0; i < BUFFER_COUNT + r.waiting; ++i)
            clock.step();
        EXPECT_EQ(drv.status().buffers_played - played0, BUFFER_COUNT);
        EXPECT_EQ(drv.status().overruns - over0, 0u);
        for (int i = 0; i < 3; ++i)
            clock.step();
        EXPECT_EQ(drv.status().overruns - over0, 3u);
        // The application takes and hands back every buffer: the next period
        // fills them from the host's queue first, with that period's own.
        UacBuffer b{};
        for (uint32_t i = 0; i < BUFFER_COUNT; ++i) {
            ASSERT_EQ(board_ioctl(p.fd, UACIOC_DQBUF, &b), 0);
            ASSERT_EQ(board_ioctl(p.fd, UACIOC_QBUF, &b), 0);
        }
        clock.step();
        EXPECT_EQ(drv.status().buffers_played - played0, BUFFER_COUNT + std::min<uint64_t>(r.waiting + 1, BUFFER_COUNT));
        EXPECT_EQ(drv.status().overruns - over0, 3u);
        clock.release();
        host.reset();
        stop_playback(p);
        ASSERT_EQ(board_system("echo > /sys/kernel/config/usb_gadget/g1/UDC"), 0);
    }
}

// The host sends a buffer every 20 ms of its own clock: on a fast host the
// buffers come more often on the board's, on a slow one less often, and with
// jitter each when the USB frame carrying its last frames moves.
TEST_F(Driver, HostPlaysByItsOwnClock)
{
    for (auto [ppm, jitter] : std::vector<std::pair<double, double>>{{1000, 0}, {-1000, 0}, {400, 250}}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm, " << jitter << " us");
        sim::audio::detail::HostClock host_clock(ppm, jitter);
        SteppedClock clock;
        HostAudio audio = clock.audio(1.0);
        audio.host_ns = [&](int64_t ns) { return host_clock.host_ns(ns); };
        audio.data_board_ns = [&](int64_t ns) { return host_clock.data_board_ns(ns); };
        auto host = std::make_unique<UsbHost>(drv, HostOptions{}, audio);
        enumerate();
        Playback p = start_playback(3840);
        ASSERT_EQ(host->command("play on 48000"), "ok");
        // The host started at board (and host) time 0; each buffer is due
        // 20 ms of host time after the one before.
        int64_t first = 0;
        for (int k = 1; k <= 501; ++k) {
            clock.step();
            ASSERT_EQ(clock.now, host_clock.data_board_ns(k * 20000000LL)) << k;
            if (k == 1)
                first = clock.now;
        }
        // 500 buffers: 10 s of the host's time, 10 ms more or less of the board's.
        EXPECT_NEAR(static_cast<double>(clock.now - first), 10e9 / (1 + ppm * 1e-6), jitter * 2e3 + 1);
        clock.release();
        host.reset();
        stop_playback(p);
        ASSERT_EQ(board_system("echo > /sys/kernel/config/usb_gadget/g1/UDC"), 0);
    }
}

TEST(UsbHost, FarEndThatIsNeitherFileNorSignalIsRefused)
{
    kt800test::BoardRoot root;
    UacDriver drv;
    HostOptions opt;
    opt.far_end = root.dir() + "/missing.wav";
    EXPECT_THROW(UsbHost(drv, opt, {}), std::runtime_error);
}

}  // namespace
