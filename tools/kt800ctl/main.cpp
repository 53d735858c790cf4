// kt800ctl: every control command and query of a KT800 from the host, over
// HID (the simulated board's socket or a real device) or the serial line.
#include <jansson.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "board/board_files.h"
#include "tools/kt800ctl/discovery.h"
#include "tools/kt800ctl/format.h"
#include "tools/kt800ctl/link.h"
#include "tools/kt800ctl/live.h"
#include "tools/kt800ctl/package_check.h"
#include "tools/kt800ctl/package_file.h"
#include "tools/kt800ctl/protocol.h"

using namespace kt800ctl;
using Clock = std::chrono::steady_clock;

namespace {

// The command line's values. An empty string means the option was not given, and a wait_s of 0
// lets each command use its own default: 10 s for selftest, 15 s for reboot, 300 s for update.
struct Options {
    std::string hid_socket, hidraw, usb, serial;
    bool json = false;
    double timeout_s = 3.0;
    double wait_s = 0;  // selftest / update: how long to wait for the end
};

// One JSON document per run (one per line for watch), or plain lines.
class Out {
public:
    explicit Out(bool json) : json_(json) {}
    bool json() const { return json_; }
    void line(const std::string &s) const
    {
        // Commands call both line and doc without asking for the mode; just one of the two prints.
        if (!json_)
            printf("%s\n", s.c_str());
    }
    // Takes the reference.
    void doc(json_t *j) const
    {
        if (json_) {
            printf("%s\n", dump_json(j).c_str());
            // Flushed per document, so that a reader on a pipe gets each watch report as it comes
            // and not when the buffer fills.
            fflush(stdout);
        }
        // Released in text mode too, so a command can build its document in either mode and must
        // not touch it after the call.
        json_decref(j);
    }

private:
    bool json_;
};

// Queries and commands over one link, which it owns. Replies are matched to queries by their code
// alone, so a query has to be finished before the next one with the same code is sent.
class Client {
public:
    Client(std::unique_ptr<Link> link, std::chrono::milliseconds timeout)
        : link_(std::move(link)), timeout_(timeout)
    {
    }
    Link &link() { return *link_; }

    Frame query(uint8_t code, const Bytes &payload = {})
    {
        link_->send(encode(code, payload));
        return wait_reply(code);
    }
    // A query that an older device may not know: nullopt when it says so.
    std::optional<Frame> query_if_known(uint8_t code, const Bytes &payload = {})
    {
        link_->send(encode(code, payload));
        return wait_reply(code, true);
    }
    // With false, an unknown query throws instead of giving nullopt, so there is a frame to
    // dereference.
    Frame wait_reply(uint8_t code) { return *wait_reply(code, false); }
    std::optional<Frame> wait_reply(uint8_t code, bool unknown_is_no_reply)
    {
        // The device sees a query only once everything sent before it has
        // crossed the link (a serial line takes a millisecond a byte), so the
        // time-out counts from then.
        auto deadline = Clock::now() + link_->in_flight() + timeout_;
        // The deadline is fixed before the loop, so reports and foreign replies that are skipped
        // do not prolong the wait.
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // With less than a whole millisecond left the link is not asked again, and the empty
            // item leads to the time-out below. An empty result from receive ends the wait in the
            // same way.
            Bytes item = left.count() > 0 ? link_->receive(left) : Bytes{};
            if (item.empty()) {
                char buf[96];
                snprintf(buf, sizeof buf, "no reply to query 0x%02x within %.1f s", code,
                         timeout_.count() / 1000.0);
                throw Error(EXIT_TIMEOUT, buf);
            }
            // Direction reports share the serial line with the replies and can arrive between a
            // query and its answer.
            if (is_direction(item))
                continue;
            auto f = decode(item);
            if (!f)
                throw Error(EXIT_BAD_REPLY, "malformed reply: " + to_hex(item));
            if (f->cmd != code)
                continue;  // an answer to someone else's query
            // This is the one status dealt with here. Any other goes to the caller inside the
            // frame.
            if (f->status == STATUS_UNKNOWN_QUERY) {
                if (unknown_is_no_reply)
                    return std::nullopt;
                throw Error(EXIT_BAD_REPLY, "the device does not know query 0x" + to_hex({code}));
            }
            return f;
        }
    }
    void command(uint8_t code, const Bytes &payload = {})
    {
        // Checked before anything is sent, so a payload that is too long leaves the device
        // untouched.
        if (payload.size() > link_->max_payload())
            throw Error(EXIT_USAGE, "payload of " + std::to_string(payload.size()) +
                                        " bytes; this link carries at most " +
                                        std::to_string(link_->max_payload()));
        // Returning means the frame was handed to the link, not that the device acted on it.
        // Callers that need to know follow with sync or read the value back.
        link_->send(encode(code, payload));
    }
    // Control commands get no answer; a query behind one is answered only
    // once the device has handled it.
    void sync() { query(QRY_VERSION); }

