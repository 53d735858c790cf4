// The simulated cards as ALSA sees them: an ioplug PCM per open stream,
// paced through a timerfd against the board's audio clock.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "sim/audio/model.h"

namespace sim::audio::detail {

namespace {

// One per open stream. open_pcm() allocates it, ALSA hands it back to the callbacks through
// io.private_data, and cb_close() frees it. The Stream behind `s` belongs to the model's list and
// is shared with the model under Model::mu, so its fields may only be touched with that mutex
// held.
struct Pcm {
    snd_pcm_ioplug_t io{};
    Stream *s = nullptr;
    int tfd = -1;
    uint64_t appl_seen = 0;  // io.appl_ptr when last looked at
    int64_t woke = 0;         // monotonic ns of the last wake-up
    // Scratch for the frames on their way to the gadget consumer. It is read while the model is
    // unlocked, so it lives here rather than in the shared model.
    std::vector<int16_t> gadget;
    // The two special values of Stream::armed; anything above 0 is an absolute monotonic time in
    // ns. Real deadlines are raised to at least 1 so that they never read as kNow.
    static constexpr int64_t kDisarmed = -1, kNow = 0;  // Stream::armed starts at -2: unknown
    // At high clock speeds a period lasts only microseconds: a stream wakes
    // its user at most this often in real time, and hands over more frames
    // per wake-up instead.
    static constexpr int64_t kMinWakeNs = 500000;
};

Pcm *pcm_of(snd_pcm_ioplug_t *io) { return static_cast<Pcm *>(io->private_data); }

int state_of(snd_pcm_ioplug_t *io) { return static_cast<int>(io->state); }

// The application pointer as ALSA moved it since we last looked (a commit
// of mmap-ed capture, a forward or rewind).
void sync_appl(Pcm *p)
{
    Stream &s = *p->s;
    // The boundary is unknown until cb_sw_params() has stored it, and without it a wrapped pointer
    // cannot be told from a rewound one.
    if (s.boundary == 0)
        return;
    uint64_t now = p->io.appl_ptr;
    if (now == p->appl_seen)
        return;
    // The distance moved, taken modulo the boundary. With a boundary of 1000, going from 990 to 10
    // gives 20 frames forward; going from 10 to 990 gives 980, which is more than a 100-frame
    // buffer and so counts as 20 frames back. s.appl itself does not wrap.
    uint64_t delta = (now + s.boundary - p->appl_seen) % s.boundary;
    if (delta <= s.buffer)
        s.appl += delta;
    else
        s.appl -= s.boundary - delta;  // rewound
    p->appl_seen = now;
}

// The application pointer after a transfer of `size` frames, as ALSA moves it.
void appl_moved(Pcm *p, uint64_t size)
{
    // ALSA moves io.appl_ptr by the same amount after the transfer. Advancing appl_seen along with
    // s.appl keeps the next sync_appl() from counting these frames a second time.
    Stream &s = *p->s;
    s.appl += size;
    p->appl_seen = s.boundary ? (p->appl_seen + size) % s.boundary : p->appl_seen + size;
}

// Frames the user can read (capture) or has room to write (playback) at hardware position `hw`.
// With a buffer of 1024, appl 1024 and hw 512, playback has 512 free. The comparisons come first
// because the unsigned differences would wrap to huge values.
uint64_t avail(const Stream &s, uint64_t hw)
{
    if (s.capture)
        return hw > s.appl ? hw - s.appl : 0;
    return hw + s.buffer > s.appl ? hw + s.buffer - s.appl : 0;
}

// Arms the stream's timer for the moment it is next ready, as a period
// interrupt would report it: level-triggered, checked again in revents.
// Setting a timer is dear; it is done before the user polls and when the
// stream changes state, and only when the moment changes (or `force`).
void rearm(Pcm *p, Model &m, int64_t t, uint64_t hw, bool force = false)
{
    Stream &s = *p->s;
    const int state = state_of(&p->io);
    bool at_once = false;
    int64_t wake = -1;
    // A stream in error is ready at once, so that a waiting user wakes and cb_poll_revents() can
    // report the error.
    if (s.suspended || s.xrun) {
        at_once = true;
    } else if (state == SND_PCM_STATE_PREPARED) {
        // A prepared playback stream does not move, so it either has room already or gets no
        // wake-up. Prepared capture has nothing to wait for until it is started.
        at_once = !s.capture && s.buffer > 0 && avail(s, hw) >= s.avail_min;
    } else if (state == SND_PCM_STATE_RUNNING) {
        // The hardware position at which avail() reaches avail_min. It is signed because playback
        // can go below zero: appl 256, avail_min 256 and buffer 1024 give -512, which means ready
        // now.
        int64_t target = static_cast<int64_t>(s.appl + s.avail_min) - (s.capture ? 0 : static_cast<int64_t>(s.buffer));
        if (target <= static_cast<int64_t>(hw)) {
            at_once = true;
        } else {
            auto period = static_cast<int64_t>(std::max<uint64_t>(s.period, 1));
            // Rounded up to a whole period, since a card reports progress only at period ends:
            // with a period of 256, a target of 300 becomes 512.
            target = (target + period - 1) / period * period;
            // s.start is the clock index at which the hardware position was 0, so start plus a
            // position is a clock index, which clock_time() turns into board time.
            wake = m.clock_time(s, s.start + target);
        }
    } else if (state == SND_PCM_STATE_DRAINING) {
        // A draining stream waits for its last written frame, which need not fall on a period end,
        // so there is no rounding here.
        if (hw >= s.appl)
            at_once = true;
        else
            wake = m.clock_time(s, s.start + static_cast<int64_t>(s.appl));
    } else if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
        at_once = true;
    }
    const Faults &f = m.fault(s.card);
    // A suspend still to come must also wake the user, who would otherwise sleep past it. It
    // counts only for a stream opened before that moment which has not yet seen it, and the
    // earlier of the two wake-ups wins.
    if (!at_once && f.suspend_at >= 0 && s.opened_at < f.suspend_at && s.suspend_seen != f.suspend_at &&
        (state == SND_PCM_STATE_PREPARED || state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING))
        wake = wake < 0 ? f.suspend_at : std::min(wake, f.suspend_at);
    int64_t target = Pcm::kDisarmed;
    s.board_wake = -1;
    // On a manual clock real time says nothing about the board, so the moment is left in
    // board_wake and the timer stays disarmed. Otherwise the deadline is the latest of the
    // wake-up's real time, the minimum spacing and 1: woken at 10,000,000 ns and due at
    // 10,100,000, it becomes 10,500,000.
    if (at_once || (wake >= 0 && wake <= t))
        target = Pcm::kNow;
    else if (wake >= 0 && m.manual)
        s.board_wake = wake;  // advance_clock() sets the timer off
    else if (wake >= 0)
        target = std::max({m.mono_of(wake), p->woke + Pcm::kMinWakeNs, int64_t{1}});
    // An unchanged target costs no system call. After an expiry the target can be the same while
    // the descriptor is still readable, and then only `force` gets through to clear it.
    if (target == s.armed && !force)
        return;
    s.armed = target;
    // Left all zero this disarms the timer, which is what kDisarmed relies on. The interval stays
    // zero in every case, so the timer fires once.
    itimerspec its{};
    if (target == Pcm::kNow) {
        its.it_value.tv_nsec = 1;  // an absolute time long past: fires now
    } else if (target > 0) {
        its.it_value.tv_sec = static_cast<time_t>(target / 1000000000);
        its.it_value.tv_nsec = static_cast<long>(target % 1000000000);
    }
    timerfd_settime(p->tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// Brings the model up to the board time for this stream: suspend, xrun, the
// speaker's emission, frames the gadget played. Returns the hw position.
uint64_t update(Pcm *p, Model &m, int64_t t)
{
    // Needs Model::mu held. The application pointer is synced first, so that the position and any
    // xrun are judged against what the user has really committed, and the suspend check comes
    // before the position is worked out.
    Stream &s = *p->s;
    sync_appl(p);
    m.suspend_check(s, t);
    uint64_t hw = m.hw(s, state_of(&p->io), t);
    // The loudspeaker's sound is rendered up to `t` here, before a callback changes the stream's
    // state, so that the change does not reach back into time already past.
    if (s.card == Card::Speaker)
        m.advance_speaker(grid_index(t, kRoomRate));
    return hw;
}

// Hands what the gadget card played to the consumer, outside the lock.
void deliver(Pcm *p, std::unique_lock<std::mutex> &lk, uint64_t hw)
{
    // Expects `lk` locked and returns with it locked, but lets go of it in between. Other threads
    // may change the model meanwhile, so the caller must not rely on anything it read earlier,
    // apart from its own copies.
    Model &m = model();
    Stream &s = *p->s;
    if (s.card != Card::Gadget || !m.gadget_consumer)
        return;
    int64_t first = 0;
    size_t n = m.take_gadget(s, hw, p->gadget, &first);
    if (n == 0)
        return;
    // This reference keeps the consumer alive if it is replaced while the lock is released.
    // Channels and rate are copied for the same reason.
    std::shared_ptr<const GadgetConsumer> consumer = m.gadget_consumer;
    unsigned ch = s.channels, rate = s.rate;
    lk.unlock();
    (*consumer)(p->gadget.data(), n, ch, rate, first);
    lk.lock();
}

// A callback that brings the model up to now first, with the lock held.
struct Entered {
    // The initialisers run in the order the members are declared: the lock has to be held before
    // the stream is looked at, the time is read and update() runs. Moving `lk` below `s`, `t` or
    // `hw` would touch the model unlocked.
    explicit Entered(snd_pcm_ioplug_t *io)
        : p(pcm_of(io)), m(model()), lk(m.mu), s(*p->s), t(m.now()), hw(update(p, m, t))
    {
        deliver(p, lk, hw);
    }
    Pcm *p;
    Model &m;
    std::unique_lock<std::mutex> lk;
    Stream &s;
    // Time and position from before deliver(). A callback uses this pair throughout, so that all
    // its decisions refer to one moment.
    int64_t t;
    uint64_t hw;
};

int cb_start(snd_pcm_ioplug_t *io)
{
    Pcm *p = pcm_of(io);
    Model &m = model();
    std::unique_lock<std::mutex> lk(m.mu);
    Stream &s = *p->s;
    int64_t t = m.now();
    // Picks up frames committed through mmap while the stream was prepared, before it begins to
    // run.
    sync_appl(p);
    // From here the hardware position is the clock index now minus this one, so it starts at 0.
    s.start = m.clock_index(s, t);
    s.running = true;
    s.stopped = s.xrun = s.suspended = false;
    s.delivered = 0;
    // ALSA sets the state to RUNNING after this returns.
    io->state = SND_PCM_STATE_RUNNING;
    // rearm() decides by io->state, which is why the state is set above rather than left to ALSA.
    rearm(p, m, t, 0);
    return 0;
}

int cb_stop(snd_pcm_ioplug_t *io)
{
    // Brings the model up to date while the stream still counts as running, so that what it played
    // up to the stop is heard or delivered.
    Entered e(io);
    e.s.running = e.s.stopped = false;
    // Kept in step with the real timer. With a stale value here a later rearm() could take the
    // timer for already set and skip it.
    e.s.armed = Pcm::kDisarmed;
    itimerspec off{};
    timerfd_settime(e.p->tfd, TFD_TIMER_ABSTIME, &off, nullptr);
    return 0;
}

snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t *io)
{
    Entered e(io);
    Stream &s = e.s;
    const uint64_t hw = e.hw;
    // A suspend is reported through the state while the position is still returned; an xrun makes
    // the call itself fail.
    if (s.suspended) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    } else if (s.xrun) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    }
    // With SND_PCM_IOPLUG_FLAG_BOUNDARY_WA set, ALSA expects the position modulo the boundary, not
    // modulo the buffer size.
    return static_cast<snd_pcm_sframes_t>(s.boundary ? hw % s.boundary : hw);
}

