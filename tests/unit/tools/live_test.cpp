// kt800ctl live without a device: who the server lets in, the changes a page
// may ask for, what each page is sent, the scenario's truth as the board
// writes it, a link shared by replies and direction reports, and the
// discovery of simulated boards.
#include <gtest/gtest.h>

#include <jansson.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/http_client.h"
#include "tools/kt800ctl/discovery.h"
#include "tools/kt800ctl/live_device.h"
#include "tools/kt800ctl/live_http.h"
#include "tools/kt800ctl/live_state.h"
#include "tools/kt800ctl/live_truth.h"

using namespace kt800ctl;
using namespace kt800ctl::live;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test. mkdtemp puts the final name into the string's own buffer
// and path copies it from there. The destructor removes the whole tree, and symbolic links go
// without being followed, so a link to /dev/null leaves the target alone.
struct TempDir {
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "kt800-live-unit.XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// The caller owns the result and releases it with json_decref, while whatever it fetches from
// inside is borrowed and goes with it. Text that does not parse marks the test failed but lets it
// run on, since jansson's getters accept a null.
json_t *parse(const std::string &text)
{
    json_t *j = json_loads(text.c_str(), 0, nullptr);
    EXPECT_NE(j, nullptr) << text;
    return j;
}

TEST(LiveAccess, HostHeaderNamesThisServerByAddress)
{
    struct Row {
        const char *host;
        int port;
        bool allowed;
    } rows[] = {
        {"127.0.0.1:8800", 8800, true},
        {"localhost:8800", 8800, true},
        {"LOCALHOST:8800", 8800, true},
        {"[::1]:8800", 8800, true},
        {"192.168.1.20:8800", 8800, true},  // listening beyond loopback: reached by address
        {"127.0.0.1", 80, true},
        {"127.0.0.1:8801", 8800, false},    // another port
        {"127.0.0.1", 8800, false},
        {"127.0.0.1:", 80, false},
        {"attacker.example:8800", 8800, false},  // a name made to point here (DNS rebinding)
        {"localhost.attacker.example:8800", 8800, false},
        {"127.0.0.1.nip.io:8800", 8800, false},
        {"[::1]x:8800", 8800, false},
        {"[::1:8800", 8800, false},
        {"::1:8800", 8800, false},
        {"127.0.0.1:08800", 8800, true},
        {"127.0.0.1:99999999", 8800, false},
        {"127.0.0.1:+8800", 8800, false},
        {"", 8800, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.host);
        EXPECT_EQ(host_allowed(r.host, r.port), r.allowed);
    }
    EXPECT_FALSE(host_allowed(nullptr, 8800));
}

TEST(LiveAccess, AChangeNeedsTheTokenAndItsOwnOrigin)
{
    struct Row {
        const char *origin;
        bool allowed;
    } rows[] = {
        {nullptr, true},  // not a browser: the token decides
        {"http://127.0.0.1:8800", true},
        {"HTTP://127.0.0.1:8800", true},
        {"http://localhost:8800", false},  // another origin, though the same server
        {"http://127.0.0.1:8801", false},
        {"https://127.0.0.1:8800", false},
        {"null", false},  // a sandboxed frame, a file, about:blank
        {"http://attacker.example", false},
        {"http://127.0.0.1:8800.attacker.example", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.origin ? r.origin : "(none)");
        EXPECT_EQ(origin_allowed(r.origin, "127.0.0.1:8800"), r.allowed);
    }

    const std::string token = new_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, new_token());
    EXPECT_TRUE(token_matches(token.c_str(), token));
    // Picks 1 if the last character is 0, and 0 otherwise, so the copy differs whatever the token
    // ended in. A comparison that stopped one character short would miss it.
    std::string other = token;
    other[63] = other[63] == '0' ? '1' : '0';
    EXPECT_FALSE(token_matches(other.c_str(), token));
    EXPECT_FALSE(token_matches(token.substr(0, 63).c_str(), token));
    EXPECT_FALSE(token_matches("", token));
    EXPECT_FALSE(token_matches(nullptr, token));
    // Two empty texts are equal, yet refused: a token left unset must not match a request that
    // sends an empty one.
    EXPECT_FALSE(token_matches("", ""));

