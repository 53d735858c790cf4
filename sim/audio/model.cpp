// The board's audio model and its in-process interface.
#include "sim/audio/model.h"

#include <alsa/asoundlib.h>
#include <libconfig.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::audio {

namespace detail {

namespace {

// Simulates a board's sound cards by computing positions from one clock when somebody asks, with
// no audio thread here. Stream positions come from board time through hw(), which notices xruns
// late but at their exact frame. advance_speaker() mixes the playback rings into the speaker ring,
// and render_room() feeds that emission into the capture ring one block later, while take_gadget()
// copies out what the gadget card has played. The state sits in one Model guarded by mu: the free
// functions take the lock, and the Model's methods expect it held.
const CardInfo kCards[] = {
    {Card::Speaker, false, 2, {48000}, 0},
    {Card::Capture, true, 8, {48000}, 1},
    {Card::Gadget, false, 2, {8000, 16000, 32000, 44100, 48000}, 1},
};

}  // namespace

int64_t mono_now()
{
    // Must stay the same clock that sleep_until() sleeps on, since mono_of() hands its values to
    // clock_nanosleep() as absolute times.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

SNDFILE *open_wav_out(const std::string &path, unsigned channels, unsigned rate)
{
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle to ask after a failed open, so the null argument fetches the library's
    // error for the last failed call. On success the caller owns the handle and must sf_close()
    // it.
    if (f == nullptr)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // The header follows every write, so that a process that ends without
    // finishing still leaves a readable file.
    sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return f;
}

int64_t grid_index(int64_t ns, unsigned rate)
{
    // Division truncates towards zero, so a negative time is rounded up in magnitude and then
    // negated to get a floor: -1 ns at 48000 gives -(48000 + 999999999) / 1000000000 = -1, not 0.
    // The 128-bit product matters too, because 64 bits would overflow after about 53 hours at 48
    // kHz.
    if (ns < 0)
        return -static_cast<int64_t>((static_cast<__int128>(-ns) * rate + 999999999) / 1000000000);
    return static_cast<int64_t>(static_cast<__int128>(ns) * rate / 1000000000);
}

int64_t grid_time(int64_t index, unsigned rate)
{
    // The ceiling of a negative value is the truncated magnitude negated. Together with
    // grid_index() this makes an exact round trip: index 1 at 48000 is 20834 ns, where
    // grid_index() gives 1, while 20833 ns still gives 0.
    if (index <= 0)
        return -static_cast<int64_t>(static_cast<__int128>(-index) * 1000000000 / rate);
    return static_cast<int64_t>((static_cast<__int128>(index) * 1000000000 + rate - 1) / rate);
}

const CardInfo &card_info(Card card)
{
    for (const auto &c : kCards)
        if (c.card == card)
            return c;
    throw std::invalid_argument("no such card");
}

Model::Model()
{
    // Board time zero is the moment the model is constructed, as board_anchor starts at 0.
    mono_anchor = mono_now();
    speaker.assign(static_cast<size_t>(kSpeakerRing) * 2, 0);
    // Holds 4096 stereo frames, the chunk size advance_speaker() works in; the two numbers must
    // change together or the mixing loop writes past the end.
    mix.assign(static_cast<size_t>(4096) * 2, 0);
    capture.assign(static_cast<size_t>(kRoomRing) * kCaptureChannels, 0);
}

int64_t Model::now() const
{
    if (manual)
        return manual_now;
    return board_anchor + static_cast<int64_t>(static_cast<double>(mono_now() - mono_anchor) * speed);
}

int64_t Model::mono_of(int64_t board) const
{
    // Rounded up so that the clock has reached the target on waking: at speed 3, board time 10 ns
    // past the anchor is 3.33 real ns, and at 3 ns now() would still read 9.
    return mono_anchor + static_cast<int64_t>(std::ceil(static_cast<double>(board - board_anchor) / speed));
}

int64_t Model::clock_index(const Stream &s, int64_t t) const
{
    // Only the gadget card follows the USB host, and a host clock without offset or jitter takes
    // the plain integer grid. clock_time() must choose by the same test, or the two stop being
    // inverses of each other.
    if (s.card == Card::Gadget && !host_clock.identity())
        return host_clock.frames_by(t, s.rate);
    return grid_index(t, s.rate);
}

int64_t Model::clock_time(const Stream &s, int64_t index) const
{
    if (s.card == Card::Gadget && !host_clock.identity())
        return host_clock.board_ns_of_frames(index, s.rate);
    return grid_time(index, s.rate);
}

int Model::open_check(Card c)
{
    Faults &f = fault(c);
    // Absence is tested before busy, so a card with both faults reports -ENOENT. A late card looks
    // absent until the board clock reaches late_until.
    if (f.absent || (f.late_until >= 0 && now() < f.late_until))
        return -ENOENT;
    if (f.busy)
        return -EBUSY;
    // A limit of 0 skips the count, which lets any number of speaker streams open side by side;
    // the other cards refuse a second one with -EBUSY.
    int max = card_info(c).max_streams;
    if (max > 0) {
        int open = 0;
        for (const auto &s : streams)
            open += s.card == c;
        if (open >= max)
            return -EBUSY;
    }
    return 0;
}

uint64_t Model::hw(Stream &s, int state, int64_t t)
{
    // A stream that was stopped keeps reporting the frame it froze at; one that never started is
    // at 0.
    if (!s.running)
        return s.stopped ? s.frozen : 0;
    int64_t g = clock_index(s, t) - s.start;
    if (g < 0)
        g = 0;
    const auto appl = static_cast<int64_t>(s.appl);
    // A draining playback stream is meant to run dry, so its position ends at the last written
    // frame and no xrun is noted.
    if (!s.capture && state == SND_PCM_STATE_DRAINING)
        return static_cast<uint64_t>(std::min(g, appl));
    // An xrun as the kernel has it: avail reaches the stop threshold.
    if (s.stop_threshold < s.boundary) {
        const auto stop = static_cast<int64_t>(s.stop_threshold);
        // This is the avail test solved for the hardware position. Capture has avail = hw - appl,
        // playback has avail = hw + buffer - appl. With buffer and stop threshold both 4800 and
        // 9600 frames written, playback stops at 9600 + 4800 - 4800 = 9600, just as the data runs
        // out.
        int64_t limit = s.capture ? appl + stop : appl + stop - static_cast<int64_t>(s.buffer);
        if (g >= limit) {
            s.running = false;
            s.stopped = true;
            s.xrun = true;
            // Frozen at the limit rather than at g, so the reported position does not depend on
            // how late somebody asked. The clamp covers a playback threshold below the buffer size
            // with little written, where the limit is negative.
            s.frozen = static_cast<uint64_t>(std::max<int64_t>(limit, 0));
            stat(s.card).xruns++;
            return s.frozen;
        }
    }
    return static_cast<uint64_t>(g);
}

void Model::suspend_check(Stream &s, int64_t t)
{
    Faults &f = fault(s.card);
    // Each stream goes through a given suspend once, and only if it was opened before that moment.
    // A stream opened later, or one that already saw this suspend_at, is left as it is.
    if (f.suspend_at < 0 || t < f.suspend_at || s.opened_at >= f.suspend_at || s.suspend_seen == f.suspend_at)
        return;
    // Marked as seen before the early return, so a stream with no buffer yet is not caught by the
    // same suspend after it is set up.
    s.suspend_seen = f.suspend_at;
    // As the kernel does: a stream that is not set up is left alone.
    if (s.suspended || s.buffer == 0)
        return;
    // The position is taken at the moment of the suspend, not at t, which may be much later. hw()
    // can also find an xrun from before the suspend and clear running, so was_running has to be
    // read after this call.
    uint64_t at = hw(s, SND_PCM_STATE_RUNNING, f.suspend_at);
    s.was_running = s.running;
    s.running = false;
    s.stopped = true;
    s.frozen = at;
    s.suspended = true;
    stat(s.card).suspends++;
    // Lets a thread waiting on the stream's timer wake up and learn of the suspend.
    wake_stream_by(*this, s, t);
}

void Model::due_suspends(int64_t t)
{
    for (auto &s : streams)
        suspend_check(s, t);
}

void Model::advance_speaker(int64_t upto)
{
    // Emission below `emitted` is final and is not mixed again, so callers bring it up to the
    // present before changing where it goes.
    if (upto <= emitted)
        return;
    bool active = false;
    // Stopped streams count as well: the frames they played before freezing may not have been
    // mixed yet.
    for (const auto &s : streams)
        active = active || (s.card == Card::Speaker && s.buffer > 0 && (s.running || s.stopped));
    auto silence = [&](int64_t from) {
        // Only the last kSpeakerRing frames are cleared, since anything older would be overwritten
        // in the same pass.
        for (int64_t n = std::max(from, upto - kSpeakerRing); n < upto; ++n) {
            size_t at = static_cast<size_t>(n % kSpeakerRing) * 2;
            speaker[at] = speaker[at + 1] = 0;
        }
    };
    const bool recorded = speaker_out != nullptr || speaker_tap;
    if (!active && !recorded) {
        silence(emitted);
        emitted = upto;
        return;
    }
    int64_t from = emitted;
    // What falls out of the ring unrecorded is never seen: skip it.
    if (!recorded && upto - from > kSpeakerRing)
        from = upto - kSpeakerRing;
    constexpr int64_t kChunk = 4096;  // what `mix` holds
    for (int64_t n0 = from; n0 < upto; n0 += kChunk) {
        int64_t len = std::min(kChunk, upto - n0);
        std::fill(mix.begin(), mix.begin() + len * 2, 0);
        for (const auto &s : streams) {
            if (s.card != Card::Speaker || s.buffer == 0 || !(s.running || s.stopped))
                continue;
            // Frames written, and not yet overwritten, up to where the
            // stream stopped.
            auto limit = static_cast<int64_t>(s.running ? s.appl : std::min(s.frozen, s.appl));
            // Positions here are the stream's own, while n0 is a board index. Take start 1000,
            // buffer 4800 and 10000 frames written. For the chunk at 8192, p0 = max(7192, 0, 5200)
            // = 7192 and p1 = min(11288, 10000) = 10000, so the first frame lands at 1000 + 7192 -
            // 8192 = 0 in the mix.
            int64_t p0 = std::max({n0 - s.start, int64_t{0}, limit - static_cast<int64_t>(s.buffer)});
            int64_t p1 = std::min(n0 + len - s.start, limit);
            for (int64_t p = p0; p < p1; ++p) {
                size_t src = static_cast<size_t>(p % static_cast<int64_t>(s.buffer)) * 2;
                size_t dst = static_cast<size_t>(s.start + p - n0) * 2;
                mix[dst] += s.ring[src];
                mix[dst + 1] += s.ring[src + 1];
            }
        }
        for (int64_t k = 0; k < len; ++k) {
            size_t at = static_cast<size_t>((n0 + k) % kSpeakerRing) * 2;
            // The sum is kept in 32 bits and limited only here, so loud streams clip instead of
            // wrapping: 30000 + 30000 becomes 32767.
            for (size_t c = 0; c < 2; ++c)
                speaker[at + c] = static_cast<int16_t>(
                    std::clamp<int32_t>(mix[static_cast<size_t>(k) * 2 + c], -32768, 32767));
        }
        for (int64_t k = 0; recorded && k < len;) {
            int64_t at = (n0 + k) % kSpeakerRing;
            // Stops each run at the end of the ring, so the file and the tap get contiguous
            // memory. From slot 65000 a run is at most 536 frames, and the next begins at slot 0.
            int64_t run = std::min(len - k, kSpeakerRing - at);
            if (speaker_out != nullptr)
                sf_writef_short(speaker_out, speaker.data() + at * 2, run);
            if (speaker_tap)
                speaker_tap(speaker.data() + at * 2, static_cast<size_t>(run), n0 + k);
            k += run;
        }
    }
    emitted = upto;
}

void Model::render_room(int64_t from, int64_t upto)
{
    static const std::vector<int16_t> silence(static_cast<size_t>(kRoomBlock) * 2, 0);
    auto speaker_at = [&](int64_t index) -> const int16_t * {
        // Emission for [index, index + kRoomBlock), or silence before time
        // began or beyond what the ring still holds.
        if (index < 0 || index < emitted - kSpeakerRing)
            return silence.data();
        // The pointer is used for a whole block with no handling of wrap-around, so a block must
        // not straddle the end of the ring. That holds as long as blocks start on multiples of
        // kRoomBlock and the ring is a multiple of it.
        return speaker.data() + (index % kSpeakerRing) * 2;
    };
    if (upto <= rendered)
        return;
    // Each block below hears the speaker block before it, so emission up to `upto` is enough even
    // when the last block reaches past `upto`.
    advance_speaker(upto);
    // A gap shorter than one block is simply rendered through, which keeps the echo continuous.
    // Restarting is for larger jumps.
    if (!room_started || from >= rendered + kRoomBlock) {
        // A fresh start, or frames nobody captured skipped (no capture
        // stream, an xrun): begin with the block of the first frame wanted
        // and give the echo its history.
        int64_t start = std::max<int64_t>(0, from / kRoomBlock * kRoomBlock);
        room.restart_echo();
        for (int64_t b = std::max<int64_t>(0, start - room.echo_reach()); b < start; b += kRoomBlock)
            room.prime_echo(speaker_at(b - kRoomBlock));
        rendered = start;
        room_started = true;
    }
    // Rendering goes in whole blocks, so `rendered` can end up beyond `upto`; the next call then
    // finds those frames ready.
    while (rendered < upto) {
        int16_t *out = capture.data() + (rendered % kRoomRing) * kCaptureChannels;
        room.render_block(rendered, speaker_at(rendered - kRoomBlock), out);
        rendered += kRoomBlock;
    }
}

size_t Model::take_gadget(Stream &s, uint64_t hw_pos, std::vector<int16_t> &out, int64_t *first_ns)
{
    uint64_t end = std::min(hw_pos, s.appl);
    // Nothing new was played, or the stream has no buffer. `out` and `first_ns` are left
    // untouched, so the caller may read them only when the result is above 0.
    if (s.buffer == 0 || end <= s.delivered) {
        s.delivered = std::max(s.delivered, end);
        return 0;
    }
    // Frames more than a buffer behind the write position have been overwritten and are skipped.
    // With nothing delivered, 10000 written, a buffer of 4800 and the hardware at 9000, the copy
    // covers 5200 to 8999, which is 3800 frames. It relies on the application being at most one
    // buffer ahead of hw_pos.
    uint64_t from = std::max(s.delivered, s.appl > s.buffer ? s.appl - s.buffer : 0);
    size_t n = static_cast<size_t>(end - from);
    out.resize(n * s.channels);
    for (size_t k = 0; k < n; ++k) {
        size_t src = static_cast<size_t>((from + k) % s.buffer) * s.channels;
        std::copy(s.ring.begin() + static_cast<std::ptrdiff_t>(src),
                  s.ring.begin() + static_cast<std::ptrdiff_t>(src + s.channels),
                  out.begin() + static_cast<std::ptrdiff_t>(k * s.channels));
    }
    *first_ns = clock_time(s, s.start + static_cast<int64_t>(from));
    s.delivered = end;
    return n;
}

void Model::finish_files()
{
    // The recording is brought up to the present before it is closed, otherwise frames played
    // since the last advance would be missing from it.
    advance_speaker(grid_index(now(), kRoomRate));
    if (speaker_out != nullptr) {
        sf_close(speaker_out);
        speaker_out = nullptr;
    }
}

Model &model()
{
    static Model *m = new Model;  // outlives every thread of the process
    return *m;
}

}  // namespace detail

using detail::model;

namespace {

void check_card(Card c)
{
    // The card's value indexes the fault and statistics arrays, so a number cast to Card from
    // outside the enumeration has to be refused before it gets there.
    if (c != Card::Speaker && c != Card::Capture && c != Card::Gadget)
        throw std::invalid_argument("no such card");
}

// Changes a card's faults under the lock.
template <class F>
void change_fault(Card card, F change)
{
    // Checked before the lock and before fault() indexes by the card. The change also receives the
    // model, so it can read the board clock under the same lock.
    check_card(card);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    change(m, m.fault(card));
}

std::unique_ptr<detail::Source> source_of(const std::string &desc)
{
    return detail::make_source(desc);
}

}  // namespace

bool parse_card(const std::string &text, Card *card)
{
    if (text == "playback" || text == "speaker" || text == "1")
        *card = Card::Speaker;
    else if (text == "3" || text == "hw:3,0")
        *card = Card::Capture;
    else if (text == "4" || text == "hw:4,0")
        *card = Card::Gadget;
    else
        return false;
    return true;
}

const char *card_name(Card card)
{
    switch (card) {
    case Card::Speaker:
        return "playback";
    case Card::Capture:
        return "hw:3,0";
    case Card::Gadget:
        return "hw:4,0";
    }
    return "?";
}

void set_speed(double x)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative speeds.
    if (!(x > 0.0) || !std::isfinite(x))
        throw std::invalid_argument("the clock speed must be positive");
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    // The board time is read at the old speed before the anchors move, which keeps the clock
    // continuous. Going from speed 1 to 2 at board time 10 s, one real second later reads 12 s.
    int64_t b = m.now();
    m.mono_anchor = detail::mono_now();
    m.board_anchor = b;
    m.speed = x;
}