// The bytes of frame `offset` in an area set, or null when the channels are
// not one interleaved run of 16-bit samples.
int16_t *interleaved(const snd_pcm_channel_area_t *areas, unsigned channels, snd_pcm_uframes_t offset)
{
    const snd_pcm_channel_area_t &a0 = areas[0];
    // ALSA gives `first` and `step` in bits. Two interleaved 16-bit channels have a step of 32,
    // and channel 1 begins 16 bits after channel 0 at the same address.
    if (a0.step != channels * 16 || a0.first % 8 != 0)
        return nullptr;
    for (unsigned c = 1; c < channels; ++c)
        if (areas[c].addr != a0.addr || areas[c].step != a0.step || areas[c].first != a0.first + c * 16)
            return nullptr;
    return reinterpret_cast<int16_t *>(static_cast<char *>(a0.addr) + a0.first / 8 + offset * a0.step / 8);
}

int16_t &sample_at(const snd_pcm_channel_area_t *areas, unsigned c, snd_pcm_uframes_t frame)
{
    // The slow way, for layouts interleaved() turns down: each channel has its own address, first
    // bit and step.
    const snd_pcm_channel_area_t &a = areas[c];
    return *reinterpret_cast<int16_t *>(static_cast<char *>(a.addr) + (a.first + frame * a.step) / 8);
}

snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    Entered e(io);
    Pcm *p = e.p;
    Model &m = e.m;
    Stream &s = e.s;
    const int64_t t = e.t;
    const uint64_t hw = e.hw;
    const bool rw = io->access == SND_PCM_ACCESS_RW_INTERLEAVED;
    if (s.suspended) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        return -ESTRPIPE;
    }
    if (s.xrun) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    }
    // A read or write call begins with the first frames of the caller's
    // buffer; an injected xrun fails it as if the caller had been late.
    // A stream that is not running yet cannot be late: the xrun waits for
    // the first call that finds it running.
    Faults &f = m.fault(s.card);
    if (!rw || offset == 0) {
        // Calls are counted from 1 per card, so an xrun_every of 100 hits calls 100, 200 and so
        // on. xrun_once counts down instead: set to 3, it strikes on the third call.
        f.calls++;
        if ((f.xrun_every > 0 && f.calls % static_cast<uint64_t>(f.xrun_every) == 0) ||
            (f.xrun_once > 0 && --f.xrun_once == 0))
            f.xrun_pending = true;
        if (f.xrun_pending && s.running) {
            f.xrun_pending = false;
            if (s.card == Card::Speaker)
                m.advance_speaker(grid_index(t, kRoomRate));
            s.running = false;
            s.stopped = true;
            s.xrun = true;
            // The position at which the stream halted, kept because the clock goes on while the
            // stream does not.
            s.frozen = hw;
            m.stat(s.card).xruns++;
            m.stat(s.card).injected++;
            snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
            // With s.xrun set this fires the timer at once, so a thread waiting in poll learns of
            // the xrun too.
            rearm(p, m, t, hw);
            return -EPIPE;
        }
    }
    const unsigned ch = s.channels;
    if (s.capture) {
        // Capture frame number s.appl was recorded at this index of the stream's clock. The room
        // is rendered only as far as the user reads.
        int64_t first = s.start + static_cast<int64_t>(s.appl);
        m.render_room(first, first + static_cast<int64_t>(size));
        int16_t *dst = interleaved(areas, ch, offset);
        for (snd_pcm_uframes_t k = 0; k < size; ++k) {
            // The ring is addressed by absolute index modulo its length, with kCaptureChannels
            // samples per frame, of which the first `ch` are copied.
            const int16_t *src = m.capture.data() +
                                 ((first + static_cast<int64_t>(k)) % Model::kRoomRing) * kCaptureChannels;
            if (dst != nullptr)
                std::memcpy(dst + k * ch, src, ch * sizeof(int16_t));
            else
                for (unsigned c = 0; c < ch; ++c)
                    sample_at(areas, c, offset + k) = src[c];
        }
        // mmap-ed capture is copied ahead of the commit, which moves appl.
        if (rw)
            appl_moved(p, size);
    } else {
        const int16_t *src = interleaved(areas, ch, offset);
        for (snd_pcm_uframes_t k = 0; k < size; ++k) {
            // The ring holds one buffer and is filled from the application position: with a buffer
            // of 1024 and appl 1000, frame k = 24 lands in slot 0.
            int16_t *dst = s.ring.data() + ((s.appl + k) % s.buffer) * ch;
            if (src != nullptr)
                std::memcpy(dst, src + k * ch, ch * sizeof(int16_t));
            else
                for (unsigned c = 0; c < ch; ++c)
                    dst[c] = sample_at(areas, c, offset + k);
        }
        // Only after the loop, which computes its slots from the old s.appl. Playback moves here
        // for mmap as well as for write calls.
        appl_moved(p, size);
    }
    m.stat(s.card).frames += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int cb_close(snd_pcm_ioplug_t *io)
{
    Pcm *p = pcm_of(io);
    {
        // The scope ends the lock before the Pcm is deleted. Entering also delivers the last
        // frames the stream played.
        Entered e(io);
        // Out of the list before the timer is closed, so that nothing walking the streams can arm
        // a descriptor that is gone. Streams are matched by address.
        e.m.streams.remove_if([p](const Stream &s) { return &s == p->s; });
    }
    close(p->tfd);
    delete p;
    return 0;
}