    // All of 127.x.x.x counts as loopback, the wildcard addresses do not. The text must be a
    // numeric address, so the name localhost is turned down here although host_allowed takes it.
    EXPECT_TRUE(is_loopback("127.0.0.1"));
    EXPECT_TRUE(is_loopback("127.1.2.3"));
    EXPECT_TRUE(is_loopback("::1"));
    EXPECT_FALSE(is_loopback("0.0.0.0"));
    EXPECT_FALSE(is_loopback("::"));
    EXPECT_FALSE(is_loopback("192.168.1.20"));
    EXPECT_FALSE(is_loopback("localhost"));
}

// parse_job gives either a job or a status with an error text. Settings come out as "name=value",
// whether the JSON value was a number or a string. A name that itself holds "=" is refused, since
// "byGain=1,byAecGain" with 2 would become a text that reads as something else.
TEST(LiveAccess, ChangesAPageMayAskFor)
{
    struct Row {
        const char *path;
        const char *body;
        int status;  // 0: a job
        // Compared only in rows with status 0. The loop leaves a refused row before it gets to
        // kind and assignments.
        Job::Kind kind;
        std::vector<std::string> assignments;
    } rows[] = {
        {"/api/set", R"({"record":"aec","set":{"byDoaGain":20,"fDbTalkThreshold":40.5}})", 0, Job::Set,
         {"byDoaGain=20", "fDbTalkThreshold=40.5"}},
        {"/api/set", R"({"record":"mic","set":{"ALCVolume":"12"}})", 0, Job::Set, {"ALCVolume=12"}},
        {"/api/volume", R"({"step":"down"})", 0, Job::Volume, {}},
        {"/api/micmute", R"({"on":true})", 0, Job::MicMute, {}},
        {"/api/set", R"({"record":"name","set":{"x":1}})", 400, Job::Set, {}},
        {"/api/set", R"({"record":"aec","set":{}})", 400, Job::Set, {}},
        {"/api/set", R"({"record":"aec","set":{"byGain":[1]}})", 400, Job::Set, {}},
        {"/api/set", R"({"record":"aec","set":{"byGain=1,byAecGain":2}})", 400, Job::Set, {}},
        {"/api/volume", R"({"step":"loud"})", 400, Job::Volume, {}},
        {"/api/micmute", R"({"on":1})", 400, Job::MicMute, {}},
        {"/api/micmute", "on", 400, Job::MicMute, {}},
        {"/api/micmute", "", 400, Job::MicMute, {}},
        {"/api/reboot", "{}", 404, Job::Set, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + r.body);
        ParsedJob p = parse_job(r.path, r.body);
        if (r.status != 0) {
            EXPECT_FALSE(p.job);
            EXPECT_EQ(p.status, r.status);
            EXPECT_FALSE(p.error.empty());
            continue;
        }
        ASSERT_TRUE(p.job) << p.error;
        EXPECT_EQ(p.job->kind, r.kind);
        EXPECT_EQ(p.job->assignments, r.assignments);
    }
    // These flags are not in the table. Each goes with one kind of job: aec with Set, up with
    // Volume, on with MicMute.
    EXPECT_TRUE(parse_job("/api/set", R"({"record":"aec","set":{"byGain":1}})").job->aec);
    EXPECT_FALSE(parse_job("/api/volume", R"({"step":"down"})").job->up);
    EXPECT_TRUE(parse_job("/api/micmute", R"({"on":true})").job->on);
}

// Only the first of the four slots varies, the others stay at angle 360 and level 0. Tests tell
// reports apart by that first angle.
Direction direction(int angle, double level)
{
    Direction d;
    d.angle = {angle, 360, 360, 360};
    d.level = {level, 0, 0, 0};
    return d;
}