void set_manual_clock(bool manual)
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (manual == m.manual)
        return;
    // Read before the mode flips, in either direction, so the board time carries over: a manual
    // clock starts from it, and a real-time clock resumes from it through the new anchors.
    int64_t b = m.now();
    m.manual_now = b;
    m.mono_anchor = detail::mono_now();
    m.board_anchor = b;
    m.manual = manual;
    // Timers waiting for a board time of the manual clock: due at once, and
    // armed afresh by their streams' next call.
    for (auto &s : m.streams)
        if (s.board_wake >= 0)
            detail::wake_stream_by(m, s, b);
    // Threads in sleep_until() wait on this condition; they wake, see the new mode and work out
    // their wait again.
    m.clock_moved.notify_all();
}

void advance_clock(int64_t ns)
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (!m.manual)
        throw std::logic_error("the board's clock is not a manual one");
    // Board time does not run backwards; an earlier or equal time is ignored without an error.
    if (ns <= m.manual_now)
        return;
    m.manual_now = ns;
    // Suspends take effect before the timers are set off, so a woken stream already finds its new
    // state.
    m.due_suspends(ns);
    for (auto &s : m.streams)
        if (s.board_wake >= 0 && s.board_wake <= ns)
            detail::wake_stream_by(m, s, ns);
    m.clock_moved.notify_all();
}

