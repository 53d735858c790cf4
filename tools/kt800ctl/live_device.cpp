/*
 * Keeps the device's links open and carries out the page's changes one at a time. Each Port gives
 * its Link a thread, which sends queued frames and sorts what arrives: direction reports go to a
 * callback, replies to a queue that query() searches. A Session holds the Ports and works on the
 * thread that calls run(): it takes the jobs submit() queued, turns them into commands and
 * queries, and in between polls the settings and reopens lost links. Results go to the Hub and to
 * each job's callback.
 */
#include "tools/kt800ctl/live_device.h"

#include <jansson.h>

#include "tools/kt800ctl/format.h"

namespace kt800ctl::live {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the link's thread waits for something to arrive before it looks
// for frames to send: the longest a frame waits to go out.
constexpr auto kReceiveSlice = 20ms;
constexpr auto kPollEvery = 1s;
constexpr auto kReopenEvery = 2s;

Reply reply_of(int status, json_t *j)
{
    Reply r{status, dump_json(j)};
    json_decref(j);
    return r;
}

Reply failure(int status, const std::string &why, const char *by)
{
    return reply_of(status, json_pack("{sb ss ss}", "ok", 0, "error", why.c_str(), "refused_by", by));
}

}  // namespace

int http_status_of(int exit_code)
{
    switch (exit_code) {
    case EXIT_USAGE: return 400;
    case EXIT_REFUSED: return 409;
    case EXIT_BAD_REPLY: return 502;
    case EXIT_LINK: return 503;
    case EXIT_TIMEOUT: return 504;
    default: return 500;
    }
}

// ---- Port --------------------------------------------------------------------

Port::Port(std::string role, std::string path, std::unique_ptr<Link> link, OnReport on_report)
    : role_(std::move(role)), path_(std::move(path)), link_(std::move(link)), max_payload_(link_->max_payload()),
      on_report_(std::move(on_report))
{
    // Started last, once the link and callback are in place. From here on that thread uses the
    // link, so max_payload_ was read beforehand.
    thread_ = std::thread([this] { run(); });
}

// The thread sees the flag only between sends and receives, so this can block for a receive slice
// or a slow send.
Port::~Port()
{
    stop_ = true;
    thread_.join();
}

bool Port::broken() const
{
    std::lock_guard<std::mutex> g(m_);
    return broken_;
}

std::string Port::error() const
{
    std::lock_guard<std::mutex> g(m_);
    return error_;
}

// One thread serves both directions in turn: it empties the outbox, then listens for one slice. An
// exception from the link or the report callback ends it, and the Port stays broken.
void Port::run()
{
    try {
        while (!stop_) {
            for (;;) {
                std::shared_ptr<Out> o;
                {
                    std::lock_guard<std::mutex> g(m_);
                    if (outbox_.empty())
                        break;
                    // The frame leaves the queue under the lock but is sent without it, so other
                    // threads can still call broken() or error() during a slow send.
                    o = outbox_.front();
                    outbox_.pop_front();
                }
                link_->send(o->frame);
                auto in_flight = link_->in_flight();
                {
                    std::lock_guard<std::mutex> g(m_);
                    o->sent = true;
                    o->in_flight = in_flight;
                }
                cv_.notify_all();
            }
            Bytes item = link_->receive(kReceiveSlice);
            if (item.empty())
                continue;
            if (is_direction(item)) {
                if (on_report_)
                    on_report_(decode_direction(item));
                continue;
            }
            if (auto f = decode(item)) {
                std::lock_guard<std::mutex> g(m_);
                replies_.push_back(*f);
                // Nobody waits for most of them once a query has timed out.
                if (replies_.size() > 32)
                    replies_.pop_front();
            }
            cv_.notify_all();
        }
    } catch (const std::exception &e) {
        std::lock_guard<std::mutex> g(m_);
        broken_ = true;
        error_ = e.what();
    }
    // Wakes whoever waits in post() or query(), who would otherwise sleep on with no thread left
    // to serve them.
    cv_.notify_all();
}

// Returns once the frame is sent, not when the device has answered. The wait has no time limit of
// its own.
std::shared_ptr<Port::Out> Port::post(Bytes frame)
{
    auto o = std::make_shared<Out>();
    o->frame = std::move(frame);
    std::unique_lock<std::mutex> g(m_);
    if (broken_)
        throw Error(EXIT_LINK, error_);
    outbox_.push_back(o);
    cv_.wait(g, [&] { return o->sent || broken_; });
    // Checks sent, not broken_: a frame that went out counts even if the link failed right after.
    if (!o->sent)
        throw Error(EXIT_LINK, error_);
    return o;
}