// The cursor is the page's memory: event() moves it on, and what it holds decides what the next
// event leaves out. A fresh cursor gets the kept trail and the field lists, a used one only later
// reports.
TEST(LiveHub, APageGetsTheTrailOnceAndThenWhatIsNew)
{
    // A trail of a second, and a report older than that.
    Hub hub(1s);
    int changes = 0;
    hub.on_change([&] { ++changes; });
    hub.add_report(direction(60, 0.5));
    // 100 ms more than the trail's one second, so report 60 is too old by the time the page asks,
    // while 70 and 80 are still fresh.
    std::this_thread::sleep_for(1100ms);
    hub.add_report(direction(70, 0.4));
    hub.add_report(direction(80, 0.3));
    // False selects the microphone record. Its last byte, 19, comes back below as byLineOutVol.
    hub.set_record(false, {0, 28, 10, 19});
    // Three reports and one record make four calls. The counter has no lock, so the test relies on
    // the hub calling back in this thread before each call returns.
    EXPECT_EQ(changes, 4);
    // Counts what has arrived, not what is kept, so the report that drops out of the trail is
    // included.
    EXPECT_EQ(hub.reports_seen(), 3u);

    Cursor page;
    json_t *first = parse(hub.event(page));
    json_t *reports = json_object_get(first, "reports");
    ASSERT_EQ(json_array_size(reports), 2u) << "the report older than the trail is gone";
    EXPECT_EQ(json_integer_value(json_array_get(json_object_get(json_array_get(reports, 0), "angles"), 0)), 70);
    // seq numbers the reports as the hub received them, not by their place in the trail: the
    // second one kept is the third received.
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(reports, 1), "seq")), 3);
    EXPECT_NE(json_object_get(first, "fields"), nullptr);
    EXPECT_EQ(json_array_size(json_object_get(json_object_get(first, "fields"), "aec")), 9u);
    json_t *mic = json_object_get(json_object_get(first, "device"), "mic");
    EXPECT_EQ(json_integer_value(json_object_get(mic, "byLineOutVol")), 19);
    // The key is present with a JSON null until set_truth is called. A missing key would fail this
    // check.
    EXPECT_TRUE(json_is_null(json_object_get(first, "truth")));
    json_decref(first);

    // Nothing new: the page's cursor is at the hub's version.
    EXPECT_EQ(page.version, hub.version());
    hub.add_report(direction(90, 0.2));
    Truth t;
    t.name = "moves";
    t.talkers.push_back({"alice", 120, 1.5, true});
    hub.set_truth(t);
    EXPECT_NE(page.version, hub.version());
    json_t *next = parse(hub.event(page));
    reports = json_object_get(next, "reports");
    ASSERT_EQ(json_array_size(reports), 1u);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(reports, 0), "seq")), 4);
    // The field lists go to a cursor once, so here the key is missing altogether.
    EXPECT_EQ(json_object_get(next, "fields"), nullptr);
    json_t *talker = json_array_get(json_object_get(json_object_get(next, "truth"), "talkers"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(talker, "name")), "alice");
    EXPECT_TRUE(json_is_true(json_object_get(talker, "talking")));
    json_decref(next);

    // A second page starts with the whole trail of its own.
    Cursor other;
    json_t *late = parse(hub.event(other));
    // These are 70, 80 and 90. The count holds only while 70 is younger than a second, so a long
    // pause added above would break it.
    EXPECT_EQ(json_array_size(json_object_get(late, "reports")), 3u);
    json_decref(late);
}