int clock_sleepers()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    // Those the clock has reached are as good as awake.
    return static_cast<int>(std::distance(m.sleeping.upper_bound(m.now()), m.sleeping.end()));
}

int64_t clock_next_wake()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    auto it = m.sleeping.upper_bound(m.now());
    // Advancing a manual clock to this time releases the next sleeper; -1 means that nobody is
    // waiting for a later time.
    return it == m.sleeping.end() ? -1 : *it;
}

void set_host_clock(double ppm, double jitter_us)
{
    // Built before the lock is taken, so a value out of range throws and the current clock stays.
    detail::HostClock c(ppm, jitter_us);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.host_clock = c;
}

HostClockSetting host_clock()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return {m.host_clock.ppm(), m.host_clock.jitter_us()};
}

int64_t host_ns(int64_t board_ns)
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.host_clock.host_ns(board_ns);
}

int64_t host_data_board_ns(int64_t host_ns)
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.host_clock.data_board_ns(host_ns);
}

double speed()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.speed;
}

int64_t board_ns()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.now();
}

void sleep_until(int64_t ns)
{
    auto &m = model();
    // Loops because the speed or the mode of the clock can change during a wait; only now()
    // reaching the target ends it.
    for (;;) {
        int64_t wake;
        {
            std::unique_lock<std::mutex> g(m.mu);
            if (m.now() >= ns)
                return;
            if (m.manual) {
                auto it = m.sleeping.insert(ns);
                m.clock_moved.wait(g, [&] { return !m.manual || m.manual_now >= ns; });
                // Erased by iterator, which removes this thread's entry and leaves others with the
                // same wake time in place.
                m.sleeping.erase(it);
                continue;
            }
            wake = m.mono_of(ns);
        }
        timespec ts{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
        // Slept without the lock so that other threads can use the model. The absolute deadline
        // makes an early return through a signal harmless: the loop just waits for the rest. A
        // change of speed or mode is noticed only once this returns.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

void set_absent(Card card, bool absent)
{
    change_fault(card, [&](detail::Model &, detail::Faults &f) { f.absent = absent; });
}

void set_late(Card card, int ms)
{
    change_fault(card, [&](detail::Model &m, detail::Faults &f) {
        f.late_until = m.now() + static_cast<int64_t>(ms) * 1000000;
    });
}

void set_busy(Card card, bool busy)
{
    change_fault(card, [&](detail::Model &, detail::Faults &f) { f.busy = busy; });
}

void set_xrun_every(Card card, int n)
{
    if (n < 0)
        throw std::invalid_argument("xrun interval must not be negative");
    change_fault(card, [&](detail::Model &, detail::Faults &f) {
        f.xrun_every = n;
        // The count restarts, so the interval runs from this call and not from transfers made
        // earlier.
        f.calls = 0;
    });
}

void set_xrun_once(Card card, int n)
{
    if (n < 1)
        throw std::invalid_argument("the call to fail is counted from 1");
    change_fault(card, [&](detail::Model &, detail::Faults &f) { f.xrun_once = n; });
}

void suspend_after(Card card, int ms)
{
    check_card(card);
    if (ms < 0)
        throw std::invalid_argument("suspend time must not be negative");
    // No thread of our own writes ALSA's state: the suspend is a moment of
    // the board's clock. Each stream's timer goes off by then, so a user
    // waiting on it wakes on time and learns of the suspend in that call;
    // any other user learns of it at its next call.
    auto &m = model();
    {
        std::lock_guard<std::mutex> g(m.mu);
        // A stream opened in the same board nanosecond still counts as open.
        int64_t at = std::max<int64_t>(m.now() + static_cast<int64_t>(ms) * 1000000, 1);
        m.fault(card).suspend_at = at;
        // With a delay of 0 the moment has already come and the streams are suspended here. The
        // loop after it brings forward the timers of those not suspended yet.
        m.due_suspends(m.now());
        for (auto &s : m.streams)
            if (s.card == card && !s.suspended)
                detail::wake_stream_by(m, s, at);
    }
}

void clear_faults()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    // This also drops a suspend that no stream has noticed yet. Streams already suspended or in an
    // xrun keep that state, as it lives in the stream.
    for (auto &f : m.faults)
        f = detail::Faults{};
}

CardStats card_stats(Card card)
{
    check_card(card);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    // Suspends are otherwise noticed only when something looks at the stream; applying the due
    // ones first makes the count right for this moment.
    m.due_suspends(m.now());
    CardStats s = m.stat(card);
    s.open_streams = 0;
    for (const auto &st : m.streams)
        s.open_streams += st.card == card;
    return s;
}

Geometry read_array_config(const std::string &path, std::string *why)
{
    // The algorithm library takes its file whole or not at all: a file it
    // cannot read, an array that is not linear, or an array value of the
    // wrong type or out of its range gives its built-in geometry. The board
    // follows the same rule, so that the room matches what the library uses.
    struct Key {
        const char *path;
        bool integer;
        double min, max;
        double Geometry::*real;
        int Geometry::*whole;
    };
    // Each row sets exactly one of the two member pointers, and the reading loop picks the field
    // to write by which one is not null.
    static const Key keys[] = {
        {"array.mics", true, 2, 8, nullptr, &Geometry::mics},
        {"array.spacing_mm", false, 1.0, 500.0, &Geometry::spacing_mm, nullptr},
        {"array.sound_speed", false, 200.0, 500.0, &Geometry::sound_speed, nullptr},
    };
    Geometry g;
    std::string reason;
    config_t cfg;
    config_init(&cfg);
    if (config_read_file(&cfg, path.c_str()) != CONFIG_TRUE) {
        reason = config_error_type(&cfg) == CONFIG_ERR_FILE_IO
                     ? "cannot be read"
                     : "syntax error at line " + std::to_string(config_error_line(&cfg));
    } else {
        const config_setting_t *type = config_lookup(&cfg, "array.type");
        // A missing type counts as linear, while a type that is not a string gives null and is
        // refused below.
        const char *text = type != nullptr ? config_setting_get_string(type) : "linear";
        if (text == nullptr || strcmp(text, "linear") != 0)
            reason = "array.type not \"linear\"";
        for (const Key &k : keys) {
            const config_setting_t *s = config_lookup(&cfg, k.path);
            // The first problem found is the one reported. A key that is absent keeps its default
            // and is no error.
            if (!reason.empty() || s == nullptr)
                continue;
            int t = config_setting_type(s);
            double v = 0;
            // Whole numbers are accepted for the real-valued keys too, so a spacing of 40 works
            // like 40.0. A float for array.mics is refused, even 4.0.
            if (t == CONFIG_TYPE_INT || t == CONFIG_TYPE_INT64)
                v = static_cast<double>(config_setting_get_int64(s));
            else if (t == CONFIG_TYPE_FLOAT && !k.integer)
                v = config_setting_get_float(s);
            else
                reason = std::string(k.path) + (k.integer ? " not an integer" : " not a number");
            // The negated range test refuses NaN as well, which a pair of plain comparisons would
            // let through.
            if (reason.empty() && !(v >= k.min && v <= k.max))
                reason = std::string(k.path) + " out of range";
            if (!reason.empty())
                continue;
            if (k.whole != nullptr)
                g.*k.whole = static_cast<int>(v);
            else
                g.*k.real = v;
        }
    }
    config_destroy(&cfg);
    // Drops values already stored: a valid array.mics followed by a spacing of 900 mm returns the
    // default geometry as a whole, not a mixture.
    if (!reason.empty())
        g = Geometry{};
    if (why != nullptr)
        *why = reason;
    return g;
}

void room_set_geometry(const Geometry &geometry)
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.set_geometry(geometry);
}

Geometry room_geometry()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    return m.room.geometry();
}

