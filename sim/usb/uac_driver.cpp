/*
 * Plays a USB audio gadget driver inside the process: three device nodes face the application,
 * while the methods of UacDriver act as the host, the cable and the UDC file. Both sides share one
 * State under one mutex. Binding and cable together bring the link up; from then on host actions
 * queue events that the application fetches with DQEVENT. Host audio passes through a pool of
 * buffers, each going from free to filled to out and back to free. Eventfds follow the queues so
 * that select() wakes, and the UDC and link observers are called with the State's lock released.
 */
#include "sim/usb/uac_driver.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "sim/board/sim_board.h"

namespace sim::usb {

namespace {

constexpr uint32_t REQ_TYPE_V = 'V';

// A free buffer can take host audio, a filled one waits for DQBUF, and one that is out belongs to
// the application until QBUF. describe() reports the numeric value as the buffer's flags, so the
// order here is visible outside.
enum class Buf { free, filled, out };

struct Queue {
    std::deque<UacEvent> events;
    bool open = false;
};

// A condition as a descriptor select() can wait on: an eventfd that reads
// as readable exactly while the condition holds.
struct Level {
    // Non-blocking, because set() runs with the driver's lock held and must not wait there.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool up = false;

    Level() = default;
    // A copy would close the same descriptor a second time.
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
    ~Level()
    {
        if (fd >= 0)
            ::close(fd);
    }

    void set(bool on)
    {
        if (on == up || fd < 0)
            return;
        uint64_t v = 1;
        // Writing 1 makes the descriptor readable and reading takes the counter back to 0, so it
        // never goes above 1. "up" changes only after a complete transfer; a failed one is tried
        // again at the next call.
        if (on ? write(fd, &v, sizeof v) == sizeof v : read(fd, &v, sizeof v) == sizeof v)
            up = on;
    }
};

}  // namespace

// Held by shared_ptr from the driver and from each node, so it lives on while a node is still in
// use. The lock guards the fields, except that wait_fds() reads the descriptors of the Levels
// without it, as these stay the same from construction on.
struct UacDriver::State {
    mutable std::mutex lock;

    bool bound = false;
    bool cable = false;
    // Derived from the two flags above: update_link() makes it true exactly while both are.
    bool enumerated = false;

    Queue capture;
    Queue playback;
    unsigned playback_opens = 0;
    bool control_open = false;

    // Host playback: the application's stream switch, the announced size and
    // the buffer pool, one memfd holding every buffer at its page.
    bool streaming = false;
    // 0 until the application announces a size. Releasing the pool does not reset it, so a later
    // pool works with the size already announced.
    uint32_t buffer_size = 0;
    int pool_fd = -1;
    // Goes up with each new pool and is stored in every Mapping, which tells mappings of the
    // present pool from older ones.
    unsigned generation = 0;
    // bufs and used run in parallel, one entry for each buffer, both empty without a pool. An
    // index is in "filled" exactly while its buffer is Buf::filled, and the queue keeps the order
    // of play.
    std::vector<Buf> bufs;
    std::vector<uint32_t> used;
    std::deque<uint32_t> filled;
    uint32_t sequence = 0;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(BUFFER_LENGTH);
    std::vector<Mapping> maps;

    bool mute_announced = false;
    bool volume_announced = false;
    UacControl volume_ctl{};
    bool host_mute = false;
    uint8_t host_volume = 0;

    uint64_t events_sent = 0;
    uint64_t events_dropped = 0;
    uint64_t buffers_played = 0;
    uint64_t overruns = 0;

    uint32_t fault_used_bytes = 0;
    int fault_used_times = 0;
    unsigned long fault_req = 0;
    int fault_err = 0;
    int fault_times = 0;
    int fault_skip = 0;
    uint32_t length = BUFFER_LENGTH;  // of each buffer from the next REQBUFS
    // Copied from length by REQBUFS, so a changed fault length leaves the present pool as it was
    // announced.
    uint32_t pool_length = BUFFER_LENGTH;

    // What select() on the nodes waits for.
    Level capture_event, playback_event, playback_filled;

    std::function<void(bool)> udc_observer;
    std::function<void(bool)> link_observer;
    bool link_changed = false;

    ~State() { release_pool(); }