// poll() returns a truth only when there is something to tell. The follower keeps its place in the
// file, an unfinished line and the state so far from one poll to the next, so the order of writes
// and polls matters.
TEST(LiveTruth, FollowsTheBoardsTruthAsItIsWrittenAndStartsOverWithANewBoard)
{
    TempDir dir;
    const std::string truth = dir.path + "/truth.jsonl";
    TruthFollower f(dir.path);
    EXPECT_FALSE(f.poll()) << "no scenario yet";

    // The stream is a temporary and closes at the end of the statement, so the whole text is in
    // the file before the poll. Alice has two places and starts at the first, angle 60.
    std::ofstream(truth) << R"({"t":0.0,"kind":"start","name":"two","duration":30,"talkers":{)"
                         << R"("alice":{"source":"speech","places":[{"angle":60,"distance":1.5,"talking":[[1,5]]},)"
                         << R"({"angle":120,"distance":2,"talking":[]}]},)"
                         << R"("bob":{"source":"speech","places":[{"angle":130,"distance":2,"talking":[]}]}}})" << "\n"
                         << R"({"t":1.0,"kind":"talk","who":"alice","on":true,"angle":60,"distance":1.5})" << "\n"
                         << R"({"t":2.0,"kind":"mo)";  // a line still being written
    std::optional<Truth> t = f.poll();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "two");
    EXPECT_EQ(t->duration, 30);
    ASSERT_EQ(t->talkers.size(), 2u);
    EXPECT_EQ(t->talkers[0].name, "alice");
    EXPECT_TRUE(t->talkers[0].talking);
    EXPECT_EQ(t->talkers[1].angle, 130);
    EXPECT_FALSE(t->talkers[1].talking);
    // The time of the last complete line. The 2.0 of the half-written one does not count yet.
    EXPECT_EQ(t->t, 1.0);

    // Completes the line that broke off at "mo", and the two halves together move alice to 120.
    // The line that is not JSON and the talker nobody announced are passed over, without losing
    // the far_end line between them.
    std::ofstream(truth, std::ios::app) << R"(ve","who":"alice","angle":120,"distance":2})" << "\n"
                                        << "not json\n"
                                        << R"({"t":3.0,"kind":"far_end","on":true})" << "\n"
                                        << R"({"t":4.0,"kind":"talk","who":"nobody","on":true})" << "\n";
    // The second source beside truth.jsonl: its time 4.4 is later than the last line's 4.0 and
    // shows up in the result. The host level and the mute state stand only here.
    std::ofstream(dir.path + "/live.json") << R"({"t":4.4,"duration":30,"talking":[],"far_end":true,)"
                                           << R"("host_dbfs":-31.5,"speaker":{"volume":-1,"mute":1}})";
    t = f.poll();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->talkers[0].angle, 120);
    EXPECT_TRUE(t->far_end);
    EXPECT_EQ(t->t, 4.4);
    ASSERT_TRUE(t->host_dbfs);
    EXPECT_EQ(*t->host_dbfs, -31.5);
    ASSERT_TRUE(t->speaker_mute);
    EXPECT_EQ(*t->speaker_mute, 1);

    // The board starts again on the root: a new file, a new meeting.
    fs::remove(truth);
    // Shorter than what has been read of the old file, so a follower that kept its old position
    // would find nothing here.
    std::ofstream(truth) << R"({"t":0.0,"kind":"start","name":"next","duration":10,"talkers":{}})" << "\n";
    t = f.poll();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "next");
    EXPECT_TRUE(t->talkers.empty());
    // The old live.json is still in the directory and says far_end is true, but neither it nor the
    // earlier meeting may show in the new one.
    EXPECT_FALSE(t->far_end);
}