void room_add_talker(const std::string &source, double angle_deg)
{
    // Made before the lock is taken, so an exception from it leaves the room unchanged and other
    // threads are not held up meanwhile.
    auto src = source_of(source);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.add_talker(std::move(src), angle_deg);
}

void room_add_talker(const std::string &desc)
{
    // Split at the last colon, so the source itself may contain some: "a:b:30" is source "a:b" at
    // 30 degrees.
    size_t colon = desc.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("a talker is SOURCE:DEG, not '" + desc + "'");
    std::string deg = desc.substr(colon + 1);
    char *end = nullptr;
    double angle = strtod(deg.c_str(), &end);
    // strtod() stops at the first character it cannot use, so anything left over, as in "30x",
    // makes the angle invalid.
    if (deg.empty() || *end != '\0')
        throw std::invalid_argument("bad angle '" + deg + "' in talker '" + desc + "'");
    room_add_talker(desc.substr(0, colon), angle);
}

void room_clear_talkers()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.clear_talkers();
}

void room_set_line_in(const std::string &source)
{
    auto src = source.empty() ? nullptr : source_of(source);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.set_line_in(std::move(src));
}

void room_set_aux(const std::string &source)
{
    auto src = source.empty() ? nullptr : source_of(source);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.set_aux(std::move(src));
}

