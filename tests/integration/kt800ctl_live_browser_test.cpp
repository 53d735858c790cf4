// kt800ctl live in a real browser (Debian's chromium, headless, over its
// DevTools protocol), against kt800-sim: the compass follows a talker who
// moves from 60 to 120 degrees, a volume change made on the page is read
// back over HID, a request from another origin and one without the token
// change nothing, and the page keeps updating while the cable is pulled and
// plugged again.
#include <gtest/gtest.h>

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "tests/integration/live_board.h"
#include "tests/support/browser.h"
#include "tests/support/live_process.h"
#include "tests/support/usb_host_client.h"

using namespace kt800test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// At twice real time: alice talks at 60 degrees for 20 board seconds, then
// at 90, then at 120.
const char *kMoving = R"({"name": "a talker who moves", "duration": 600,
  "talkers": {"alice": {"source": "speech:3000", "angle": 60}},
  "events": [{"at": 0.5, "talk": "alice", "for": 590},
             {"at": 20, "move": "alice", "angle": 90},
             {"at": 23, "move": "alice", "angle": 120}]})";

// The angle the compass draws for the strongest source, from the drawing
// itself (the marker's place around the array's centre); NaN when it shows
// none. Beside it the page's counts of events and its last report.
struct Drawn {
    double angle = NAN;
    long events = 0;
    long report = 0;
};

Drawn drawn(Browser &b, const std::string &tab)
{
    std::string v = b.eval(tab, R"((() => {
        // The tab may still be loading the page: no body, or half a drawing.
        const c = document.getElementById("src0"), o = document.getElementById("origin");
        const s = document.getElementById("source0"), d = document.body ? document.body.dataset : {};
        const shown = c && o && s && s.getAttribute("visibility") === "visible";
        return {angle: shown ? Math.atan2(o.cy.baseVal.value - c.cy.baseVal.value,
                                          c.cx.baseVal.value - o.cx.baseVal.value) * 180 / Math.PI : null,
                events: Number(d.events || 0),
                report: Number(d.report || 0)};
    })())");
    json_t *j = json_loads(v.c_str(), 0, nullptr);
    Drawn d;
    if (json_is_number(json_object_get(j, "angle")))
        d.angle = json_number_value(json_object_get(j, "angle"));
    d.events = static_cast<long>(json_integer_value(json_object_get(j, "events")));
    d.report = static_cast<long>(json_integer_value(json_object_get(j, "report")));
    json_decref(j);
    return d;
}

// The last report in the view's directions log: its line number and the
// strongest source's angle.
std::pair<size_t, int> last_report(const std::string &log)
{
    std::ifstream f(log);
    std::string line, last;
    size_t n = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line.back() != '}')
            break;  // being written
        last = line;
        ++n;
    }
    json_t *j = json_loads(last.c_str(), 0, nullptr);
    int angle = static_cast<int>(json_integer_value(json_array_get(json_object_get(j, "angles"), 0)));
    json_decref(j);
    return {n, angle};
}