    // The levels after a change, with the lock held.
    void sync_levels()
    {
        capture_event.set(!capture.events.empty());
        playback_event.set(!playback.events.empty());
        playback_filled.set(!filled.empty());
    }

    // The lock, and the levels brought up to date when it is left.
    class Locked {
    public:
        explicit Locked(State &s) : s_(s), g_(s.lock) {}
        // The body of a destructor runs before the members are destroyed, so the levels are set
        // while g_ still holds the lock.
        ~Locked() { s_.sync_levels(); }
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;

    private:
        State &s_;
        std::lock_guard<std::mutex> g_;
    };

    // The link observer's call for a change under the lock just left.
    std::function<void()> take_link_change()
    {
        // The returned function carries copies of the observer and the link state, so the caller
        // can run it after unlocking. Under the lock, an observer that calls the driver would
        // block on the mutex. An empty function means there is nothing to report.
        if (!link_changed || !link_observer)
            return {};
        link_changed = false;
        return [f = link_observer, up = enumerated] { f(up); };
    }

    void push(Queue &q, uint32_t type, const uint8_t *data = nullptr, size_t len = 0)
    {
        UacEvent ev{};
        ev.type = type;
        if (data != nullptr)
            memcpy(ev.data, data, std::min(len, sizeof ev.data));
        // A full queue gives up its oldest event for the new one. Dropped events stay counted in
        // events_sent as well.
        if (q.events.size() >= EVENT_QUEUE_MAX) {
            q.events.pop_front();
            ++events_dropped;
        }
        q.events.push_back(ev);
        ++events_sent;
    }

    // Ends the pool but leaves streaming, buffer_size and generation alone; callers that end the
    // stream too call stop_streaming() first.
    void release_pool()
    {
        if (pool_fd >= 0)
            ::close(pool_fd);
        pool_fd = -1;
        bufs.clear();
        used.clear();
        filled.clear();
    }

    // Audio the application has not fetched is thrown away and its buffers become free. A buffer
    // that is out stays out until QBUF returns it.
    void stop_streaming()
    {
        streaming = false;
        for (uint32_t i : filled)
            bufs[i] = Buf::free;
        filled.clear();
    }

    // The link follows cable and binding. An unbind takes the function away
    // under its readers: what they had not read yet is gone with it, and no
    // DISCONNECT is posted, or the task's rebind on DISCONNECT would feed
    // itself.
    void update_link(bool unbinding)
    {
        bool want = bound && cable;
        if (want != enumerated)
            link_changed = true;
        if (want && !enumerated) {
            enumerated = true;
            push(capture, UAC_EVENT_CONNECT);
            push(playback, UAC_EVENT_CONNECT);
        } else if (!want && enumerated) {
            enumerated = false;
            // The pool survives the loss of the link, but the application has to switch the stream
            // on again after the next CONNECT.
            stop_streaming();
            if (unbinding) {
                capture.events.clear();
                playback.events.clear();
            } else {
                push(capture, UAC_EVENT_DISCONNECT);
                push(playback, UAC_EVENT_DISCONNECT);
            }
        }
    }

    // With a skip of 2 and times 1, the first two matching requests pass, the third fails with
    // fault_err and later ones pass again. errno is set here, so the caller only returns -1.
    bool fault(unsigned long request)
    {
        if (fault_times <= 0 || fault_req != request)
            return false;
        if (fault_skip > 0) {
            --fault_skip;
            return false;
        }
        --fault_times;
        errno = fault_err;
        return true;
    }
};

namespace {

using State = UacDriver::State;

int fail(int err)
{
    errno = err;
    return -1;
}

// A 'V' request of this node with the wrong size or direction is the
// driver's own request misused (EINVAL); anything else it does not know.
int unknown_request(unsigned long request, std::initializer_list<unsigned long> known)
{
    // A Linux ioctl number holds its own number in bits 0 to 7 and the type in bits 8 to 15, with
    // size and direction above. Comparing the low bits alone finds a known request whose size or
    // direction differs.
    uint32_t type = (request >> 8) & 0xff;
    uint32_t nr = request & 0xff;
    if (type == REQ_TYPE_V && request >> 32 == 0) {
        for (unsigned long k : known)
            if ((k & 0xff) == nr)
                return fail(EINVAL);
    }
    return fail(ENOTTY);
}

int dqevent(State &s, Queue &q, void *arg)
{
    if (arg == nullptr)
        return fail(EFAULT);
    // Comes before the queue is touched, so an injected failure loses no event and also happens
    // when the queue is empty.
    if (s.fault(UACIOC_DQEVENT))
        return -1;
    if (q.events.empty())
        return fail(ENOENT);
    memcpy(arg, &q.events.front(), sizeof(UacEvent));
    q.events.pop_front();
    return 0;
}

class NodeBase : public Node {
public:
    explicit NodeBase(std::shared_ptr<State> s) : s_(std::move(s)) {}

protected:
    // A real descriptor for the board port to route by; the driver keeps
    // everything else itself.
    int open_once(bool *open_flag)
    {
        State::Locked g(*s_);
        if (*open_flag)
            return fail(EBUSY);
        int fd = eventfd(0, EFD_CLOEXEC);
        // The flag is set only once there is a descriptor, so an open that failed can be tried
        // again.
        if (fd >= 0)
            *open_flag = true;
        return fd;
    }