void room_set_noise(double dbfs)
{
    // NaN needs its own test because it compares false with 0.0. Negative infinity passes.
    if (std::isnan(dbfs) || dbfs > 0.0)
        throw std::invalid_argument("noise is a level in dBFS, at most 0");
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.set_noise(dbfs);
}

void room_set_rir(const std::string &wav_path)
{
    std::vector<std::vector<float>> rir;
    // An empty path selects the synthetic response, "none" hands the room an empty one, and
    // anything else is read as a file.
    bool synthetic = wav_path.empty();
    if (!synthetic && wav_path != "none") {
        detail::WavData w = detail::read_wav(wav_path, detail::kRoomRate);
        if (w.channels != 1 && w.channels < detail::kMics)
            throw std::runtime_error(wav_path + ": an impulse response has 1 channel or one per microphone");
        constexpr size_t kMaxTaps = 4 * detail::kRoomRate;
        if (w.frames() > kMaxTaps)
            throw std::runtime_error(wav_path + ": an impulse response of at most 4 s");
        // A mono file gives a single response; otherwise the first kMics channels are used and
        // further ones ignored. The loops below turn interleaved samples into one vector per
        // channel.
        size_t nch = w.channels == 1 ? 1 : detail::kMics;
        rir.assign(nch, std::vector<float>(w.frames()));
        for (size_t c = 0; c < nch; ++c)
            for (size_t f = 0; f < w.frames(); ++f)
                rir[c][f] = w.samples[f * w.channels + c];
    }
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    if (synthetic)
        m.room.set_synthetic_rir();
    else
        m.room.set_rir(std::move(rir));
}