void Port::command(uint8_t code, const Bytes &payload)
{
    if (payload.size() > max_payload_)
        throw Error(EXIT_USAGE, "payload of " + std::to_string(payload.size()) + " bytes; this link carries at most " +
                                    std::to_string(max_payload_));
    post(encode(code, payload));
}

// Clears stale replies, sends, then waits for a reply with the same code. One query at a time per
// Port: a second one would clear or drop the first one's reply.
Frame Port::query(uint8_t code, std::chrono::milliseconds timeout)
{
    {
        std::lock_guard<std::mutex> g(m_);
        replies_.clear();  // answers to queries that timed out
    }
    // With 300 ms in flight and a time-out of 1000 ms, the deadline below lies 1300 ms after the
    // send.
    auto o = post(encode(code));
    // The device sees the query once it has crossed the link.
    auto deadline = Clock::now() + o->in_flight + timeout;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        while (!replies_.empty()) {
            Frame f = std::move(replies_.front());
            replies_.pop_front();
            if (f.cmd != code)
                continue;
            if (f.status == STATUS_UNKNOWN_QUERY)
                throw Error(EXIT_BAD_REPLY, "the device does not know query 0x" + to_hex({code}));
            return f;
        }
        // Looked at after the replies, so an answer that arrived before the link broke is still
        // returned.
        if (broken_)
            throw Error(EXIT_LINK, error_);
        // The deadline is absolute, so replies with other codes do not extend the wait; a reply
        // that lands just as time runs out gets another pass.
        if (cv_.wait_until(g, deadline) == std::cv_status::timeout && replies_.empty()) {
            char buf[96];
            snprintf(buf, sizeof buf, "no reply to query 0x%02x within %.1f s", code, timeout.count() / 1000.0);
            throw Error(EXIT_TIMEOUT, buf);
        }
    }
}

// ---- Session -----------------------------------------------------------------

Session::Session(LinkPaths paths, std::chrono::milliseconds timeout, Hub &hub, Port::OnReport on_report)
    : paths_(std::move(paths)), timeout_(timeout), hub_(hub), on_report_(std::move(on_report))
{
}

Session::~Session() = default;

bool Session::hid() const { return !paths_.hid_socket.empty() || !paths_.hidraw.empty() || !paths_.usb.empty(); }

std::string Session::hid_path() const
{
    return !paths_.hid_socket.empty() ? paths_.hid_socket : !paths_.hidraw.empty() ? paths_.hidraw : paths_.usb;
}

// A HID port gets no report callback, as reports come over serial. Without a HID path the serial
// port takes both roles, whatever the argument says.
std::shared_ptr<Port> Session::open_port(bool commands)
{
    if (commands && hid()) {
        std::unique_ptr<Link> l = !paths_.hid_socket.empty() ? open_hid_socket(paths_.hid_socket, timeout_)
                                  : !paths_.hidraw.empty()   ? open_hidraw(paths_.hidraw)
                                                             : open_usb(paths_.usb);
        return std::make_shared<Port>("commands", hid_path(), std::move(l), nullptr);
    }
    return std::make_shared<Port>(hid() ? "direction reports" : "commands and direction reports", paths_.serial,
                                  open_serial(paths_.serial, timeout_), on_report_);
}

void Session::reopen(bool commands)
{
    // The serial line alone carries both.
    const bool both = commands || !hid();
    std::string &error = both ? commands_error_ : reports_error_;
    try {
        // On serial alone both pointers hold the same Port. Its link closes only when both let go,
        // and until then the port's exclusive lock would refuse the new one.
        if (both) {
            // The old link closes before the new one opens.
            if (!hid())
                reports_.reset();
            commands_.reset();
            commands_ = open_port(true);
            if (!hid())
                reports_ = commands_;
        } else {
            reports_.reset();
            reports_ = open_port(false);
        }
        error.clear();
    } catch (const std::exception &e) {
        error = e.what();
        throw;
    }
    if (both)
        read_firmware();
}