// A link whose device answers each query after `delay`, with direction
// reports in between, as a serial line carries both.
class FakeLink : public Link {
public:
    // Plays the device as well: a frame whose second byte, the command, has bit 0x80 set gets a
    // reply with the same command, queued to fall due after delay_. Other frames are only
    // recorded.
    void send(const Bytes &frame) override
    {
        std::lock_guard<std::mutex> g(m_);
        if (dead_)
            throw Error(EXIT_LINK, "the line hung up");
        sent_.push_back(frame);
        if (answer_ && frame.size() >= 2 && (frame[1] & 0x80)) {
            Bytes reply = encode(frame[1], {1, 2, 3, 4});
            due_.push_back({std::chrono::steady_clock::now() + delay_, reply});
        }
    }
    // Returns one frame, or an empty one when the time is up, and throws once the link is dead,
    // even if frames are still queued. Only the front of the queue is looked at, so frames leave
    // in the order they were queued.
    Bytes receive(std::chrono::milliseconds timeout) override
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            if (dead_)
                throw Error(EXIT_LINK, "the line hung up");
            auto now = std::chrono::steady_clock::now();
            if (!due_.empty() && due_.front().first <= now) {
                Bytes b = due_.front().second;
                due_.pop_front();
                return b;
            }
            // Checked after the queue, so a frame already due is handed over even with a timeout
            // of zero.
            if (now >= until)
                return {};
            // Nothing notifies cv_. The wait is a 2 ms pause that gives up the lock, which lets
            // send, report and kill in from other threads.
            cv_.wait_for(g, 2ms);
        }
    }
    size_t max_payload() const override { return 56; }
    bool carries_directions() const override { return true; }

    // Queues a raw report that is due at once. The angle goes into a single byte, so callers must
    // stay at 255 or below.
    void report(int angle)
    {
        Bytes r = {0x90, 0x0D, 0x01, 0x10, 0x00};
        r.resize(DIRECTION_LEN, 0);
        r[5] = static_cast<uint8_t>(angle);
        r[21] = 0xFF;
        std::lock_guard<std::mutex> g(m_);
        due_.push_back({std::chrono::steady_clock::now(), r});
    }
    void kill()
    {
        std::lock_guard<std::mutex> g(m_);
        dead_ = true;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> due_;
    std::vector<Bytes> sent_;
    // Atomic because the test flips it without taking m_. The queue and dead_ are changed under
    // the lock.
    std::atomic<bool> answer_{true};
    bool dead_ = false;
    std::chrono::milliseconds delay_{150};
};

TEST(LivePort, ReportsKeepComingWhileAQueryWaitsOnTheSameLine)
{
    auto link = std::make_unique<FakeLink>();
    // The port takes over the link, so this pointer is good only as long as the port lives, here
    // to the end of the test.
    FakeLink *raw = link.get();
    // The callback uses the mutex and the list from the port's reader. Both are declared before
    // the port and therefore destroyed after it.
    std::mutex m;
    std::vector<int> seen;
    Port port("commands and direction reports", "fake", std::move(link), [&](const Direction &d) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(d.angle[0]);
    });
    // The reply comes 150 ms after the query; reports come meanwhile.
    std::thread reports([&] {
        for (int a = 10; a <= 50; a += 10) {
            raw->report(a);
            std::this_thread::sleep_for(20ms);
        }
    });
    Frame f = port.query(QRY_AUDIO_MIC, 3s);
    reports.join();
    EXPECT_EQ(f.cmd, QRY_AUDIO_MIC);
    EXPECT_EQ(f.payload, (Bytes{1, 2, 3, 4}));
    // The port's reader may still be handing on the last of them.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Takes the lock for each look and lets go before the sleep, or the callback could never add
    // the missing reports.
    auto all_seen = [&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() >= 5;
    };
    while (!all_seen() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50}));
    }

    // A query nobody answers times out; a late answer to it is not taken
    // for the next one's.
    raw->answer_ = false;
    try {
        port.query(QRY_AUDIO_AEC, 100ms);
        ADD_FAILURE() << "no time-out";
    } catch (const Error &e) {
        EXPECT_EQ(e.code, EXIT_TIMEOUT);
    }
    raw->answer_ = true;
    {
        std::lock_guard<std::mutex> g(raw->m_);
        // Due after 50 ms, ahead of the microphone's own reply at 150 ms. The query has to pass
        // over a frame with another command and go on waiting.
        raw->due_.push_back({std::chrono::steady_clock::now() + 50ms, encode(QRY_VERSION, {9})});
    }
    EXPECT_EQ(port.query(QRY_AUDIO_MIC, 3s).cmd, QRY_AUDIO_MIC);

    // Too long for the link: refused before it is sent.
    EXPECT_THROW(port.command(CMD_AUDIO_AEC, Bytes(57, 0)), Error);

    raw->kill();
    // The port learns of the loss when its reader next calls receive(), so the test allows up to
    // 500 pauses of 2 ms, about a second.
    for (int i = 0; i < 500 && !port.broken(); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(port.broken());
    EXPECT_EQ(port.error(), "the line hung up");
    try {
        port.query(QRY_VERSION, 1s);
        ADD_FAILURE() << "a lost link answered";
    } catch (const Error &e) {
        EXPECT_EQ(e.code, EXIT_LINK);
    }
}

