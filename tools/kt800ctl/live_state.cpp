/*
 * Keeps the latest known state of the device and a bounded trail of direction reports, and gives
 * both out as JSON. Each setter takes the lock, stores its value and ends in changed(), which
 * raises the version and calls the watchers. A reader passes a Cursor to event(), which returns
 * the state with the reports new to that cursor and moves it on; comparing its version with
 * version() tells whether there is more to fetch.
 */
#include "tools/kt800ctl/live_state.h"

#include <jansson.h>

#include <cmath>

#include "tools/kt800ctl/format.h"

namespace kt800ctl::live {

namespace {

// Reports kept at most, whatever the trail: a serial line at 9600 baud
// carries fewer than 50 a second.
constexpr size_t kMaxReports = 2000;

double ms_round(double s) { return std::round(s * 1000) / 1000; }

json_t *fields_json(Fields fields)
{
    json_t *a = json_array();
    for (const Field &f : fields) {
        json_array_append_new(
            a, json_pack("{ss sf sf sf sb sb sb}", "name", f.name, "lo", f.lo, "hi", f.hi, "default", f.def,
                         "float", f.is_float, "settable", f.settable(), "ends_only",
                         (f.flags & ENV_FIELD_ENDS_ONLY) != 0));
    }
    return a;
}

json_t *truth_json(const Truth &t)
{
    json_t *talkers = json_array();
    for (const Talker &k : t.talkers)
        json_array_append_new(talkers, json_pack("{ss sf sf sb}", "name", k.name.c_str(), "angle", k.angle,
                                                 "distance", k.distance, "talking", k.talking));
    // The "so" format takes over the reference to talkers, so it is not released here.
    json_t *j = json_pack("{ss sf sf so sb sb}", "name", t.name.c_str(), "t", ms_round(t.t), "duration",
                          t.duration, "talkers", talkers, "far_end", t.far_end, "ended", t.ended);
    json_object_set_new(j, "host_dbfs", t.host_dbfs ? json_double(*t.host_dbfs) : json_null());
    json_object_set_new(j, "speaker_mute", t.speaker_mute ? json_boolean(*t.speaker_mute) : json_null());
    return j;
}

}  // namespace

Hub::Hub(std::chrono::milliseconds trail, Clock::time_point start) : trail_(trail), start_(start) {}

double Hub::now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

uint64_t Hub::version() const
{
    std::lock_guard<std::mutex> g(m_);
    return version_;
}

uint64_t Hub::reports_seen() const
{
    std::lock_guard<std::mutex> g(m_);
    return report_seq_;
}

void Hub::on_change(std::function<void()> f)
{
    std::lock_guard<std::mutex> g(m_);
    watchers_.push_back(std::move(f));
}

// Expects the lock held and returns with it released, so a setter must not touch the hub's data
// afterwards. Watchers run unlocked because they may take locks of their own: an event stream
// holds its lock while it asks version(), and calling watchers under m_ could deadlock. The copy
// lets on_change() add to the list meanwhile.
void Hub::changed(std::unique_lock<std::mutex> &held)
{
    ++version_;
    auto watchers = watchers_;
    held.unlock();
    for (auto &w : watchers)
        w();
}

void Hub::add_report(const Direction &d)
{
    std::unique_lock<std::mutex> g(m_);
    double t = now();
    reports_.push_back({++report_seq_, t, d});
    const double keep = std::chrono::duration<double>(trail_).count();
    // Reports are in order of time, so the oldest go first. With a trail of 10 s and t at 25,
    // those from before 15 are dropped.
    while (!reports_.empty() && (reports_.size() > kMaxReports || reports_.front().t < t - keep))
        reports_.pop_front();
    changed(g);
}

void Hub::set_record(bool aec, const Bytes &record)
{
    std::unique_lock<std::mutex> g(m_);
    (aec ? aec_ : mic_) = record;
    // One time serves both records, so the age given out is that of whichever was set last.
    settings_t_ = now();
    settings_error_.clear();
    changed(g);
}

// The records and their time stay, so a reader still gets the last values, with an age that grows.
void Hub::set_settings_error(const std::string &error)
{
    std::unique_lock<std::mutex> g(m_);
    settings_error_ = error;
    changed(g);
}

void Hub::set_micmute(bool on)
{
    std::unique_lock<std::mutex> g(m_);
    micmute_ = on ? 1 : 0;
    changed(g);
}

void Hub::set_links(std::vector<LinkState> links)
{
    std::unique_lock<std::mutex> g(m_);
    links_ = std::move(links);
    changed(g);
}

void Hub::set_firmware(const std::string &version)
{
    std::unique_lock<std::mutex> g(m_);
    firmware_ = version;
    changed(g);
}

void Hub::set_truth(std::optional<Truth> truth)
{
    std::unique_lock<std::mutex> g(m_);
    truth_ = std::move(truth);
    changed(g);
}

// Stores nothing, but the new version wakes the watchers and makes state_text_locked() work out
// the ages afresh.
void Hub::tick()
{
    std::unique_lock<std::mutex> g(m_);
    changed(g);
}

// Call with m_ held, as it also writes the cache. The text is built once for a version and shared
// by the readers; the ages in it are those of the moment it was built.
std::string Hub::state_text_locked() const
{
    if (cached_version_ == version_)
        return cached_state_;
    const double t = now();
    json_t *links = json_array();
    for (const LinkState &l : links_)
        json_array_append_new(links, json_pack("{ss ss sb ss}", "role", l.role.c_str(), "path", l.path.c_str(),
                                               "up", l.up, "error", l.error.c_str()));
    json_t *dev = json_object();
    json_object_set_new(dev, "firmware", firmware_.empty() ? json_null() : json_string(firmware_.c_str()));
    json_object_set_new(dev, "links", links);
    json_object_set_new(dev, "mic", mic_ ? record_json(mic_fields(), *mic_) : json_null());
    json_object_set_new(dev, "aec", aec_ ? record_json(aec_fields(), *aec_) : json_null());
    json_object_set_new(dev, "settings_age", settings_t_ >= 0 ? json_real(ms_round(t - settings_t_)) : json_null());
    json_object_set_new(dev, "settings_error", json_string(settings_error_.c_str()));
    json_object_set_new(dev, "micmute", micmute_ < 0 ? json_null() : json_boolean(micmute_ == 1));
    json_object_set_new(dev, "reports", json_integer(static_cast<json_int_t>(report_seq_)));
    json_object_set_new(dev, "last_report_age",
                        reports_.empty() ? json_null() : json_real(ms_round(t - reports_.back().t)));
    json_t *state = json_object();
    json_object_set_new(state, "device", dev);
    json_object_set_new(state, "truth", truth_ ? truth_json(*truth_) : json_null());
    cached_state_ = dump_json(state);
    cached_version_ = version_;
    json_decref(state);
    return cached_state_;
}

std::string Hub::event(Cursor &cursor) const
{
    std::lock_guard<std::mutex> g(m_);
    json_t *head = json_object();
    json_object_set_new(head, "t", json_real(ms_round(now())));
    json_t *reports = json_array();
    for (const Report &r : reports_) {
        // With the cursor at 7 and reports 6 to 9 kept, 8 and 9 are sent. Reports that left the
        // trail before a slow reader came back are not made up for.
        if (cursor.started && r.seq <= cursor.report)
            continue;
        json_t *j = direction_json(r.t, r.d);
        json_object_set_new(j, "seq", json_integer(static_cast<json_int_t>(r.seq)));
        json_array_append_new(reports, j);
    }
    json_object_set_new(head, "reports", reports);
    if (!cursor.started) {
        json_object_set_new(head, "trail_s", json_real(std::chrono::duration<double>(trail_).count()));
        json_object_set_new(head, "fields", json_pack("{so so}", "mic", fields_json(mic_fields()), "aec",
                                                      fields_json(aec_fields())));
    }
    std::string text = dump_json(head);
    json_decref(head);
    // The head's closing brace joins the state's members.
    std::string state = state_text_locked();
    // {"t":1} and {"device":{}} become {"t":1,"device":{}}: the last brace turns into a comma and
    // the state is added from its second character. Both objects must have members, or the comma
    // would be misplaced.
    text.back() = ',';
    text.append(state, 1, std::string::npos);
    // Set under the same lock as the reading above, so a later change gets a higher version and
    // comes with the next event.
    cursor.started = true;
    cursor.version = version_;
    cursor.report = report_seq_;
    return text;
}

}  // namespace kt800ctl::live