int cb_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    Pcm *p = pcm_of(io);
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Stream &s = *p->s;
    s.rate = io->rate;
    s.channels = io->channels;
    s.period = io->period_size;
    s.buffer = io->buffer_size;
    // Defaults that hold until cb_sw_params() runs: stop when the whole buffer has run dry or
    // full, wake for one period.
    s.stop_threshold = s.buffer;
    s.avail_min = s.period;
    if (!s.capture) {
        // Called from ALSA's C code, which an exception must not cross, so a failed allocation
        // becomes an error code.
        try {
            s.ring.assign(s.buffer * s.channels, 0);
            p->gadget.reserve(s.buffer * s.channels);
        } catch (const std::exception &) {
            return -ENOMEM;
        }
    }
    return 0;
}

int cb_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    Pcm *p = pcm_of(io);
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Stream &s = *p->s;
    snd_pcm_uframes_t v = 0;
    // At least 1: with 0, a stream would count as ready even with nothing to read or no room to
    // write.
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
        s.avail_min = std::max<snd_pcm_uframes_t>(v, 1);
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) == 0)
        s.stop_threshold = v;
    // Once this is nonzero, sync_appl() and cb_pointer() begin to work modulo the boundary.
    if (snd_pcm_sw_params_get_boundary(params, &v) == 0)
        s.boundary = v;
    return 0;
}