// The server on its own, with a device side that answers a change from a
// thread of its own a little later, as the device's link does.
TEST(LiveServer, StreamsWakeAtEachChangeAndAChangeWaitsForItsAnswer)
{
    // The hub, the mutex and both vectors are used by the server or its handler, so they are
    // declared before the server and outlive it.
    Hub hub;
    std::mutex m;
    std::vector<std::thread> answering;
    std::vector<Job> jobs;
    HttpConfig config;
    // Port 0 lets the system choose a free one, which server->port() then reports, so tests
    // running side by side do not collide.
    config.port = 0;
    config.token = new_token();
    // The handler returns at once and the reply follows from another thread. The lambda there
    // holds its own copy of done, as the handler's argument is gone by then.
    auto server = std::make_unique<HttpServer>(config, hub, [&](Job job, std::function<void(const Reply &)> done) {
        std::lock_guard<std::mutex> g(m);
        jobs.push_back(job);
        answering.emplace_back([done] {
            std::this_thread::sleep_for(50ms);
            done({200, R"({"ok":true,"answered":1})"});
        });
    });
    const int port = server->port();
    ASSERT_GT(port, 0);

    kt800test::EventStream stream(port), other(port);
    // A stream gets its first event on connecting, before anything in the hub has changed.
    ASSERT_TRUE(stream.wait_events(1, 10s));
    std::thread reports([&] {
        for (int a = 0; a < 20; ++a) {
            hub.add_report(direction(60 + a, 0.5));
            std::this_thread::sleep_for(5ms);
        }
    });
    // Both streams see the reports come, each one in some event.
    ASSERT_TRUE(other.wait_events(2, 10s));
    const std::string body = R"({"record":"aec","set":{"byGain":7}})";
    kt800test::HttpReply r = kt800test::http_raw(
        port, kt800test::http_text("POST", "/api/set", port, {{"X-KT800-Token", config.token}}, body));
    EXPECT_EQ(r.status, 200);
    // This is the text given to done, so the server kept the request open for the 50 ms until the
    // other thread answered.
    EXPECT_EQ(r.body, R"({"ok":true,"answered":1})");
    reports.join();
    EXPECT_TRUE(stream.wait_events(stream.events() + 1, 10s));
    EXPECT_NE(stream.last().find("\"seq\":20"), std::string::npos) << stream.last();
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].assignments, std::vector<std::string>{"byGain=7"});
    }
    // Stopping with streams waiting for news ends them.
    server->stop();
    EXPECT_FALSE(stream.wait_events(stream.events() + 1000, 10s));
    hub.tick();  // a change after the server has gone reaches nobody
    // A std::thread destroyed while still joinable ends the program.
    for (auto &t : answering)
        t.join();
}