// A failure here is shown as a settings error and not thrown, so a link that opened but does not
// answer yet still counts as open.
bool Session::read_firmware()
{
    try {
        hub_.set_firmware(decode_version(commands_->query(QRY_VERSION, timeout_)).firmware);
        firmware_known_ = true;
    } catch (const Error &e) {
        // Open, but the device does not answer yet (over USB: not enumerated
        // by a host; a board still starting); the next look asks again.
        hub_.set_settings_error(e.what());
    }
    return firmware_known_;
}

void Session::publish_links()
{
    // A Port that exists reports its own error; without one, the error of the last attempt to open
    // it is shown.
    auto state = [](const std::shared_ptr<Port> &p, const std::string &role, const std::string &path,
                    const std::string &error) {
        return LinkState{role, path, p && !p->broken(), p ? p->error() : error};
    };
    std::vector<LinkState> links;
    if (!hid()) {
        links.push_back(state(commands_, "commands and direction reports", paths_.serial, commands_error_));
    } else {
        links.push_back(state(commands_, "commands", hid_path(), commands_error_));
        if (!paths_.serial.empty())
            links.push_back(state(reports_, "direction reports", paths_.serial, reports_error_));
    }
    hub_.set_links(std::move(links));
}

void Session::open()
{
    if (!hid() && paths_.serial.empty())
        throw Error(EXIT_USAGE, "no device: give --hid-socket, --hidraw, --usb or --serial");
    reopen(true);
    if (hid() && !paths_.serial.empty())
        reopen(false);
    publish_links();
}

// Reads one settings record and publishes it on the hub. The exact size check lets callers index
// the bytes and write the record back whole.
Bytes Session::record(bool aec)
{
    const size_t len = aec ? sizeof(AudioAEC) : sizeof(AudioMic);
    Frame f = commands_->query(aec ? QRY_AUDIO_AEC : QRY_AUDIO_MIC, timeout_);
    if (f.status != 0 || f.payload.size() != len)
        throw Error(EXIT_BAD_REPLY, std::string(aec ? "aec" : "mic") + ": reply of " +
                                        std::to_string(f.payload.size()) + " bytes, not " + std::to_string(len));
    hub_.set_record(aec, f.payload);
    return f.payload;
}

void Session::poll_settings()
{
    if (!commands_ || commands_->broken())
        return;
    // One unanswered query a look is enough: the page's changes wait
    // behind it.
    if (!firmware_known_ && !read_firmware())
        return;
    // If the first read fails the second is skipped, so a silent device costs one time-out here,
    // not two.
    try {
        record(false);
        record(true);
    } catch (const Error &e) {
        hub_.set_settings_error(e.what());
    }
}

void Session::reopen_lost()
{
    auto lost = [](const std::shared_ptr<Port> &p) { return !p || p->broken(); };
    const bool commands_lost = lost(commands_);
    // On serial alone commands_ covers the reports too, so only a separate reports port counts
    // here.
    const bool reports_lost = hid() && !paths_.serial.empty() && lost(reports_);
    if (!commands_lost && !reports_lost)
        return;
    if (Clock::now() >= next_reopen_) {
        // Set before the attempts, so failed ones are spaced as well; both links share this one
        // timer.
        next_reopen_ = Clock::now() + kReopenEvery;
        // The simulated board's HID socket takes one client and closes the
        // one before: it is opened again only for a change the page asks
        // for, so that the view does not take it from a kt800ctl in use.
        if (commands_lost && paths_.hid_socket.empty()) {
            try {
                reopen(true);
            } catch (const std::exception &) {
                // Still away: another try later.
            }
        }
        if (reports_lost) {
            try {
                reopen(false);
            } catch (const std::exception &) {
            }
        }
    }
    publish_links();
}