void room_set_channel(int ch, const std::string &source)
{
    if (ch < 0 || ch >= detail::kCaptureChannels)
        throw std::invalid_argument("capture channels are 0 to 7");
    auto src = source.empty() ? nullptr : source_of(source);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.set_channel(ch, std::move(src));
}

void room_set_speaker_out(const std::string &wav_path, bool from_board_zero)
{
    SNDFILE *f = wav_path.empty() ? nullptr : detail::open_wav_out(wav_path, 2, detail::kRoomRate);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    // Everything up to now goes to the recording in place so far, and the new file starts at the
    // present frame.
    m.advance_speaker(detail::grid_index(m.now(), detail::kRoomRate));
    if (f != nullptr && from_board_zero) {
        // The emission so far is still in the ring while the board is young.
        if (m.emitted > detail::Model::kSpeakerRing) {
            // The handle is a plain pointer, so it has to be closed by hand before the throw. The
            // recording already running is not touched.
            sf_close(f);
            throw std::runtime_error(wav_path + ": the board has run too long to record from its time zero");
        }
        // With at most 65536 frames emitted the ring has not wrapped, so board index 0 is still at
        // its front and one write covers everything.
        sf_writef_short(f, m.speaker.data(), m.emitted);
    }
    if (m.speaker_out != nullptr)
        sf_close(m.speaker_out);
    m.speaker_out = f;
}