// find_devices takes the by-id and process directories as arguments, so the test can lay out both
// in a temporary directory.
TEST(LiveDiscovery, FindsSimulatedBoardsAndSerialAdapters)
{
    TempDir dir;
    const std::string proc = dir.path + "/proc", by_id = dir.path + "/by-id", root = dir.path + "/board";
    fs::create_directories(root + "/app");
    fs::create_directories(by_id);
    // A board with its HID socket and serial link, one named with "=", and a
    // process that is no board.
    const std::string hid = dir.path + "/hid.sock", uart = dir.path + "/uart";
    // bind() alone creates the socket's file. Nothing listens on it, and being there is enough for
    // the board to be listed with it.
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, hid.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    fs::create_symlink("/dev/null", uart);
    // Lays out what /proc shows of a process: its name with a newline, its arguments each ended by
    // a zero byte, and a link to its working directory.
    auto process = [&](const std::string &pid, const std::string &comm, const std::vector<std::string> &args) {
        fs::create_directories(proc + "/" + pid);
        std::ofstream(proc + "/" + pid + "/comm") << comm << "\n";
        std::ofstream cmd(proc + "/" + pid + "/cmdline", std::ios::binary);
        for (const auto &a : args)
            cmd << a << '\0';
        fs::create_directory_symlink(root + "/app", proc + "/" + pid + "/cwd");
    };
    // Covers both spellings, "--hid path" and "--uart=path". The "--" ends the options, so the
    // "--hid x" behind it must not replace the socket.
    process("4321", "kt800-sim", {"kt800-sim", "--root", "board", "--hid", hid, "--uart=" + uart, "--", "--hid", "x"});
    process("77", "kt800-sim", {"kt800-sim", "--hid", dir.path + "/gone.sock"});
    // Has the right argument but the wrong process name, so it is not counted.
    process("99", "bash", {"bash", "--hid", hid});
    fs::create_symlink("/dev/null", by_id + "/usb-FTDI_FT232R_USB_UART_A10K-if00-port0");

    Found f = find_devices(by_id, proc);
    ASSERT_EQ(f.sims.size(), 2u);
    // Ordered by number: as text, "4321" would come before "77".
    EXPECT_EQ(f.sims[0].pid, 77);
    EXPECT_EQ(f.sims[0].hid_socket, "") << "its socket is not there";
    EXPECT_EQ(f.sims[1].pid, 4321);
    EXPECT_EQ(f.sims[1].hid_socket, hid);
    EXPECT_EQ(f.sims[1].uart, uart);
    // The parent of the working directory, not the relative "board" given on the command line.
    EXPECT_EQ(f.sims[1].root, root);
    ASSERT_EQ(f.serial.size(), 1u);
    EXPECT_EQ(f.serial[0].target, "/dev/null");
    close(s);
}

// The constants, the gadget script and the udev rule must agree. The files are searched as plain
// text for lines built from the constants, so even a change of spacing or hex digits there fails
// the test.
TEST(LiveDiscovery, TheUsbIdentityIsTheGadgetsAndTheUdevRulesToo)
{
    std::ifstream script(std::string(KT800_SOURCE_DIR) + "/target/usb-gadget.sh");
    std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    // The longest text printed here, the vendor and product pair, takes 49 characters with
    // four-digit ids.
    char line[64];
    snprintf(line, sizeof line, "echo 0x%04x > idVendor", KT800_USB_VENDOR);
    EXPECT_NE(text.find(line), std::string::npos) << line;
    snprintf(line, sizeof line, "echo 0x%04x > idProduct", KT800_USB_PRODUCT);
    EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find(std::string("echo \"") + KT800_USB_PRODUCT_NAME + "\" > strings/0x409/product"),
              std::string::npos);

    // The udev rule gives that device's HID node to the group.
    std::ifstream rules(std::string(KT800_SOURCE_DIR) + "/tools/kt800ctl/99-kt800.rules");
    bool found = false;
    for (std::string r; std::getline(rules, r);) {
        // rfind from position 0 can match only at the start of the line, so comments and rules for
        // other subsystems are skipped.
        if (r.rfind("SUBSYSTEM==\"hidraw\"", 0) != 0)
            continue;
        snprintf(line, sizeof line, "ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\"", KT800_USB_VENDOR,
                 KT800_USB_PRODUCT);
        found = r.find(line) != std::string::npos &&
                r.find(std::string("ATTRS{product}==\"") + KT800_USB_PRODUCT_NAME + "\"") != std::string::npos &&
                r.find("GROUP=\"kt800\"") != std::string::npos && r.find("MODE=\"0660\"") != std::string::npos;
    }
    EXPECT_TRUE(found) << "no hidraw rule for the gadget's identity";
}

}  // namespace