// Runs on the thread of run(), so no other job or poll comes between reading a record and writing
// it. Errors become replies with an HTTP status.
Reply Session::carry_out(const Job &job)
{
    try {
        // A change tries to reopen at once, without waiting for the timer in reopen_lost(), and is
        // what brings a lost HID socket back.
        if (!commands_ || commands_->broken()) {
            reopen(true);
            publish_links();
        }
        const char *name = job.aec ? "aec" : "mic";
        if (job.kind == Job::Set) {
            Fields fields = job.aec ? aec_fields() : mic_fields();
            // The command carries the whole record, so it is read fresh, changed in memory and
            // written back; an assignment that throws leaves the device untouched.
            Bytes rec = record(job.aec);
            for (const std::string &a : job.assignments)
                apply_assignment(fields, rec, a);
            commands_->command(job.aec ? CMD_AUDIO_AEC : CMD_AUDIO_MIC, rec);
            Bytes now = record(job.aec);
            json_t *j = json_object();
            json_object_set_new(j, name, record_json(fields, now));
            for (const Field &f : fields) {
                // The first settable field that differs from what was written makes the reply 409,
                // with the record as it now reads beside the error.
                if (f.settable() && field_value(f, now) != field_value(f, rec)) {
                    double v = field_value(f, now);
                    std::string text = f.is_float ? shortest(static_cast<float>(v)) : std::to_string(static_cast<int>(v));
                    json_object_set_new(j, "ok", json_false());
                    json_object_set_new(j, "error", json_string((std::string(f.name) + " reads back as " + text).c_str()));
                    json_object_set_new(j, "refused_by", json_string("device"));
                    return reply_of(409, j);
                }
            }
            json_object_set_new(j, "ok", json_true());
            return reply_of(200, j);
        }
        if (job.kind == Job::Volume) {
            int before = record(false)[3];
            // The step expected afterwards, at most 20: up from 20 stays 20, down from 0 stays 0,
            // and down from 25 gives 20.
            int want = job.up ? std::min(before + 1, 20) : (before == 0 ? 0 : std::min(before - 1, 20));
            commands_->command(job.up ? CMD_VOLUME_UP : CMD_VOLUME_DOWN);
            Bytes now = record(false);
            // Step 20 gives 2 * 20 - 42 = -2 dB, and step 0 gives -42 dB.
            json_t *j = json_pack("{si si so}", "step", now[3], "db", 2 * now[3] - 42, "mic",
                                  record_json(mic_fields(), now));
            if (now[3] != want) {
                json_object_set_new(j, "ok", json_false());
                json_object_set_new(j, "error", json_string(("volume step is " + std::to_string(now[3]) + ", not " +
                                                             std::to_string(want)).c_str()));
                json_object_set_new(j, "refused_by", json_string("device"));
                return reply_of(409, j);
            }
            json_object_set_new(j, "ok", json_true());
            return reply_of(200, j);
        }
        commands_->command(CMD_MIC_MUTE, {static_cast<uint8_t>(job.on ? 1 : 2)});
        // No query reads the mute back; the version query behind the command
        // is answered once the device has handled it.
        commands_->query(QRY_VERSION, timeout_);
        hub_.set_micmute(job.on);
        return reply_of(200, json_pack("{sb sb}", "ok", 1, "micmute", job.on));
    } catch (const Error &e) {
        publish_links();
        return failure(http_status_of(e.code), e.what(), e.code == EXIT_USAGE ? "kt800ctl" : "link");
    } catch (const std::exception &e) {
        publish_links();
        return failure(503, e.what(), "link");
    }
}

// May be called from other threads. The callback runs later on the thread of run(), or right here
// once the session has ended.
void Session::submit(Job job, Done done)
{
    {
        std::lock_guard<std::mutex> g(m_);
        if (!ended_) {
            jobs_.emplace_back(std::move(job), std::move(done));
            cv_.notify_all();
            return;
        }
    }
    done(failure(503, "the view is stopping", "link"));
}

void Session::run(const std::atomic<bool> &stop)
{
    auto next_poll = Clock::now();
    while (!stop) {
        std::pair<Job, Done> job;
        bool have = false;
        {
            std::unique_lock<std::mutex> g(m_);
            // Sleeps at most 100 ms, because setting stop does not signal cv_ and would otherwise
            // go unnoticed until the next poll.
            cv_.wait_until(g, std::min(next_poll, Clock::now() + 100ms), [&] { return !jobs_.empty(); });
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                have = true;
            }
        }
        if (have)
            job.second(carry_out(job.first));
        if (Clock::now() >= next_poll) {
            reopen_lost();
            poll_settings();
            next_poll = Clock::now() + kPollEvery;
        }
    }
    std::deque<std::pair<Job, Done>> left;
    {
        std::lock_guard<std::mutex> g(m_);
        // Set under the lock submit() takes: a job is either in this swap or refused there, so
        // none is left without an answer.
        ended_ = true;
        left.swap(jobs_);
    }
    for (auto &j : left)
        j.second(failure(503, "the view is stopping", "link"));
    // The links close here, on the thread that used them.
    commands_.reset();
    reports_.reset();
}

}  // namespace kt800ctl::live
