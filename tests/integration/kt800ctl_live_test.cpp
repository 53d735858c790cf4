// kt800ctl live against kt800-sim, as a host runs it: who the view lets in,
// what it does with bad requests while it keeps streaming, the changes a page
// makes read back over the other link, and kt800ctl --list.
#include <gtest/gtest.h>

#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/integration/live_board.h"
#include "tests/support/http_client.h"
#include "tests/support/live_process.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

// Runs the kt800ctl program as a process of its own against a simulated board and judges it from
// outside, by raw HTTP replies, the event stream, printed output and exit codes. Each test builds
// a LiveBoard from the script below, starts the live command on port 0 and asks the LiveProcess
// which port it got. A change needs the token first, taken from the served page or, beyond
// loopback, from the printed output. Changes are compared with the board's own fields or the state
// served afterwards, and refused requests must leave both as they were.
const char *kTalker = R"({"name": "one talker", "duration": 600,
  "talkers": {"alice": {"source": "speech:3000", "angle": 60}},
  "events": [{"at": 0.5, "talk": "alice", "for": 590}]})";

// Gives "" both when the tag is missing and when its content is empty, since the pattern accepts
// zero digits. A caller that must tell the two apart has to search for the tag itself, as the test
// beyond loopback does.
std::string token_of(const std::string &page)
{
    std::smatch m;
    std::regex meta(R"re(name="kt800-token" content="([0-9a-f]*)")re");
    return std::regex_search(page, m, meta) ? m[1].str() : "";
}

// Follows one object key per path element. Text that does not parse, a missing key and a value
// that is no number all give -1, so it suits only values that cannot be negative. A fraction is
// cut off: 40.5 would come back as 40.
long long number_at(const std::string &json, const std::vector<const char *> &path)
{
    json_t *root = json_loads(json.c_str(), 0, nullptr);
    // j is only borrowed from root. json_object_get gives null for a null or non-object argument,
    // so the loop needs no check of its own, but the number must be read before root is released.
    json_t *j = root;
    for (const char *k : path)
        j = json_object_get(j, k);
    long long v = json_is_number(j) ? static_cast<long long>(json_number_value(j)) : -1;
    json_decref(root);
    return v;
}

// A connection that sends the start of a request and then nothing.
int half_request(int port)
{
    int fd = connect_loopback(port);
    // The empty line that ends the headers is left out, so the server has to go on waiting for the
    // rest. The caller owns the descriptor and checks it.
    std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    (void)!send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    return fd;
}