void room_reset()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.room.reset();
}

int capture_latency() { return detail::kRoomBlock; }

void set_gadget_consumer(GadgetConsumer consumer)
{
    // An empty function becomes a null pointer, so the pointer alone tells whether there is a
    // consumer.
    auto shared = consumer ? std::make_shared<const GadgetConsumer>(std::move(consumer)) : nullptr;
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.gadget_consumer = std::move(shared);
}

GadgetStatus gadget_status()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    GadgetStatus st;
    for (const auto &s : m.streams) {
        if (s.card != Card::Gadget)
            continue;
        st.open = true;
        st.running = s.running;
        st.rate = s.rate;
        st.channels = s.channels;
    }
    return st;
}

void set_speaker_tap(SpeakerTap tap)
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    // The old tap gets all frames up to now, and the new one begins with the next.
    m.advance_speaker(detail::grid_index(m.now(), detail::kRoomRate));
    m.speaker_tap = std::move(tap);
}

int64_t queued_frames(Card card)
{
    check_card(card);
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    int64_t t = m.now();
    // Stays at -1 when no playback stream of the card is running, which keeps that apart from a
    // running stream with nothing queued (0). With several streams the fullest one counts: 9600
    // written and 4800 played gives 4800.
    int64_t most = -1;
    for (auto &s : m.streams) {
        if (s.card != card || s.capture || !s.running)
            continue;
        // Where the hardware is now, without noting an xrun on the stream's
        // behalf: its own next call does that.
        int64_t played = std::max<int64_t>(m.clock_index(s, t) - s.start, 0);
        most = std::max(most, std::max<int64_t>(static_cast<int64_t>(s.appl) - played, 0));
    }
    return most;
}