    std::shared_ptr<State> s_;
};

// Carries events only: DQEVENT is the one request it knows, and it has no buffers to map.
class CaptureNode : public NodeBase {
public:
    using NodeBase::NodeBase;

    int open(int) override { return open_once(&s_->capture.open); }

    int close(int fd) override
    {
        State::Locked g(*s_);
        s_->capture.open = false;
        return ::close(fd);
    }

    int ioctl(int, unsigned long request, void *arg) override
    {
        State::Locked g(*s_);
        if (request == UACIOC_DQEVENT)
            return dqevent(*s_, s_->capture, arg);
        return unknown_request(request, {UACIOC_DQEVENT});
    }

    void *mmap(void *, size_t, int, int, int, off_t) override
    {
        errno = ENODEV;
        return MAP_FAILED;
    }

    // Waiting events are signalled as the exceptional condition; there is no stream data here that
    // could make the node readable.
    bool wait_fds(int, int *readable, int *exceptional) override
    {
        *readable = -1;
        *exceptional = s_->capture_event.fd;
        return true;
    }
};

// To get audio, the application announces a size and requests buffers, maps them, switches the
// stream on and then alternates DQBUF and QBUF. STREAM off keeps the pool, while RELEASE and
// closing the node give it up.
class PlaybackNode : public NodeBase {
public:
    using NodeBase::NodeBase;

    int open(int) override
    {
        int fd = open_once(&s_->playback.open);
        // open_once() has already let go of the lock; taking it before that call would deadlock,
        // as the mutex is not recursive.
        State::Locked g(*s_);
        s_->playback_opens += fd >= 0;
        return fd;
    }

    // Closing the node ends its stream and gives up its buffers; mappings
    // the application still holds stay valid, as with the kernel's.
    int close(int fd) override
    {
        State::Locked g(*s_);
        s_->playback.open = false;
        s_->stop_streaming();
        s_->release_pool();
        return ::close(fd);
    }

    int ioctl(int, unsigned long request, void *arg) override
    {
        State &s = *s_;
        State::Locked g(s);
        switch (request) {
        case UACIOC_DQEVENT:
            return dqevent(s, s.playback, arg);
        case UACIOC_RELEASE:
            if (s.fault(request))
                return -1;
            s.stop_streaming();
            s.release_pool();
            return 0;
        case UACIOC_STREAM:
        case UACIOC_SET_BUFSIZE:
        case UACIOC_REQBUFS:
        case UACIOC_QUERYBUF:
        case UACIOC_QBUF:
        case UACIOC_DQBUF:
            if (arg == nullptr)
                return fail(EFAULT);
            if (s.fault(request))
                return -1;
            return record_request(s, request, arg);
        default:
            return unknown_request(request, {UACIOC_DQEVENT, UACIOC_STREAM, UACIOC_RELEASE, UACIOC_SET_BUFSIZE,
                                             UACIOC_REQBUFS, UACIOC_QUERYBUF, UACIOC_QBUF, UACIOC_DQBUF});
        }
    }