int cb_prepare(snd_pcm_ioplug_t *io)
{
    Pcm *p = pcm_of(io);
    Model &m = model();
    std::unique_lock<std::mutex> lk(m.mu);
    int64_t t = m.now();
    Stream &s = *p->s;
    // What the stream played before it is reset is heard (or delivered).
    if (s.running || s.stopped) {
        // Has to come before the reset below, which clears the positions that update() and
        // deliver() work from. A stream halted by an xrun goes through here as well.
        uint64_t hw = update(p, m, t);
        deliver(p, lk, hw);
    }
    s.running = s.stopped = s.xrun = s.suspended = false;
    s.appl = 0;
    s.delivered = 0;
    // Takes ALSA's pointer as it stands, so that the reset of s.appl is not taken for a move by
    // the user.
    p->appl_seen = io->appl_ptr;
    // ioplug sets PREPARED once this returns; arm as for a prepared stream.
    io->state = SND_PCM_STATE_PREPARED;
    rearm(p, m, t, 0);
    return 0;
}

int cb_resume(snd_pcm_ioplug_t *io)
{
    Pcm *p = pcm_of(io);
    Model &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    Stream &s = *p->s;
    int64_t t = m.now();
    if (!s.suspended)
        return 0;
    // The time spent suspended is rendered while the stream is still halted; otherwise the speaker
    // would seem to have played through it.
    if (s.card == Card::Speaker)
        m.advance_speaker(grid_index(t, kRoomRate));
    s.suspended = false;
    s.stopped = false;
    if (s.was_running) {
        // The hardware goes on from where the suspend froze it.
        s.running = true;
        // Shifts the start so that the position continues: at clock index 48000 with 12000 frames
        // played before the suspend, the start becomes 36000 and the position 12000.
        s.start = m.clock_index(s, t) - static_cast<int64_t>(s.frozen);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    } else {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED);
    }
    rearm(p, m, t, s.frozen);
    return 0;
}