void finish()
{
    auto &m = model();
    std::lock_guard<std::mutex> g(m.mu);
    m.finish_files();
    // Taken while mu is held, so mu always comes first here. Code holding gadget_out_mu must not
    // then lock mu, or the two could deadlock.
    std::lock_guard<std::mutex> lk(m.gadget_out_mu);
    if (m.gadget_out != nullptr) {
        sf_close(m.gadget_out);
        m.gadget_out = nullptr;
    }
}

namespace detail {

int64_t mono_of_now() { return mono_now(); }

SNDFILE *open_wav_out_file(const std::string &path, unsigned channels, unsigned rate)
{
    return open_wav_out(path, channels, rate);
}

void apply_standalone(const StandaloneOptions &o)
{
    // The setters called here lock mu themselves, so this function must be entered without it.
    set_speed(o.speed);
    for (const auto &t : o.talkers)
        room_add_talker(t);
    if (!o.line_in.empty())
        room_set_line_in(o.line_in);
    room_set_noise(o.noise_db);
    if (!o.speaker_out.empty())
        room_set_speaker_out(o.speaker_out);
    if (!o.gadget_out.empty()) {
        auto &m = model();
        std::lock_guard<std::mutex> g(m.mu);
        std::string path = o.gadget_out;
        // Opened with the rate of the first frames the card plays.
        m.gadget_consumer = std::make_shared<const GadgetConsumer>([path](const int16_t *frames, size_t count,
                                                                          unsigned channels, unsigned rate, int64_t) {
            auto &mm = model();
            std::lock_guard<std::mutex> lk(mm.gadget_out_mu);
            // A WAV file has one rate in its header, so a change of rate opens the path again from
            // the start; the file then holds the frames since the latest change.
            if (mm.gadget_out == nullptr || mm.gadget_out_rate != rate) {
                if (mm.gadget_out != nullptr)
                    sf_close(mm.gadget_out);
                mm.gadget_out = open_wav_out(path, channels, rate);
                mm.gadget_out_rate = rate;
            }
            sf_writef_short(mm.gadget_out, frames, static_cast<sf_count_t>(count));
        });
    }
}

}  // namespace detail

}  // namespace sim::audio