    void *mmap(void *addr, size_t length, int prot, int flags, int, off_t offset) override
    {
        State &s = *s_;
        State::Locked g(s);
        // The offset is the one describe() reports, index * BUFFER_LENGTH. A shorter pool_length
        // limits how much of a buffer can be mapped but does not move where it starts.
        uint64_t index = static_cast<uint64_t>(offset) / BUFFER_LENGTH;
        // MAP_SHARED is required because a private mapping need not show what play_buffer() writes
        // later.
        if (s.pool_fd < 0 || offset < 0 || offset % BUFFER_LENGTH != 0 || index >= s.bufs.size() ||
            length == 0 || length > s.pool_length || (flags & MAP_SHARED) == 0) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        void *p = ::mmap(addr, length, prot, flags, s.pool_fd, offset);
        if (p != MAP_FAILED)
            s.maps.push_back({p, length, static_cast<uint32_t>(index), s.generation});
        return p;
    }

    bool wait_fds(int, int *readable, int *exceptional) override
    {
        *readable = s_->playback_filled.fd;
        *exceptional = s_->playback_event.fd;
        return true;
    }

private:
    static void describe(const State &s, uint32_t i, UacBuffer *b)
    {
        b->index = i;
        b->bytesused = s.used[i];
        b->offset = i * BUFFER_LENGTH;
        b->flags = static_cast<uint32_t>(s.bufs[i]);
        b->length = s.pool_length;
    }

    static int record_request(State &s, unsigned long request, void *arg)
    {
        switch (request) {
        case UACIOC_STREAM: {
            auto *r = static_cast<UacStream *>(arg);
            if (r->on > 1)
                return fail(EINVAL);
            // Switching on works without a pool, but REQBUFS is refused while the stream is on, so
            // the buffers have to be requested first.
            if (r->on == 1)
                s.streaming = true;
            else
                s.stop_streaming();
            return 0;
        }
        case UACIOC_SET_BUFSIZE: {
            auto *r = static_cast<UacBufSize *>(arg);
            // Accepts multiples of 4 up to BUFFER_LENGTH. A new size counts from the next
            // play_buffer(), even in a running stream.
            if (r->type != 0 || r->size == 0 || r->size > BUFFER_LENGTH || r->size % 4 != 0)
                return fail(EINVAL);
            s.buffer_size = r->size;
            return 0;
        }
        case UACIOC_REQBUFS: {
            if (s.streaming)
                return fail(EBUSY);
            // The old pool goes first, so a failure below leaves the node without any pool.
            s.release_pool();
            int fd = memfd_create("kt800-uac-playback", MFD_CLOEXEC);
            if (fd < 0)
                return -1;
            if (ftruncate(fd, static_cast<off_t>(BUFFER_COUNT) * BUFFER_LENGTH) != 0) {
                // close() may change errno, so the reason is saved before it.
                int e = errno;
                ::close(fd);
                return fail(e);
            }
            s.pool_fd = fd;
            s.pool_length = s.length;
            s.bufs.assign(BUFFER_COUNT, Buf::free);
            s.used.assign(BUFFER_COUNT, 0);
            ++s.generation;
            auto *r = static_cast<UacBufCount *>(arg);
            // The count the application asked for is not read; the answer is the fixed pool size.
            r->count = BUFFER_COUNT;
            return 0;
        }
        case UACIOC_QUERYBUF: {
            auto *b = static_cast<UacBuffer *>(arg);
            if (b->index >= s.bufs.size())
                return fail(EINVAL);
            describe(s, b->index, b);
            return 0;
        }
        case UACIOC_QBUF: {
            auto *b = static_cast<UacBuffer *>(arg);
            // Only a buffer that DQBUF handed out can come back. Returning it twice finds it free
            // the second time and gives EINVAL.
            if (b->index >= s.bufs.size() || s.bufs[b->index] != Buf::out)
                return fail(EINVAL);
            s.bufs[b->index] = Buf::free;
            s.used[b->index] = 0;
            return 0;
        }
        case UACIOC_DQBUF: {
            // The reader dequeues after select() said readable; a reader
            // that does not gets EAGAIN rather than a wait it cannot end.
            auto *b = static_cast<UacBuffer *>(arg);
            if (s.filled.empty())
                return fail(EAGAIN);
            uint32_t i = s.filled.front();
            s.filled.pop_front();
            s.bufs[i] = Buf::out;
            describe(s, i, b);
            // Runs on across streams and pools; nothing sets it back to 0.
            b->sequence = s.sequence++;
            if (s.fault_used_times > 0) {
                --s.fault_used_times;
                // Only the reported number is replaced. used[i] keeps the real one, which QUERYBUF
                // still shows.
                b->bytesused = s.fault_used_bytes;
            }
            return 0;
        }
        }
        return fail(ENOTTY);
    }
};

// A control has to be announced with its ADD request before GET answers; until then GET fails with
// EINVAL. The values are those the host last set through post_spk_volume() and post_spk_mute().
class ControlNode : public NodeBase {
public:
    using NodeBase::NodeBase;