int cb_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents)
{
    Entered e(io);
    // The real time of this wake-up, from which rearm() keeps the next one at least kMinWakeNs
    // away.
    e.p->woke = mono_now();
    Stream &s = e.s;
    const uint64_t hw = e.hw;
    const int state = state_of(io);
    unsigned short ready = s.capture ? POLLIN : POLLOUT;
    *revents = 0;
    if (s.suspended) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        *revents = POLLERR;
    } else if (s.xrun) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLERR;
    } else if (state == SND_PCM_STATE_DRAINING) {
        *revents = ready;  // the drain loop looks at the pointer again
    } else if (state == SND_PCM_STATE_RUNNING || (state == SND_PCM_STATE_PREPARED && !s.capture)) {
        if (avail(s, hw) >= s.avail_min)
            *revents = ready;
    } else if (state != SND_PCM_STATE_PREPARED) {
        *revents = POLLERR;
    }
    // An error on the timer descriptor itself is passed on, whatever the stream's own state says.
    if (nfds > 0 && (pfd[0].revents & (POLLERR | POLLNVAL)))
        *revents |= POLLERR;
    // Ready: the expired timer stays readable, as a level, until the next
    // arming. Not ready: arm afresh, which also clears the expiry.
    if (*revents == 0)
        rearm(e.p, e.m, e.t, hw, true);
    return 0;
}

int cb_poll_count(snd_pcm_ioplug_t *) { return 1; }

// Handed out before every wait: the moment to arm for is known now.
int cb_poll_descriptors(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int space)
{
    if (space < 1)
        return 0;
    Entered e(io);
    rearm(e.p, e.m, e.t, e.hw);
    pfd[0].fd = e.p->tfd;
    // A timerfd only ever becomes readable, so playback waits for POLLIN too; cb_poll_revents()
    // turns it into POLLOUT.
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    return 1;
}

// Shared by all streams. ALSA keeps the pointer, so the table has static lifetime; callbacks not
// named here stay null.
const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = cb_start;
    cb.stop = cb_stop;
    cb.pointer = cb_pointer;
    cb.transfer = cb_transfer;
    cb.close = cb_close;
    cb.hw_params = cb_hw_params;
    cb.sw_params = cb_sw_params;
    cb.prepare = cb_prepare;
    cb.resume = cb_resume;
    cb.poll_revents = cb_poll_revents;
    cb.poll_descriptors_count = cb_poll_count;
    cb.poll_descriptors = cb_poll_descriptors;
    return cb;
}();