TEST(LiveView, LetsInOnlyItsOwnPageAndKeepsStreamingThroughBadRequests)
{
    LiveBoard b(kTalker);
    // Port 0 lets the system choose a free port. The short request time-out bounds the wait for
    // the silent connections further down.
    LiveProcess live(KT800CTL_BIN, {"--serial", b.uart(), "live", "--port", "0", "--board-root", b.root(),
                                    "--request-timeout", "1"});
    ASSERT_TRUE(live.started()) << live.output();
    const int port = live.port();
    EXPECT_EQ(live.url(), "http://127.0.0.1:" + std::to_string(port) + "/");

    HttpReply page = http_raw(port, http_text("GET", "/", port));
    ASSERT_EQ(page.status, 200) << page.head;
    const std::string token = token_of(page.body);
    // Fatal on failure, because the rows below that expect 400, 404 or 413 mean something only
    // with a valid token.
    ASSERT_EQ(token.size(), 64u) << "the page served on loopback carries the token";
    EXPECT_EQ(header_of(page, "X-Frame-Options"), "DENY");
    EXPECT_NE(header_of(page, "Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(http_raw(port, http_text("GET", "/live.js", port)).status, 200);

    EventStream stream(port);
    // Waiting for events first makes sure that last() has a report count to serve as the baseline.
    ASSERT_TRUE(stream.wait_events(3, 30s));
    const long long reports_before = number_at(stream.last(), {"device", "reports"});

    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::string down = R"({"step":"down"})";
    using H = std::vector<std::pair<std::string, std::string>>;
    // Status 0 stands for a connection closed without a reply. The 403 rows show that a valid
    // token does not make up for a foreign Host or Origin. In the chunked row the size 1400 is
    // hexadecimal, which is the 5120 spaces that follow. The last row passes its length of 8
    // explicitly, as the literal begins with a NUL and would otherwise become an empty string.
    struct Row {
        const char *what;
        std::string request;
        int status;
    } rows[] = {
        {"a name made to point here", http_text("GET", "/", port, {{"Host", "attacker.example:" + std::to_string(port)}}), 403},
        {"the same, with the token", http_text("POST", "/api/volume", port, {{"Host", "attacker.example:" + std::to_string(port)}, {"X-KT800-Token", token}}, down), 403},
        {"a change without the token", http_text("POST", "/api/volume", port, H{{"Origin", self}}, down), 403},
        {"a wrong token", http_text("POST", "/api/volume", port, {{"X-KT800-Token", std::string(64, 'a')}}, down), 403},
        {"another origin with the token", http_text("POST", "/api/volume", port, {{"Origin", "http://attacker.example"}, {"X-KT800-Token", token}}, down), 403},
        {"an opaque origin", http_text("POST", "/api/volume", port, {{"Origin", "null"}, {"X-KT800-Token", token}}, down), 403},
        {"not JSON", http_text("POST", "/api/volume", port, {{"X-KT800-Token", token}}, "step=down"), 400},
        {"no such change", http_text("POST", "/api/reboot", port, {{"X-KT800-Token", token}}, "{}"), 404},
        {"another method", http_text("DELETE", "/", port), 405},
        {"a header line without a colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
        {"an unknown HTTP version", "GET / HTTP/9.9\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 505},
        {"a header of 20 kB", http_text("GET", "/", port, {{"X-Pad", std::string(20000, 'a')}}), 431},
        {"a body announced at 100 kB", "POST /api/volume HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nX-KT800-Token: " + token + "\r\nContent-Length: 100000\r\n\r\n", 413},
        {"a body of 5 kB sent in chunks", "POST /api/volume HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                              "\r\nX-KT800-Token: " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n1400\r\n" +
                                              std::string(5120, ' ') + "\r\n0\r\n\r\n", 413},
        // No request line at all: the connection is closed unanswered.
        {"bytes that are no request", std::string("\x00\x01\x02\xff\r\n\r\n", 8), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        HttpReply got = http_raw(port, r.request);
        EXPECT_EQ(got.status, r.status) << got.head;
    }

    // Connections that stop in the middle of a request are closed once they
    // have been silent for the request time-out; meanwhile the view serves.
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i)
        slow.push_back(half_request(port));
    // Asked while all 40 half requests are still open, so a server that handled one connection at
    // a time would fail here.
    EXPECT_EQ(http_raw(port, http_text("GET", "/api/state", port)).status, 200);
    for (int fd : slow) {
        ASSERT_GE(fd, 0);
        // poll reports POLLIN at the end of a stream too. Only a read of 0 passes: a byte of reply
        // or a reset connection counts as a failure.
        pollfd p{fd, POLLIN, 0};
        char c;
        EXPECT_TRUE(poll(&p, 1, 30000) == 1 && read(fd, &c, 1) == 0) << "a silent connection stays open";
        close(fd);
    }

    // The stream and the link went on through all of it, and nothing changed.
    const size_t seen = stream.events();
    // Counted from the events already seen, so ones that arrived during the bad requests cannot
    // satisfy the wait.
    ASSERT_TRUE(stream.wait_events(seen + 10, 30s));
    EXPECT_GT(number_at(stream.last(), {"device", "reports"}), reports_before);
    EXPECT_EQ(number_at(stream.last(), {"device", "mic", "byLineOutVol"}), 19);
    // 19 is the starting step. Had one of the refused "down" requests got through, it would be 18
    // here.
    EXPECT_EQ(b.field("mic", "byLineOutVol"), 19);

    // Changes from the page's own origin, read back over HID.
    const H mine{{"Origin", self}, {"X-KT800-Token", token}};
    // The request may leave out the type prefix of a field: "DoaGain" sets byDoaGain, and the
    // reply uses the full name.
    HttpReply set = http_raw(port, http_text("POST", "/api/set", port, mine, R"({"record":"aec","set":{"DoaGain":20,"fDbTalkThreshold":40.5}})"));
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(number_at(set.body, {"aec", "byDoaGain"}), 20);
    EXPECT_EQ(b.field("aec", "byDoaGain"), 20);
    // Read from the board because number_at would drop the half. 40.5 is exact in binary, so
    // comparing for equality holds.
    EXPECT_EQ(b.field("aec", "fDbTalkThreshold"), 40.5);

    // 51 is one above the top of the range. The reply must name kt800ctl as the one refusing, and
    // the 20 set before must stay.
    HttpReply refused = http_raw(port, http_text("POST", "/api/set", port, mine, R"({"record":"aec","set":{"byDoaGain":51}})"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("\"refused_by\":\"kt800ctl\""), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("outside 0 to 50"), std::string::npos) << refused.body;
    EXPECT_EQ(b.field("aec", "byDoaGain"), 20);

    HttpReply vol = http_raw(port, http_text("POST", "/api/volume", port, mine, down));
    EXPECT_EQ(vol.status, 200) << vol.body;
    // One step down from 19.
    EXPECT_EQ(number_at(vol.body, {"step"}), 18);
    EXPECT_EQ(b.field("mic", "byLineOutVol"), 18);

    HttpReply mute = http_raw(port, http_text("POST", "/api/micmute", port, mine, R"({"on":true})"));
    EXPECT_EQ(mute.status, 200) << mute.body;
    HttpReply state = http_raw(port, http_text("GET", "/api/state", port));
    // Searched as text, since number_at gives -1 for a boolean.
    EXPECT_NE(state.body.find("\"micmute\":true"), std::string::npos);
    EXPECT_NE(state.body.find("\"name\":\"alice\""), std::string::npos) << "the truth beside the reports";

    EXPECT_EQ(live.stop(), 0) << live.output();
}

TEST(LiveView, TakesTheHidSocketBackForAChangeAfterAnotherClientTookIt)
{
    LiveBoard b(kTalker);
    LiveProcess live(KT800CTL_BIN, {"--hid-socket", b.hid(), "--serial", b.uart(), "live", "--port", "0"});
    ASSERT_TRUE(live.started()) << live.output();
    const int port = live.port();
    const std::string token = token_of(http_raw(port, http_text("GET", "/", port)).body);
    // Every call is a new request, so the waits below see the current state.
    auto state = [&] { return http_raw(port, http_text("GET", "/api/state", port)).body; };
    EXPECT_TRUE(wait_for([&] { return number_at(state(), {"device", "reports"}) > 2; }, 30s)) << "reports come on the serial line";
    // The search fixes the key order and the compact spacing of the JSON, so a change to either
    // breaks it.
    EXPECT_NE(state().find(R"({"role":"commands","path":")" + b.hid() + R"(","up":true)"), std::string::npos) << state();

    // The simulated board's socket takes one client: kt800ctl takes it, and
    // the view does not take it back by itself.
    EXPECT_EQ(b.hid_ctl({"version"}).rc, 0);
    EXPECT_TRUE(wait_for([&] { return state().find(R"("role":"commands","path":")" + b.hid() + R"(","up":false)") != std::string::npos; }, 30s))
        << state();
    // Taken once the command link is down: further reports prove that the serial line carries on
    // without it.
    const long long reports = number_at(state(), {"device", "reports"});
    EXPECT_TRUE(wait_for([&] { return number_at(state(), {"device", "reports"}) > reports + 2; }, 30s));

    // Sent with the token and no Origin header, which is enough. The change itself makes the view
    // reconnect, and the step goes from 19 to 20.
    HttpReply vol = http_raw(port, http_text("POST", "/api/volume", port, {{"X-KT800-Token", token}}, R"({"step":"up"})"));
    EXPECT_EQ(vol.status, 200) << vol.body;
    EXPECT_EQ(number_at(vol.body, {"step"}), 20);
    EXPECT_NE(state().find(R"("role":"commands","path":")" + b.hid() + R"(","up":true)"), std::string::npos);
}

TEST(LiveView, ListTheCommandLineAndAnAddressBeyondLoopback)
{
    LiveBoard b(kTalker);
    {
        // Beyond loopback the page carries no token: kt800ctl prints it and
        // says what the address exposes.
        LiveProcess wide(KT800CTL_BIN, {"--serial", b.uart(), "live", "--address", "0.0.0.0", "--port", "0"});
        ASSERT_TRUE(wide.started()) << wide.output();
        const int port = wide.port();
        std::smatch m;
        // Kept in a variable because the match points into the string, and regex_search refuses a
        // temporary one with an smatch.
        const std::string out = wide.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("#token=([0-9a-f]{64})"))) << out;
        const std::string token = m[1];
        EXPECT_NE(out.find("anyone who reaches it"), std::string::npos) << out;
        HttpReply page = http_raw(port, http_text("GET", "/", port));
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(R"(name="kt800-token" content="")"), std::string::npos);
        // The same change is sent twice, without and with the printed token, so the token alone
        // decides between 403 and 200.
        EXPECT_EQ(http_raw(port, http_text("POST", "/api/micmute", port, {}, R"({"on":false})")).status, 403);
        EXPECT_EQ(http_raw(port, http_text("POST", "/api/micmute", port, {{"X-KT800-Token", token}}, R"({"on":false})")).status,
                  200);
    }
    CtlRun list = ctl({"--list"});
    EXPECT_EQ(list.rc, 0) << list.err;
    EXPECT_NE(list.out.find("board root " + b.root() + "\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("kt800ctl --hid-socket " + b.hid() + " COMMAND"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("kt800ctl --serial " + b.uart() + " live --board-root " + b.root()), std::string::npos)
        << list.out;
    // What it names works.
    EXPECT_EQ(ctl({"--hid-socket", b.hid(), "version"}).rc, 0);
    CtlRun json = ctl({"--list", "--json"});
    EXPECT_EQ(json.rc, 0);
    EXPECT_NE(json.out.find("\"hid_socket\":\"" + b.hid() + "\""), std::string::npos) << json.out;
    // --list cannot be combined with a device option. As in the table below, 2 is the exit code
    // for a refused command line and 3 for a device that is not there.
    EXPECT_EQ(ctl({"--list", "--serial", b.uart()}).rc, 2);

    struct Row {
        const char *what;
        std::vector<std::string> args;
        int rc;
    } rows[] = {
        {"no device there", {"--serial", b.root() + "/no-such-line", "live", "--port", "0"}, 3},
        {"an address that is no IP address", {"--serial", b.uart(), "live", "--address", "localhost"}, 2},
        {"two HID ways", {"--hid-socket", b.hid(), "--usb", "1d6b:0104", "live"}, 2},
        {"two links for another command", {"--hid-socket", b.hid(), "--serial", b.uart(), "version"}, 2},
    };
    // Each failure must also print something on the error output. The last row differs from the
    // previous test only in its command: live takes a HID socket and a serial line together,
    // version does not.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        CtlRun run = ctl(r.args);
        EXPECT_EQ(run.rc, r.rc) << run.err;
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