    // Callers index the result at fixed places, such as byte 3 for the volume step, and rely on
    // the length check here for that.
    Bytes record(uint8_t code, size_t len, const char *what)
    {
        Frame f = query(code);
        if (f.payload.size() != len)
            throw Error(EXIT_BAD_REPLY, std::string(what) + ": reply of " +
                                            std::to_string(f.payload.size()) + " bytes, not " +
                                            std::to_string(len));
        return f.payload;
    }

private:
    std::unique_ptr<Link> link_;
    std::chrono::milliseconds timeout_;
};

std::chrono::milliseconds timeout_of(const Options &o)
{
    // Fractions of a millisecond are dropped: 2.5 s gives 2500 ms, 0.0015 s gives 1 ms.
    return std::chrono::milliseconds(static_cast<long>(o.timeout_s * 1000));
}

std::unique_ptr<Link> open_link(const Options &o)
{
    // The first option given wins. main refuses two options for every command that comes through
    // here, so the order does not decide between devices.
    if (!o.hid_socket.empty())
        return open_hid_socket(o.hid_socket, timeout_of(o));
    if (!o.hidraw.empty())
        return open_hidraw(o.hidraw);
    if (!o.usb.empty())
        return open_usb(o.usb);
    if (!o.serial.empty())
        return open_serial(o.serial, timeout_of(o));
    throw Error(EXIT_USAGE, "no device: give --hid-socket, --hidraw, --usb or --serial");
}

// A float field holds a float: shown as the float, not as the double it
// widens to.
std::string field_text(const Field &f, const Bytes &rec)
{
    double v = field_value(f, rec);
    return f.is_float ? shortest(static_cast<float>(v)) : std::to_string(static_cast<int>(v));
}

void print_record(const Out &out, Fields fields, const Bytes &rec)
{
    if (out.json())
        return out.doc(record_json(fields, rec));
    for (const Field &f : fields) {
        char buf[96];
        snprintf(buf, sizeof buf, "%-18s %s", f.name, field_text(f, rec).c_str());
        out.line(buf);
    }
}

// get | set FIELD=VALUE ...: the record read, changed, written and read back.
void settings_record(Client &c, const Out &out, uint8_t query, uint8_t cmd, size_t len,
                     Fields fields, const std::vector<std::string> &args,
                     const char *what)
{
    if (args.empty() || args[0] == "get") {
        if (args.size() > 1)
            throw Error(EXIT_USAGE, std::string(what) + " get takes no arguments");
        return print_record(out, fields, c.record(query, len, what));
    }
    if (args[0] != "set")
        throw Error(EXIT_USAGE, std::string(what) + ": 'get' or 'set FIELD=VALUE ...', not '" + args[0] + "'");
    if (args.size() < 2)
        throw Error(EXIT_USAGE, std::string(what) + " set: give at least one FIELD=VALUE");
    // The device takes the record as a whole, so the current one is read first and the fields not
    // named go back as they were. All assignments are applied before the write: if the last of
    // three throws, none has reached the device.
    Bytes rec = c.record(query, len, what);
    for (size_t i = 1; i < args.size(); ++i)
        apply_assignment(fields, rec, args[i]);
    c.command(cmd, rec);
    Bytes now = c.record(query, len, what);
    // The second read shows what the device really kept. Fields that cannot be set are left out of
    // the comparison, as they may differ from what was sent without the write having failed.
    for (const Field &f : fields) {
        if (f.settable() && field_value(f, now) != field_value(f, rec))
            throw Error(EXIT_REFUSED, std::string(what) + ": " + f.name + " reads back as " +
                                          field_text(f, now));
    }
    print_record(out, fields, now);
}

void cmd_version(Client &c, const Out &out)
{
    Version v = decode_version(c.query(QRY_VERSION));
    json_t *j = json_object();
    json_object_set_new(j, "firmware", json_string(v.firmware.c_str()));
    json_object_set_new(j, "build_date", json_string(v.build_date.c_str()));
    out.line("firmware " + v.firmware + ", built " + v.build_date);
    out.doc(j);
}