// The card a configuration node names: "playback" or a number; hw:C,D
// with a card or device the board does not have is absent.
int card_of(snd_config_t *conf, Card *card)
{
    const char *card_text = nullptr;
    long card_num = -1, device = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "card") == 0) {
            // A number is taken as it is; a string is kept and interpreted after the loop, as
            // `device` may come later.
            if (snd_config_get_integer(n, &card_num) < 0 && snd_config_get_string(n, &card_text) < 0)
                return -EINVAL;
            continue;
        }
        if (strcmp(id, "device") == 0) {
            if (snd_config_get_integer(n, &device) < 0)
                return -EINVAL;
            continue;
        }
        if (strcmp(id, "subdevice") == 0)
            continue;
        SNDERR("kt800sim: unknown field %s", id);
        return -EINVAL;
    }
    if (card_text != nullptr) {
        if (strcmp(card_text, "playback") == 0) {
            *card = Card::Speaker;
            return device == 0 ? 0 : -ENOENT;
        }
        // The whole text must be a number: "4" passes, while "4x" and an empty string are refused
        // as absent cards.
        char *end = nullptr;
        card_num = strtol(card_text, &end, 10);
        if (*card_text == '\0' || *end != '\0')
            return -ENOENT;
    }
    if (device != 0)
        return -ENOENT;
    // The speaker has no number here and is reached only by name. A node without a card leaves -1
    // and ends in -ENOENT.
    if (card_num == 3)
        *card = Card::Capture;
    else if (card_num == 4)
        *card = Card::Gadget;
    else
        return -ENOENT;
    return 0;
}

StandaloneOptions standalone_of(snd_config_t *root)
{
    StandaloneOptions o;
    snd_config_t *node = nullptr;
    if (root == nullptr || snd_config_search(root, "kt800sim", &node) < 0)
        return o;
    // A key that is absent or of another type leaves the default in the options untouched.
    auto text = [&](const char *key, std::string *out) {
        snd_config_t *n = nullptr;
        const char *v = nullptr;
        if (snd_config_search(node, key, &n) == 0 && snd_config_get_string(n, &v) == 0)
            *out = v;
    };
    auto number = [&](const char *key, double *out) {
        snd_config_t *n = nullptr;
        if (snd_config_search(node, key, &n) == 0)
            snd_config_get_ireal(n, out);
    };
    number("speed", &o.speed);
    number("noise_db", &o.noise_db);
    text("line_in", &o.line_in);
    text("speaker_out", &o.speaker_out);
    text("gadget_out", &o.gadget_out);
    snd_config_t *list = nullptr;
    if (snd_config_search(node, "talkers", &list) == 0) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, list)
        {
            const char *v = nullptr;
            if (snd_config_get_string(snd_config_iterator_entry(i), &v) == 0)
                o.talkers.push_back(v);
        }
    }
    return o;
}

int set_constraints(snd_pcm_ioplug_t *io, const CardInfo &info)
{
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    // Bytes per frame of 16-bit samples. ALSA takes period and buffer limits in bytes, so the
    // frame counts below are multiplied by it.
    const unsigned frame = info.channels * 2;
    std::vector<unsigned> periods;
    for (unsigned f = kPeriodStep; f <= kPeriodMax; f += kPeriodStep)
        periods.push_back(f * frame);
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, info.channels, info.channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned>(info.rates.size()),
                                             info.rates.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                             static_cast<unsigned>(periods.size()), periods.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, kPeriodStep * kPeriodsMin * frame,
                                               kBufferBytesMax)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, kPeriodsMin, kPeriodsMax)) < 0)
        return err;
    return 0;
}