    int open(int) override { return open_once(&s_->control_open); }

    int close(int fd) override
    {
        State::Locked g(*s_);
        s_->control_open = false;
        return ::close(fd);
    }

    int ioctl(int, unsigned long request, void *arg) override
    {
        State &s = *s_;
        State::Locked g(s);
        if (request != UACCTL_ADD_MUTE && request != UACCTL_GET_MUTE && request != UACCTL_ADD_VOLUME &&
            request != UACCTL_GET_VOLUME)
            return fail(ENOTTY);
        if (arg == nullptr)
            return fail(EFAULT);
        if (s.fault(request))
            return -1;
        auto *c = static_cast<UacControl *>(arg);
        bool mute = request == UACCTL_ADD_MUTE || request == UACCTL_GET_MUTE;
        if (c->selector != (mute ? 1u : 2u))
            return fail(EINVAL);
        switch (request) {
        case UACCTL_ADD_MUTE:
        case UACCTL_ADD_VOLUME:
            // strnlen() gives 64 when no end is found in that range, so a name may have 63
            // characters at most.
            if (c->name == nullptr || strnlen(c->name, 64) == 64)
                return fail(EINVAL);
            if (mute) {
                s.mute_announced = true;
            } else {
                s.volume_announced = true;
                s.volume_ctl = *c;
                // The string is the caller's and may be gone after the request, so the pointer is
                // not kept.
                s.volume_ctl.name = nullptr;
            }
            return 0;
        case UACCTL_GET_MUTE:
            if (!s.mute_announced)
                return fail(EINVAL);
            c->slot[1] = s.host_mute ? 1 : 0;
            return 0;
        default:
            if (!s.volume_announced)
                return fail(EINVAL);
            c->slot[1] = volume_cur(s);
            return 0;
        }
    }

    void *mmap(void *, size_t, int, int, int, off_t) override
    {
        errno = ENODEV;
        return MAP_FAILED;
    }

    bool wait_fds(int, int *readable, int *exceptional) override
    {
        *readable = -1;
        *exceptional = -1;
        return true;
    }

private:
    // The host's step as the speaker plays it, 2 dB a step from -42 dB, in
    // the control's 1/256 dB and within its announced range, as the 16-bit
    // pattern the control words hold.
    static int32_t volume_cur(const State &s)
    {
        auto as_s16 = [](int32_t w) { return static_cast<int32_t>(static_cast<int16_t>(w)); };
        int32_t step = std::min<int32_t>(s.host_volume, 20);
        // Steps above 20 count as 20. Step 15 gives (30 - 42) * 256 = -3072, which is -12 dB, and
        // leaves as the pattern 0xF400 if the announced range allows it.
        int32_t v = (2 * step - 42) * 256;
        v = std::clamp(v, as_s16(s.volume_ctl.slot[2]), as_s16(s.volume_ctl.slot[3]));
        return static_cast<int32_t>(static_cast<uint16_t>(v));
    }
};

// The UDC file's handler is registered once for the process; it reaches the
// driver installed at the time.
std::mutex g_current_lock;
// Not owned. Reading and changing it takes g_current_lock, so the destructor of an installed
// driver waits for a UDC write that is still running through it.
UacDriver *g_current_driver = nullptr;

void write_udc_file(const std::string &text)
{
    std::string p = map_path(UDC_FILE);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    std::ofstream(p, std::ios::trunc) << text << '\n';
}

}  // namespace

UacDriver::UacDriver() : state_(std::make_shared<State>()) {}

UacDriver::~UacDriver()
{
    // A driver that was never installed has no nodes; going on would remove those of another
    // driver.
    if (!installed_)
        return;
    remove_node(UAC_DEV_CAPTURE);
    remove_node(UAC_DEV_PLAYBACK);
    remove_node(UAC_DEV_CONTROL);
    std::lock_guard<std::mutex> g(g_current_lock);
    // Another driver may have been installed since, and its entry must stay.
    if (g_current_driver == this)
        g_current_driver = nullptr;
}

void UacDriver::install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        add_echo_target(UDC_FILE, [](const std::string &text) {
            // The lock is held through the whole write, observers included, so an observer must
            // not install a driver or destroy an installed one.
            std::lock_guard<std::mutex> g(g_current_lock);
            return g_current_driver != nullptr ? g_current_driver->write_udc(text) : 1;
        });
    });
    {
        std::lock_guard<std::mutex> g(g_current_lock);
        g_current_driver = this;
    }
    add_node(UAC_DEV_CAPTURE, std::make_shared<CaptureNode>(state_));
    add_node(UAC_DEV_PLAYBACK, std::make_shared<PlaybackNode>(state_));
    add_node(UAC_DEV_CONTROL, std::make_shared<ControlNode>(state_));
    // A new State starts unbound, so the file is emptied of any controller name left from earlier.
    write_udc_file("");
    installed_ = true;
}