void cmd_name(Client &c, const Out &out, const std::string &which, const std::vector<std::string> &text)
{
    bool bt = which == "bt";
    uint8_t query = bt ? QRY_BT_NAME : QRY_UAC_NAME;
    if (!text.empty()) {
        // Words the shell has split are joined again with one space each: My Room gives the 7
        // bytes "My Room". Several spaces in a row survive only inside a quoted argument.
        std::string name;
        for (const std::string &w : text)
            name += (name.empty() ? "" : " ") + w;
        // The limit counts bytes and not characters: 16 two-byte UTF-8 letters make 32 bytes and
        // are refused.
        if (name.empty() || name.size() > 31)
            throw Error(EXIT_USAGE, "a name is 1 to 31 bytes, not " + std::to_string(name.size()));
        c.command(bt ? CMD_BT_NAME : CMD_UAC_NAME, Bytes(name.begin(), name.end()));
        std::string now = decode_name(c.query(query));
        if (now != name)
            throw Error(EXIT_REFUSED, "the name reads back as '" + printable(now) + "'");
    }
    // A name is whatever bytes were set: shown escaped where they are not
    // text, and in JSON with its exact bytes beside it.
    std::string name = decode_name(c.query(query));
    json_t *j = json_object();
    // The unchecked variant takes bytes that are not UTF-8. The checked one would return null for
    // them, and the name would be missing from the document.
    json_object_set_new(j, which.c_str(), json_stringn_nocheck(name.data(), name.size()));
    if (!is_utf8(name))
        json_object_set_new(j, (which + "_hex").c_str(),
                            json_string(to_hex(Bytes(name.begin(), name.end())).c_str()));
    out.line(printable(name));
    out.doc(j);
}

// A step is 2 dB, counted up from -42 dB at step 0: step 10 is -22 dB and step 20 is -2 dB.
void print_volume(const Out &out, int step)
{
    json_t *j = json_object();
    json_object_set_new(j, "step", json_integer(step));
    json_object_set_new(j, "db", json_integer(2 * step - 42));
    out.line("volume step " + std::to_string(step) + " (" + std::to_string(2 * step - 42) + " dB)");
    out.doc(j);
}

void cmd_volume(Client &c, const Out &out, const std::string &dir)
{
    // The step is byte 3 of the microphone record. The key commands are relative and get no
    // answer, so the expected step has to be worked out from a reading taken before.
    int before = c.record(QRY_AUDIO_MIC, 4, "volume")[3];
    bool up = dir == "up";
    // The expected step stays within 0 to 20: up from 20 expects 20, down from 0 expects 0. From a
    // step above the range, say 25, both directions expect 20.
    int want = up ? std::min(before + 1, 20) : (before == 0 ? 0 : std::min(before - 1, 20));
    c.command(up ? CMD_VOLUME_UP : CMD_VOLUME_DOWN);
    int after = c.record(QRY_AUDIO_MIC, 4, "volume")[3];
    if (after != want)
        throw Error(EXIT_REFUSED, "volume step is " + std::to_string(after) + ", not " + std::to_string(want));
    print_volume(out, after);
}

// For commands whose effect cannot be read back. The answered query shows that the device got past
// the command, not what the command did.
void confirm_sent(Client &c, const Out &out, const std::string &what)
{
    c.sync();
    json_t *j = json_object();
    json_object_set_new(j, "sent", json_string(what.c_str()));
    out.line(what + ": handled (the device confirms no more)");
    out.doc(j);
}

// Thirty cells of 3 dB each: level 60 gives 20 marks and 10 dots. The clamp keeps both counts from
// going negative, which as a size_t would ask for an enormous string.
std::string bar(int level)
{
    int n = std::clamp(level, 0, 90) / 3;
    return std::string(static_cast<size_t>(n), '#') + std::string(static_cast<size_t>(30 - n), '.');
}