TEST(LiveBrowser, CompassFollowsTheTalkerChangesAreReadBackStrangersAreRefused)
{
    Browser browser;
    ASSERT_TRUE(browser.started() && browser.error().empty()) << browser.error();
    LiveBoard b(kMoving, {"--speed", "2"});
    const std::string log = b.root() + "/directions.jsonl";
    LiveProcess live(KT800CTL_BIN, {"--serial", b.uart(), "live", "--port", "0", "--board-root", b.root(),
                                    "--directions-log", log});
    ASSERT_TRUE(live.started()) << live.output();
    const std::string tab = browser.open_tab(live.url());

    // The compass follows every report it is sent: for each new report in
    // the view's log, the drawn angle comes within 10 degrees of it before
    // the next one comes.
    std::vector<double> lags;
    bool saw60 = false, saw120 = false;
    size_t done = 0;
    ASSERT_TRUE(wait_for([&] {
        auto [n, angle] = last_report(log);
        if (n == done)
            return false;
        done = n;
        if (angle < 0 || angle > 180)
            return false;
        const auto from = Clock::now();
        bool matched = false;
        EXPECT_TRUE(wait_for([&] {
            matched = std::abs(drawn(browser, tab).angle - angle) <= 10;
            return matched || last_report(log).first != n;
        }, 30s)) << "the page never drew " << angle;
        if (matched) {
            lags.push_back(std::chrono::duration<double>(Clock::now() - from).count());
            saw60 = saw60 || std::abs(angle - 60) <= 10;
            saw120 = saw120 || (saw60 && std::abs(angle - 120) <= 10);
        }
        return saw120;
    }, 120s)) << "drawn: a report of 60 degrees " << saw60 << ", then one of 120 " << saw120;
    std::sort(lags.begin(), lags.end());
    ASSERT_FALSE(lags.empty());
    const double median = lags[lags.size() / 2];
    printf("compass: %zu reports drawn, report to drawing median %.0f ms, longest %.0f ms\n", lags.size(),
           median * 1000, lags.back() * 1000);
    EXPECT_LE(median, 1.0) << "the drawing lags the reports";

    // A volume change on the page, read back over the other link.
    EXPECT_EQ(b.field("mic", "byLineOutVol"), 19);
    browser.eval(tab, R"(document.getElementById("volume-down").click())");
    EXPECT_TRUE(wait_for([&] { return b.field("mic", "byLineOutVol") == 18; }, 30s));
    EXPECT_TRUE(wait_for([&] {
        return browser.eval(tab, R"(document.getElementById("volume-text").textContent)").find("step 18") !=
               std::string::npos;
    }, 30s));

    // Without the token, from the page's own origin: refused.
    EXPECT_EQ(browser.eval(tab, R"(fetch("/api/volume", {method: "POST", headers: {"Content-Type": "application/json"},
                                     body: JSON.stringify({step: "up"})}).then(r => r.status))"),
              "403");
    // A page of another origin (localhost is not 127.0.0.1 to a browser)
    // posts the change as a form would: the browser sends it, the view
    // refuses it.
    const std::string stranger = "http://localhost:" + std::to_string(live.port()) + "/elsewhere";
    const std::string other = browser.open_tab(stranger);
    EXPECT_TRUE(wait_for([&] { return browser.eval(other, "location.href") == "\"" + stranger + "\""; }, 30s));
    browser.eval(other, "fetch(\"" + live.url() + R"(api/volume", {method: "POST", mode: "no-cors",
                 headers: {"Content-Type": "text/plain"}, body: '{"step": "up"}'}).then(() => "sent", e => String(e)))");
    auto refused_post = [&] {
        for (const std::string &e : browser.events("Network.responseReceived"))
            if (e.find(live.url() + "api/volume") != std::string::npos && e.find("\"status\":403") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(wait_for(refused_post, 30s)) << "the cross-origin request got no 403";
    EXPECT_EQ(b.field("mic", "byLineOutVol"), 18) << "a refused request changed the volume";

    // The cable out and in again: the page keeps updating all along, and a
    // change made on it after the cable is back reaches the device.
    UsbHostClient usb(b.host());
    ASSERT_EQ(usb.command("disconnect"), "ok");
    Drawn before = drawn(browser, tab);
    EXPECT_TRUE(wait_for([&] {
        Drawn d = drawn(browser, tab);
        return d.events >= before.events + 20 && d.report >= before.report + 4;
    }, 60s)) << "the page stopped while the cable was out";
    ASSERT_EQ(usb.command("connect"), "ok");
    EXPECT_TRUE(wait_for([&] { return usb.status("enumerated") == 1; }, 30s));
    before = drawn(browser, tab);
    browser.eval(tab, R"(document.getElementById("volume-up").click())");
    EXPECT_TRUE(wait_for([&] { return b.field("mic", "byLineOutVol") == 19; }, 30s));
    EXPECT_TRUE(wait_for([&] {
        Drawn d = drawn(browser, tab);
        return d.events >= before.events + 20 && d.report >= before.report + 4;
    }, 60s)) << "the page stopped after the cable came back";
    EXPECT_EQ(live.stop(), 0) << live.output();
}

}  // namespace