int open_pcm(snd_pcm_t **pcmp, const char *name, snd_config_t *root, snd_config_t *conf,
             snd_pcm_stream_t stream, int mode)
{
    Card card = Card::Speaker;
    int err = card_of(conf, &card);
    if (err < 0)
        return err;
    const CardInfo &info = card_info(card);
    Model &m = model();
    if (info.capture != (stream == SND_PCM_STREAM_CAPTURE)) {
        std::lock_guard<std::mutex> g(m.mu);
        m.stat(card).refused++;
        return -ENOENT;
    }

    bool standalone = false;
    {
        // Decided once per process, by whichever open comes first; the flag is set under the lock
        // so that two opens at the same time cannot both apply the options.
        std::lock_guard<std::mutex> g(m.mu);
        standalone = !m.hosted && !m.standalone_done;
        m.standalone_done = true;
    }
    if (standalone)
        apply_standalone(standalone_of(root));

    auto *p = new Pcm;
    {
        // The check and the insertion share one lock, so a second open cannot pass open_check()
        // before this stream is listed.
        std::lock_guard<std::mutex> g(m.mu);
        err = m.open_check(card);
        if (err < 0) {
            m.stat(card).refused++;
            delete p;
            return err;
        }
        Stream s;
        s.io = &p->io;
        s.card = card;
        s.capture = info.capture;
        s.opened_at = m.now();
        m.streams.push_back(std::move(s));
        // A list element keeps its address when others come and go, so this pointer holds until
        // the stream itself is removed.
        p->s = &m.streams.back();
    }
    // Clean-up for failures before ALSA owns the PCM. Once it has been created, deleting it runs
    // cb_close(), which frees the same things, so undo() must not be used after that.
    auto undo = [&](int e) {
        std::lock_guard<std::mutex> g(m.mu);
        m.streams.remove_if([p](const Stream &s) { return &s == p->s; });
        if (p->tfd >= 0)
            close(p->tfd);
        delete p;
        return e;
    };
    p->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->tfd < 0)
        return undo(-errno);
    {
        // The stream is already visible to other threads, so its descriptor is published under the
        // lock. Until then wake_stream_by() passes it over.
        std::lock_guard<std::mutex> g(m.mu);
        p->s->tfd = p->tfd;
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "KT800 simulated sound card";
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    p->io.poll_fd = p->tfd;
    p->io.poll_events = POLLIN;
    // Read and write calls then go straight to cb_transfer() with the caller's own buffer.
    p->io.mmap_rw = 0;
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0)
        return undo(err);
    err = set_constraints(&p->io, info);
    if (err < 0) {
        snd_pcm_ioplug_delete(&p->io);  // closes through cb_close
        return err;
    }
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.stat(card).opens++;
    }
    *pcmp = p->io.pcm;
    return 0;
}

}  // namespace

// Brings a stream's wake-up forward to board time `at` and never puts it off. It takes no lock and
// changes the same fields as rearm(), so the caller must hold Model::mu.
void wake_stream_by(Model &m, Stream &s, int64_t at)
{
    if (s.tfd < 0)
        return;
    if (m.manual && at > m.now()) {
        // The board time stands in for the timer; an earlier one already noted is kept.
        if (s.armed != Pcm::kNow && (s.board_wake < 0 || at < s.board_wake))
            s.board_wake = at;
        return;
    }
    if (at <= m.now())
        s.board_wake = -1;
    int64_t target = at <= m.now() ? Pcm::kNow : std::max<int64_t>(m.mono_of(at), 1);
    // Armed for 5,000,000 ns, a target of 7,000,000 changes nothing while 3,000,000 sets the timer
    // again. The negative values, disarmed and unknown, go on to be armed.
    if (s.armed == Pcm::kNow || (s.armed > 0 && s.armed <= target))
        return;
    s.armed = target;
    itimerspec its{};
    if (target == Pcm::kNow) {
        its.it_value.tv_nsec = 1;
    } else {
        its.it_value.tv_sec = static_cast<time_t>(target / 1000000000);
        its.it_value.tv_nsec = static_cast<long>(target % 1000000000);
    }
    timerfd_settime(s.tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

}  // namespace sim::audio::detail

extern "C" int kt800sim_pcm_open(snd_pcm_t **pcmp, const char *name, snd_config_t *root, snd_config_t *conf,
                                 snd_pcm_stream_t stream, int mode)
{
    // The caller is C code, so exceptions end here; allocation and the standalone options can
    // throw.
    try {
        return sim::audio::detail::open_pcm(pcmp, name, root, conf, stream, mode);
    } catch (const std::exception &e) {
        SNDERR("kt800sim: %s", e.what());
        return -EINVAL;
    }
}