// Starts the test, polls until state 1, then prints the eight levels and the verdicts on the first
// four channels. Too quiet a room is reported but is no failure; a judged microphone that fails
// makes the command fail.
void cmd_selftest(Client &c, const Out &out, double wait_s)
{
    c.command(CMD_HARD_DECT);
    auto deadline = Clock::now() + std::chrono::duration<double>(wait_s > 0 ? wait_s : 10.0);
    SelfTest t;
    for (;;) {
        // The state is read before the clock is checked, so at least one reading is made, and a
        // result that is ready at the deadline still counts.
        t = decode_selftest(c.query(QRY_HARD_DECT));
        if (t.state == 1)
            break;
        if (Clock::now() >= deadline)
            throw Error(EXIT_TIMEOUT, std::string("self-test still ") + selftest_state_name(t.state) +
                                          " after " + std::to_string(static_cast<int>(wait_s > 0 ? wait_s : 10)) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const MicJudgement judged = judge_microphones(t);
    json_t *levels = json_array(), *verdicts = json_array();
    out.line("channel  level");
    for (int i = 0; i < 8; ++i) {
        json_array_append_new(levels, json_integer(t.level[i]));
        char buf[160];
        std::string verdict = selftest_channel_name(i + 1);
        // Only the first four channels have a verdict; the other four show their name and level.
        if (i < 4) {
            const MicVerdict &v = judged.mic[static_cast<size_t>(i)];
            json_array_append_new(verdicts, json_string(v.word.c_str()));
            verdict += ": " + v.word;
            // The distance from the others is shown for these two words only. An off_db of -9
            // reads "9 dB below the others".
            if (!v.ok && (v.word == "weak" || v.word == "strong"))
                verdict += " (" + std::to_string(std::abs(v.off_db)) + " dB " +
                           (v.off_db < 0 ? "below" : "above") + " the others)";
        }
        snprintf(buf, sizeof buf, "%7d  %3d dB  %s  %s", i + 1, t.level[i], bar(t.level[i]).c_str(),
                 verdict.c_str());
        out.line(buf);
    }
    bool all_ok = true;
    for (const MicVerdict &v : judged.mic)
        all_ok = all_ok && v.ok;
    out.line("levels in dB of the mean sample magnitude (0 silence, 60 a mean of 1000, 86 a full-scale sine)");
    // The third case, judged but with a failed microphone, prints no summary here: the error at
    // the end stands for it.
    if (!judged.judged)
        out.line("microphones not judged: the room was too quiet (median " +
                 std::to_string(judged.median_db) + " dB, below " + std::to_string(SELFTEST_QUIET_DB) +
                 "): make a sound near the array during the test");
    else if (all_ok)
        out.line("microphones ok: within " + std::to_string(SELFTEST_SPREAD_DB - 1) +
                 " dB of one another, none clipping");
    json_t *j = json_object();
    json_object_set_new(j, "state", json_string(selftest_state_name(t.state)));
    // The setters with _new take over the references of both arrays, so releasing the document
    // releases them too.
    json_object_set_new(j, "levels", levels);
    json_object_set_new(j, "unit", json_string("dB of the mean sample magnitude"));
    json_object_set_new(j, "microphones", verdicts);
    json_object_set_new(j, "judged", json_boolean(judged.judged));
    out.doc(j);
    // Thrown after the document is out, so that a script gets the levels and verdicts along with
    // the failing exit code.
    if (judged.judged && !all_ok)
        throw Error(EXIT_REFUSED, "a microphone failed the self-test (see its verdict)");
}

int update_state(Client &c) { return c.record(QRY_UPDATE_STATE, 1, "update state")[0]; }

// The reboot command gets no answer, and a device that is not there (over
// USB: not enumerated by a host) takes it silently. So it goes only to a
// device that answers and does not refuse it, and is confirmed by the device
// going: its link closes, or its queries go unanswered.
void cmd_reboot(Client &c, const Out &out, double wait_s)
{
    int state;
    try {
        state = update_state(c);
    } catch (const Error &e) {
        // Only silence is reworded here. Other failures, such as a malformed reply, keep their own
        // code and text.
        if (e.code != EXIT_TIMEOUT)
            throw;
        throw Error(EXIT_TIMEOUT, std::string("reboot not sent: ") + e.what() +
                                      " (over USB a device answers only while a host has it enumerated)");
    }
    if (state == 1)
        throw Error(EXIT_REFUSED, "reboot not sent: an update is running, and the device refuses "
                                  "to reboot until it ends");
    c.command(CMD_REBOOT);
    auto wait = std::chrono::duration<double>(wait_s > 0 ? wait_s : 15.0);
    auto deadline = Clock::now() + wait;
    for (;;) {
        try {
            c.sync();
        } catch (const Error &e) {
            // Silence and a broken link are the success of this loop. Anything else, for instance
            // a malformed reply, still came from a device that is there.
            if (e.code != EXIT_TIMEOUT && e.code != EXIT_LINK)
                throw;
            break;
        }
        // Reached only when the device has just answered. A query that goes unanswered past the
        // deadline therefore still counts as the device having gone.
        if (Clock::now() >= deadline)
            throw Error(EXIT_REFUSED, "reboot not confirmed: the device still answers " +
                                          shortest(wait.count()) + " s after the command");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    json_t *j = json_object();
    json_object_set_new(j, "sent", json_string("reboot"));
    out.line("reboot: the device has gone");
    out.doc(j);
}

void print_update_state(const Out &out, int s)
{
    json_t *j = json_object();
    json_object_set_new(j, "state", json_integer(s));
    json_object_set_new(j, "meaning", json_string(update_state_name(s)));
    out.line("update state " + std::to_string(s) + ": " + update_state_name(s));
    out.doc(j);
}

// The upload's bar on a terminal, redrawn a few times a second at most: once
// per chunk it would be megabytes of output for a large package.
class Progress {
public:
    // The bar goes to stderr, and only to a terminal, so the output of a script or a JSON reader
    // stays free of it.
    Progress() : tty_(isatty(STDERR_FILENO) == 1) {}
    void show(size_t done, size_t total)
    {
        if (!tty_)
            return;
        auto now = Clock::now();
        // The first call and the final one get past the limit. The final one must, since it brings
        // the bar to 100% and ends the line.
        if (done != total && drawn_ && now - last_ < std::chrono::milliseconds(200))
            return;
        drawn_ = true;
        last_ = now;
        // An empty package counts as complete instead of dividing by zero. Both divisions round
        // down: 3 of 8 bytes is 37%, which fills 14 of the 40 cells.
        int pct = total ? static_cast<int>(done * 100 / total) : 100;
        int n = pct * 40 / 100;
        fprintf(stderr, "\rupload [%s%s] %3d%% %zu/%zu", std::string(static_cast<size_t>(n), '#').c_str(),
                std::string(static_cast<size_t>(40 - n), ' ').c_str(), pct, done, total);
        if (done == total)
            fputc('\n', stderr);
    }

private:
    bool tty_;
    bool drawn_ = false;
    Clock::time_point last_;
};

// Why the device refused the last update, by the query for it; nullopt
// from a device that does not know the query.
std::optional<std::string> refusal_reason(Client &c)
{
    std::string text;
    for (;;) {
        // The text comes in pieces, and each query asks for the part that starts where the text so
        // far ends. The offset goes out low byte first: 300 is sent as 2c 01.
        const auto at = static_cast<uint16_t>(text.size());
        std::optional<Frame> f =
            c.query_if_known(QRY_UPDATE_REASON, {static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)});
        if (!f)
            return std::nullopt;
        if (f->payload.size() < UPDATE_REASON_HEAD)
            throw Error(EXIT_BAD_REPLY,
                        "refusal reason: reply of " + std::to_string(f->payload.size()) + " bytes");
        // Each reply's head carries the length of the whole text in bytes 4 and 5, low byte first.
        const size_t len = f->payload[4] | (f->payload[5] << 8);
        text.append(f->payload.begin() + UPDATE_REASON_HEAD, f->payload.end());
        // A reply with a head and no text ends the loop even when the length is not reached, as
        // the next query would ask for the same offset again. The substr drops whatever goes
        // beyond the stated length.
        if (text.size() >= len || f->payload.size() == UPDATE_REASON_HEAD)
            return text.substr(0, len);
    }
}

void cmd_update(Client &c, const Out &out, const std::string &path, double wait_s, bool check)
{
    // Runs in four steps: check the package, make sure the device can take it, upload it in
    // chunks, then follow the update state to its end. State 3 is success and state 4 a refusal,
    // for which the device is asked its reason.
    PackageFile pkg(path);
    // What no device takes is not sent: kt800pkg verify's own checks.
    if (check) {
        const std::string problem = package_problem(pkg.readable_path(), path);
        if (!problem.empty())
            throw Error(EXIT_USAGE, path + ": " + problem + "; nothing sent (--no-check sends it anyway)");
    }
    // Only an update that this upload starts can be reported: in state 3 the
    // device is about to reboot and takes no update, and the 3 read later
    // would be the last update's.
    const int before = update_state(c);
    if (before == 1)
        throw Error(EXIT_REFUSED, "an update is already running");
    if (before == 3)
        throw Error(EXIT_REFUSED, "the device is rebooting after an update (update state 3); "
                                  "send the package again after the reboot");
    // Any state not named here is refused as well, so a value this tool does not know stops the
    // upload before its first command.
    if (before != 0 && before != 4 && before != 5)
        throw Error(EXIT_REFUSED, "update state " + std::to_string(before) +
                                      ": the device is not ready for an update");
    uint32_t n = pkg.size();
    // The size goes low byte first: 70000 bytes are sent as 70 11 01 00.
    c.command(CMD_UPLOAD_START, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
    size_t step = c.link().max_payload();
    size_t chunks = 0;
    Bytes chunk;
    Progress bar;
    // The last chunk is whatever is left: 150 bytes at 64 a chunk go as 64, 64 and 22. For an
    // empty package the second condition lets the body run once, so a single empty chunk is sent.
    for (size_t off = 0; off < n || (n == 0 && chunks == 0); off += step) {
        size_t len = std::min(step, n - off);
        pkg.read(chunk, len);
        c.command(CMD_UPLOAD_CHUNK, chunk);
        // Now and then make sure the device keeps up.
        if (++chunks % 64 == 0)
            c.sync();
        bar.show(off + len, n);
    }
    // The wait starts when the upload is through, so a slow link does not use it up.
    auto deadline = Clock::now() + std::chrono::duration<double>(wait_s > 0 ? wait_s : 300.0);
    // A device that takes the upload starts its update at once (state 0 and
    // then 1); one that stays idle did not take it.
    const auto idle_deadline = Clock::now() + std::chrono::seconds(5);
    int last = -1;
    for (;;) {
        int s = update_state(c);
        // Plain output shows each change of state as it happens. In JSON the last state alone is
        // printed, after the loop, to keep to one document per run.
        if (s != last && !out.json())
            print_update_state(out, s);
        last = s;
        if (s == 3 || s == 4)
            break;
        // This short limit holds only while the state is still the one from before the upload.
        // Once it has changed, the long deadline alone applies.
        if (s == before && Clock::now() >= idle_deadline)
            throw Error(EXIT_REFUSED, "the device did not start an update with the package (update state " +
                                          std::to_string(s) + ")");
        if (Clock::now() >= deadline)
            throw Error(EXIT_TIMEOUT, std::string("update still ") + update_state_name(s));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (out.json())
        print_update_state(out, last);
    if (last == 4) {
        const std::optional<std::string> why = refusal_reason(c);
        // A device that does not know the query and one that gives an empty reason get the same
        // plain message.
        if (!why || why->empty())
            throw Error(EXIT_REFUSED, "the device refused the package (update state 4)");
        std::string hint;
        // The hint hangs on these two phrases in the device's own text. If the wording changes
        // there, the error still appears but without the hint.
        if (why->find("unknown key") != std::string::npos || why->find("no trust key") != std::string::npos)
            hint = "; a device applies packages signed by a key of its trust file " +
                   std::string(UPDATE_TRUST_KEYS);
        throw Error(EXIT_REFUSED, "the device refused the package: " + *why + " (update state 4)" + hint);
    }
}

// Ends at the count, at the duration or, when counting, after a silence longer than the time-out.
// With neither limit it runs until it is interrupted or the link fails.
void cmd_watch(Client &c, const Out &out, int count, double duration_s,
               std::chrono::milliseconds timeout)
{
    if (!c.link().carries_directions())
        throw Error(EXIT_USAGE, "direction reports come on the serial line only (--serial)");
    auto start = Clock::now();
    // The furthest time point stands for no limit, so the loop needs no separate case for it.
    Clock::time_point end = Clock::time_point::max();
    if (duration_s > 0)
        end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration_s));
    int seen = 0;
    auto last = start;
    while (count <= 0 || seen < count) {
        auto now = Clock::now();
        if (now >= end)
            break;
        // Counting reports is for scripts: they want to hear of a silent line.
        if (count > 0 && now - last > timeout)
            break;
        // At most a second per receive, so that the checks above run again even on a silent line.
        Clock::duration wait = std::min<Clock::duration>(end - now, std::chrono::seconds(1));
        Bytes item = c.link().receive(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        // Other frames do not count and do not reset the silence clock.
        if (item.empty() || !is_direction(item))
            continue;
        Direction d = decode_direction(item);
        ++seen;
        last = Clock::now();
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        std::string text;
        char buf[64];
        snprintf(buf, sizeof buf, "%7.2f s ", t);
        text = buf;
        for (int k = 0; k < 4; ++k) {
            snprintf(buf, sizeof buf, "  %4d deg %6.2f", d.angle[k], d.level[k]);
            text += buf;
        }
        out.line(text);
        // Plain lines need a flush of their own, because doc flushes in JSON mode only.
        fflush(stdout);
        out.doc(direction_json(t, d));
    }
    // Coming up short of a count is an error even when the duration ended the run. With a duration
    // alone, no reports at all is still a success.
    if (count > 0 && seen < count)
        throw Error(EXIT_TIMEOUT, "saw " + std::to_string(seen) + " of " + std::to_string(count) +
                                      " direction reports");
}

void cmd_raw(Client &c, const Out &out, const std::string &hex)
{
    Bytes bytes = parse_hex(hex);
    if (bytes.size() > HEADER_LEN + c.link().max_payload())
        throw Error(EXIT_USAGE, "a frame on this link is at most " +
                                    std::to_string(HEADER_LEN + c.link().max_payload()) + " bytes");
    // The bytes go out as given and not through encode, so a frame that encode would never build
    // can be sent too.
    c.link().send(bytes);
    // The top bit of the code marks a query: 81 has it and is waited for, 01 has not and takes the
    // path below. Bytes without the magic at the front are not waited for either.
    if (bytes.size() >= 2 && bytes[0] == MAGIC && (bytes[1] & 0x80)) {
        Frame f = c.wait_reply(bytes[1]);
        json_t *j = json_object();
        // The reply is put together again from its decoded parts. encode takes just the code and
        // the payload, so the status is written into bytes 4 to 7 here, low byte first: 1 becomes
        // 01 00 00 00.
        Bytes whole = encode(f.cmd, f.payload);
        whole[4] = static_cast<uint8_t>(f.status);
        whole[5] = static_cast<uint8_t>(f.status >> 8);
        whole[6] = static_cast<uint8_t>(f.status >> 16);
        whole[7] = static_cast<uint8_t>(f.status >> 24);
        out.line(to_hex(whole));
        json_object_set_new(j, "reply", json_string(to_hex(whole).c_str()));
        return out.doc(j);
    }
    // The answered query shows that the device still talks after the frame and has passed it.
    c.sync();
    json_t *j = json_object();
    out.line("sent " + std::to_string(bytes.size()) + " bytes; no reply");
    json_object_set_new(j, "sent", json_integer(static_cast<json_int_t>(bytes.size())));
    out.doc(j);
}

// kt800ctl --list [--json]: the devices to be found, before any device is
// named.
bool list_asked(int argc, char **argv, int *rc)
{
    // Looked for before the real parser runs, because that one insists on a device and a
    // subcommand and would reject a bare --list. rc is set only when the result is true.
    bool list = false, json = false, other = false;
    // Each argument raises exactly one flag. Spellings such as --list=yes fall under other, and
    // without a plain --list the whole line is left to the real parser.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        (a == "--list" ? list : a == "--json" ? json : other) = true;
    }
    if (!list)
        return false;
    if (other) {
        fprintf(stderr, "kt800ctl: --list takes --json and nothing else\n");
        *rc = EXIT_USAGE;
    } else {
        *rc = list_devices(json);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (int rc; list_asked(argc, argv, &rc))
        return rc;
    CLI::App app{"kt800ctl: control and query a KT800 over HID or its serial line"};
    app.footer("kt800ctl --list [--json]: the KT800s attached to this computer and the simulated boards "
               "running on it, each with how to address it");
    app.require_subcommand(1);
    Options o;
    auto *g = app.add_option_group("device", "how to reach the device (one of them)");
    g->add_option("--hid-socket", o.hid_socket, "the simulated board's HID socket (kt800-sim --hid)");
    g->add_option("--hidraw", o.hidraw, "a HID device node, e.g. /dev/hidraw3");
    g->add_option("--usb", o.usb, "a HID device by VID:PID in hex");
    g->add_option("--serial", o.serial, "a serial line at 9600 8N1 (or kt800-sim --uart)");
    // One of them; live takes a HID one and the serial line together.
    g->require_option(1, 2);
    // Valid before or without regard to the command's own work: run_live gets the flag as an
    // argument, the other commands get it through Out.
    app.add_flag("--json", o.json, "print JSON");
    app.add_option("--timeout", o.timeout_s, "seconds to wait for a reply (0.001 to 3600)")
        ->check([](const std::string &s) { return check_seconds(s, 0.001, 3600); });

    // Filled by the callback of the chosen subcommand during parsing and called only once the link
    // is open, so a usage error never touches a device. The lambdas hold references to the locals
    // here, which therefore have to live until run has returned.
    std::function<void(Client &, const Out &)> run;
    // Shared by several subcommands. Exactly one subcommand is accepted per run, so they do not
    // get in each other's way.
    std::string s1;
    std::vector<std::string> words;
    int count = 0;
    double duration = 0;

    app.add_subcommand("version", "firmware version and build date")->callback([&] {
        run = [](Client &c, const Out &out) { cmd_version(c, out); };
    });
    auto *name = app.add_subcommand("name", "Bluetooth or USB audio name: show, or set with TEXT");
    name->add_option("which", s1, "bt or uac")->required()->check(CLI::IsMember({"bt", "uac"}));
    name->add_option("text", words, "the new name, 1 to 31 bytes");
    name->callback([&] { run = [&](Client &c, const Out &out) { cmd_name(c, out, s1, words); }; });
    auto *mic = app.add_subcommand("mic", "microphone settings: get | set FIELD=VALUE ...");
    mic->add_option("args", words, "get, or set and FIELD=VALUE pairs");
    mic->callback([&] {
        run = [&](Client &c, const Out &out) {
            settings_record(c, out, QRY_AUDIO_MIC, CMD_AUDIO_MIC, 4, mic_fields(), words, "mic");
        };
    });
    auto *aec = app.add_subcommand("aec", "echo cancellation settings: get | set FIELD=VALUE ...");
    aec->add_option("args", words, "get, or set and FIELD=VALUE pairs");
    aec->callback([&] {
        run = [&](Client &c, const Out &out) {
            settings_record(c, out, QRY_AUDIO_AEC, CMD_AUDIO_AEC, 12, aec_fields(), words, "aec");
        };
    });
    auto *vol = app.add_subcommand("volume", "step the speaker volume with the key tone");
    vol->add_option("direction", s1, "up or down")->required()->check(CLI::IsMember({"up", "down"}));
    vol->callback([&] { run = [&](Client &c, const Out &out) { cmd_volume(c, out, s1); }; });
    auto *mute = app.add_subcommand("micmute", "mute or unmute the voice sent to the host");
    mute->add_option("state", s1, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    mute->callback([&] {
        run = [&](Client &c, const Out &out) {
            // On is 1 and off is 2; 0 is not sent.
            c.command(CMD_MIC_MUTE, {static_cast<uint8_t>(s1 == "on" ? 1 : 2)});
            confirm_sent(c, out, "micmute " + s1);
        };
    });
    auto *i2s = app.add_subcommand("i2s", "set the I2S master activity word");
    // The range check keeps the value within the one byte it is cast to below.
    i2s->add_option("value", count, "0 to 255")->required()->check(CLI::Range(0, 255));
    i2s->callback([&] {
        run = [&](Client &c, const Out &out) {
            c.command(CMD_I2S_MASTER, {static_cast<uint8_t>(count)});
            confirm_sent(c, out, "i2s " + std::to_string(count));
        };
    });
    auto *reboot = app.add_subcommand("reboot", "restart the device and wait until it has gone");
    reboot->add_option("--wait", o.wait_s, "seconds to wait for the device to go (default 15)");
    reboot->callback([&] { run = [&](Client &c, const Out &out) { cmd_reboot(c, out, o.wait_s); }; });
    auto *st = app.add_subcommand("selftest", "measure the eight capture channels (2 s)");
    st->add_option("--wait", o.wait_s, "seconds to wait for the result (default 10)");
    st->callback([&] { run = [&](Client &c, const Out &out) { cmd_selftest(c, out, o.wait_s); }; });
    app.add_subcommand("update-state", "state of the firmware update")->callback([&] {
        run = [](Client &c, const Out &out) { print_update_state(out, update_state(c)); };
    });
    auto *up = app.add_subcommand("update", "upload a firmware package and follow the update");
    up->add_option("package", s1, "the package file")->required();
    up->add_option("--wait", o.wait_s, "seconds to wait for the end of the update (default 300)");
    bool no_check = false;
    up->add_flag("--no-check", no_check,
                 "send the package without checking it first (to see what the device says of it)");
    up->callback([&] { run = [&](Client &c, const Out &out) { cmd_update(c, out, s1, o.wait_s, !no_check); }; });
    auto *watch = app.add_subcommand("watch", "show the direction reports of the serial line");
    watch->add_option("--count", count, "stop after N reports");
    watch->add_option("--duration", duration, "stop after S seconds");
    watch->callback([&] { run = [&](Client &c, const Out &out) {
            cmd_watch(c, out, count, duration, std::chrono::milliseconds(static_cast<long>(o.timeout_s * 1000)));
        }; });
    // live sets no run: it may take two links at once and opens them itself, so it is dispatched
    // separately after parsing.
    live::LiveOptions live_options;
    auto *live_cmd = app.add_subcommand("live", "serve a live view of the device in a browser (http://127.0.0.1:8800/)");
    live::add_live_options(live_cmd, live_options);
    auto *raw = app.add_subcommand("raw", "send a frame given in hex; a query's reply is shown");
    raw->add_option("hex", words, "the frame's bytes, e.g. aa 81 00 00 00 00 00 00")->required();
    raw->callback([&] {
        run = [&](Client &c, const Out &out) {
            std::string hex;
            // The frame may come as one quoted argument or as many; the spaces keep the bytes of
            // neighbouring words apart.
            for (auto &w : words)
                hex += w + " ";
            cmd_raw(c, out, hex);
        };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // No device named: say where one is, a simulated one included.
        if (e.get_exit_code() != 0 && o.hid_socket.empty() && o.hidraw.empty() && o.usb.empty() &&
            o.serial.empty() && std::string(e.what()).find("--hid-socket") != std::string::npos) {
            fprintf(stderr, "kt800ctl: no device: give --hid-socket PATH (a simulated board's: "
                            "kt800-sim --hid PATH starts one), --serial DEV, --hidraw PATH or --usb VID:PID\n");
            return EXIT_USAGE;
        }
        // A request for help also arrives as a ParseError, with exit code 0, and stays a success.
        // The parser's various other codes all become the one usage code.
        int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    // The option group has to allow two for live. Without this check another command would use the
    // first that open_link finds and silently ignore the second.
    if (g->count_all() > 1 && !live_cmd->parsed()) {
        fprintf(stderr, "kt800ctl: give one device option (live alone takes a HID one with --serial)\n");
        return EXIT_USAGE;
    }
    try {
        // This has to come before the call of run, which is empty for live and would throw.
        if (live_cmd->parsed())
            return live::run_live({o.hid_socket, o.hidraw, o.usb, o.serial}, live_options,
                                  std::chrono::milliseconds(static_cast<long>(o.timeout_s * 1000)), o.json);
        // The link is opened inside the try, so a device that cannot be opened ends in the
        // handlers below with a message and an exit code.
        Client c(open_link(o), std::chrono::milliseconds(static_cast<long>(o.timeout_s * 1000)));
        run(c, Out(o.json));
    } catch (const Error &e) {
        fprintf(stderr, "kt800ctl: %s\n", e.what());
        return e.code;
    } catch (const std::exception &e) {
        fprintf(stderr, "kt800ctl: %s\n", e.what());
        // Exceptions that carry no exit code of their own are reported as link failures.
        return EXIT_LINK;
    }
    return EXIT_OK;
}