void UacDriver::set_cable(bool in)
{
    std::function<void()> notify;
    {
        State::Locked g(*state_);
        // Without a binding this only records the cable; the CONNECT events follow when
        // write_udc() binds.
        state_->cable = in;
        state_->update_link(false);
        notify = state_->take_link_change();
    }
    if (notify)
        notify();
}

bool UacDriver::post_stream(Stream st, bool on, uint32_t rate)
{
    State &s = *state_;
    State::Locked g(s);
    if (!s.enumerated)
        return false;
    Queue &q = st == Stream::capture ? s.capture : s.playback;
    // The UAC 1.0 three-byte sampling frequency, least significant first.
    uint8_t freq[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                       static_cast<uint8_t>(rate >> 16)};
    // A rate of 48000 is 0x00BB80 and travels as 80 BB 00. Only the event is posted: streaming
    // changes when the application answers with UACIOC_STREAM.
    if (on)
        s.push(q, UAC_EVENT_STREAMON, freq, sizeof freq);
    else
        s.push(q, UAC_EVENT_STREAMOFF);
    return true;
}

bool UacDriver::post_spk_volume(uint8_t value)
{
    State &s = *state_;
    State::Locked g(s);
    if (!s.enumerated)
        return false;
    // Kept as well as posted, so that a later GET_VOLUME agrees with the event. The raw value is
    // stored, and volume_cur() limits it.
    s.host_volume = value;
    s.push(s.playback, UAC_EVENT_SPK_VOLUME, &value, 1);
    return true;
}

bool UacDriver::post_spk_mute(bool mute)
{
    State &s = *state_;
    State::Locked g(s);
    if (!s.enumerated)
        return false;
    s.host_mute = mute;
    uint8_t b = mute ? 1 : 0;
    s.push(s.playback, UAC_EVENT_SPK_MUTE, &b, 1);
    return true;
}

bool UacDriver::post_mic_volume(uint8_t value)
{
    State &s = *state_;
    State::Locked g(s);
    if (!s.enumerated)
        return false;
    // Microphone volume also goes to the playback node's queue. No control request reads it back,
    // so it is not stored.
    s.push(s.playback, UAC_EVENT_MIC_VOLUME, &value, 1);
    return true;
}

bool UacDriver::play_buffer(const std::function<void(uint8_t *dst, size_t bytes)> &fill)
{
    State &s = *state_;
    State::Locked g(s);
    if (!s.enumerated || !s.streaming || s.pool_fd < 0 || s.buffer_size == 0)
        return false;
    auto it = std::find(s.bufs.begin(), s.bufs.end(), Buf::free);
    if (it == s.bufs.end()) {
        // Only a running stream without a free buffer counts as an overrun; the refusal above is
        // not counted.
        ++s.overruns;
        return false;
    }
    auto i = static_cast<uint32_t>(it - s.bufs.begin());
    // Runs with the lock held, so fill must not call the driver.
    fill(s.scratch.data(), s.buffer_size);
    if (pwrite(s.pool_fd, s.scratch.data(), s.buffer_size,
               static_cast<off_t>(i) * BUFFER_LENGTH) != static_cast<ssize_t>(s.buffer_size))
        return false;
    // Reached only after a complete write; a failed one leaves the buffer free and the counters as
    // they were.
    s.bufs[i] = Buf::filled;
    s.used[i] = s.buffer_size;
    s.filled.push_back(i);
    ++s.buffers_played;
    return true;
}

// Returns -1 when play_buffer() would refuse for lack of a stream, and 0 when the stream runs but
// every buffer is taken.
int UacDriver::free_buffers() const
{
    const State &s = *state_;
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.enumerated || !s.streaming || s.pool_fd < 0 || s.buffer_size == 0)
        return -1;
    return static_cast<int>(std::count(s.bufs.begin(), s.bufs.end(), Buf::free));
}

uint32_t UacDriver::announced_size() const
{
    State::Locked g(*state_);
    return state_->buffer_size;
}

int UacDriver::write_udc(const std::string &text)
{
    std::function<void(bool)> observer;
    bool bind;
    {
        State::Locked g(*state_);
        if (text.empty())
            bind = false;
        else if (text == UDC_NAME)
            bind = true;
        else
            return 1;  // no such controller
        if (bind == state_->bound)
            return 1;  // already bound (EBUSY) or nothing to unbind (ENODEV)
        observer = state_->udc_observer;
    }
    // Called between two locked sections, so the observer may ask the driver for its status and
    // still finds the old binding there.
    if (observer)
        observer(bind);
    std::function<void()> notify;
    {
        State::Locked g(*state_);
        state_->bound = bind;
        state_->update_link(!bind);
        notify = state_->take_link_change();
    }
    if (notify)
        notify();
    // Written only for an accepted change; a refused write leaves the file as it was.
    write_udc_file(text);
    return 0;
}

// Takes everything under one lock, so the counts belong to the same moment. Without a pool the
// buffer counts are 0.
DriverStatus UacDriver::status() const
{
    const State &s = *state_;
    std::lock_guard<std::mutex> g(s.lock);
    DriverStatus st;
    st.bound = s.bound;
    st.cable = s.cable;
    st.enumerated = s.enumerated;
    st.streaming = s.streaming;
    st.buffer_size = s.buffer_size;
    st.buffers = static_cast<uint32_t>(s.bufs.size());
    st.buffers_filled = static_cast<uint32_t>(s.filled.size());
    st.buffers_out = static_cast<uint32_t>(std::count(s.bufs.begin(), s.bufs.end(), Buf::out));
    st.generation = s.generation;
    st.events_sent = s.events_sent;
    st.events_dropped = s.events_dropped;
    st.buffers_played = s.buffers_played;
    st.overruns = s.overruns;
    st.mute_announced = s.mute_announced;
    st.volume_announced = s.volume_announced;
    st.queued_capture = s.capture.events.size();
    st.queued_playback = s.playback.events.size();
    st.playback_open = s.playback.open;
    st.playback_opens = s.playback_opens;
    return st;
}

std::vector<Mapping> UacDriver::mappings() const
{
    State::Locked g(*state_);
    return state_->maps;
}

void UacDriver::on_udc(std::function<void(bool bound)> observer)
{
    State::Locked g(*state_);
    state_->udc_observer = std::move(observer);
}

void UacDriver::on_link(std::function<void(bool up)> observer)
{
    State::Locked g(*state_);
    state_->link_observer = std::move(observer);
    // A change from before this observer was set is not reported to it.
    state_->link_changed = false;
}

void UacDriver::fault_bytesused(uint32_t bytes, int times)
{
    State::Locked g(*state_);
    state_->fault_used_bytes = bytes;
    state_->fault_used_times = times;
}

// Holds one fault at a time: a new call replaces the last one, and times of 0 turns it off.
void UacDriver::fault_request(unsigned long request, int err, int times, int skip)
{
    State::Locked g(*state_);
    state_->fault_req = request;
    state_->fault_err = err;
    state_->fault_times = times;
    state_->fault_skip = skip;
}

void UacDriver::fault_buffer_length(uint32_t length)
{
    State::Locked g(*state_);
    // Keeps the length from 4 to BUFFER_LENGTH, so 0 becomes 4. It takes effect with the next
    // REQBUFS.
    state_->length = std::clamp<uint32_t>(length, 4, BUFFER_LENGTH);
}

}  // namespace sim::usb
