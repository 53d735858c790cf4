/*
 * Runs a headless browser as a child process and talks to it over two pipes. The constructor
 * spawns it and starts a reader thread, which splits the incoming bytes into messages and files
 * them as replies by id or as events, both under one mutex. call() writes a request and sleeps on
 * the condition variable until its reply is filed or the pipe closes; open_tab() and eval() are
 * built from such calls. The destructor ends the process first, so that the reader meets the end
 * of the pipe and can be joined.
 */
#include "tests/support/browser.h"

#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace kt800test {

namespace {

using Clock = std::chrono::steady_clock;

// A non-empty KT800_CHROMIUM wins and is returned without a check, so a wrong path shows only when
// the spawn fails. Otherwise the first executable match in PATH order is taken, "" if there is
// none.
std::string find_chromium()
{
    if (const char *c = getenv("KT800_CHROMIUM"); c != nullptr && *c != '\0')
        return c;
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // With "/a:/b" the first pass takes "/a" and sets from to 3; the second finds no further
    // colon, takes the rest, "/b", and leaves the loop.
    for (size_t from = 0; from <= dirs.size();) {
        size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        for (const char *name : {"chromium", "chromium-browser"}) {
            std::string p = dir + "/" + name;
            if (access(p.c_str(), X_OK) == 0)
                return p;
        }
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return "";
}

// Borrows j, so the caller keeps its reference. JSON_ENCODE_ANY lets bare strings and numbers
// through as well as objects and arrays; a missing value (null pointer) comes out as the text
// "null".
std::string dump(json_t *j)
{
    char *s = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = s != nullptr ? s : "null";
    free(s);
    return out;
}

}  // namespace

Browser::Browser()
{
    const std::string chromium = find_chromium();
    if (chromium.empty()) {
        error_ = "no chromium on PATH (scripts/install-deps installs Debian's), nor KT800_CHROMIUM";
        return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kt800-browser.XXXXXX").string();
    // mkdtemp fills in the X's in place. profile_ is set only after it succeeds, so the destructor
    // removes nothing but a folder made here.
    if (mkdtemp(tmpl.data()) == nullptr) {
        error_ = "mkdtemp";
        return;
    }
    profile_ = tmpl;
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
        error_ = "pipe";
        return;
    }
    // Above the browser's 3 and 4, so that moving one there does not
    // overwrite the other.
    for (int *fd : {&to[0], &to[1], &from[0], &from[1]}) {
        // The copies are close-on-exec as well: the browser gets just the two ends put on 3 and 4
        // below, and no stray copy of a write end that would hold back an end of file.
        int high = fcntl(*fd, F_DUPFD_CLOEXEC, 10);
        close(*fd);
        *fd = high;
    }
    std::vector<std::string> args{chromium, "--headless", "--disable-gpu", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--no-default-browser-check", "--user-data-dir=" + profile_ + "/profile",
                                  "--remote-debugging-pipe", "--window-size=1200,1000"};
    // Chromium's sandbox does not start as root; a user's browser keeps it.
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    args.push_back("about:blank");
    // argv points into the strings of args, which must not change from here until the spawn.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = profile_ + "/chromium.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from[1], 4);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the opening of 1, so that stderr lands in the same log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The browser's ends are closed here too. With from[1] still open in this process, the reader
    // would never see the end of the pipe when the browser exits.
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start " + chromium;
        return;
    }
    // The reader must run before the first call, which waits for a reply that only this thread
    // files.
    reader_ = std::thread([this] { read_loop(); });
    try {
        // A successful spawn says nothing about whether the browser speaks the protocol, so one
        // harmless command is tried. On failure pid_ stays set, and the destructor still ends and
        // reaps the process.
        call("Browser.getVersion", "{}");
    } catch (const std::exception &e) {
        error_ = std::string("the browser does not answer: ") + e.what();
    }
}

Browser::~Browser()
{
    if (pid_ > 0) {
        try {
            // The browser may be gone before it answers, so a failure here is ignored; the wait
            // below decides, and kills the process after 10 s.
            call("Browser.close", "{}", "", std::chrono::seconds(5));
        } catch (const std::exception &) {
        }
        auto deadline = Clock::now() + std::chrono::seconds(10);
        int st;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            usleep(20000);
        }
    }
    if (to_ >= 0)
        close(to_);
    // The join comes before from_ is closed, since the reader uses that descriptor until its read
    // returns.
    if (reader_.joinable())
        reader_.join();
    if (from_ >= 0)
        close(from_);
    if (!profile_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
    }
}

void Browser::read_loop()
{
    std::string pending;
    char buf[65536];
    for (;;) {
        // A read may end inside a message or hold several. After one that brings a whole message
        // and half of the next, the first is handled and the half stays in pending for the
        // following read.
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
            json_t *j = json_loadb(pending.data(), end, 0, nullptr);
            pending.erase(0, end + 1);
            if (j == nullptr)
                continue;
            std::lock_guard<std::mutex> g(m_);
            // Replies carry the id of their request, events a method and no id. An event's session
            // is not kept, so events of different tabs end up in one list.
            if (json_t *id = json_object_get(j, "id"); json_is_integer(id)) {
                replies_[static_cast<long>(json_integer_value(id))] = dump(j);
            } else if (const char *method = json_string_value(json_object_get(j, "method"))) {
                events_.emplace_back(method, dump(json_object_get(j, "params")));
            }
            json_decref(j);
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> g(m_);
    // Wakes callers whose reply can no longer come, instead of leaving them to their time-out.
    closed_ = true;
    cv_.notify_all();
}

std::string Browser::call(const std::string &method, const std::string &params_json, const std::string &session,
                          std::chrono::milliseconds timeout)
{
    long id;
    {
        std::lock_guard<std::mutex> g(m_);
        // The id ties the reply to this call, as events and other replies may arrive in between.
        id = next_id_++;
    }
    json_t *msg = json_pack("{sI ss}", "id", static_cast<json_int_t>(id), "method", method.c_str());
    // The message takes over the parsed params. They must be a JSON object or array: other text
    // parses to null here and params is left out.
    json_object_set_new(msg, "params", json_loads(params_json.c_str(), 0, nullptr));
    if (!session.empty())
        json_object_set_new(msg, "sessionId", json_string(session.c_str()));
    std::string text = dump(msg);
    json_decref(msg);
    text.push_back('\0');
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write to the browser");
    std::unique_lock<std::mutex> g(m_);
    // The reply may be filed before this wait begins; the predicate is tested first, so it is not
    // missed. A reply that came before the pipe closed still counts, hence the second look at
    // replies_ below.
    if (!cv_.wait_for(g, timeout, [&] { return replies_.count(id) > 0 || closed_; }))
        throw std::runtime_error(method + ": no answer from the browser");
    if (replies_.count(id) == 0)
        throw std::runtime_error(method + ": the browser has gone");
    std::string reply = replies_[id];
    replies_.erase(id);
    g.unlock();
    json_t *j = json_loads(reply.c_str(), 0, nullptr);
    if (json_object_get(j, "error") != nullptr) {
        json_decref(j);
        throw std::runtime_error(method + ": " + reply);
    }
    std::string result = dump(json_object_get(j, "result"));
    json_decref(j);
    return result;
}

std::string Browser::open_tab(const std::string &url)
{
    // The tab starts blank and is sent to url last, once its network events are on; otherwise the
    // first requests could go unrecorded. With flatten, the session is named in each message's
    // sessionId, which call() adds.
    json_t *r = json_loads(call("Target.createTarget", R"({"url":"about:blank"})").c_str(), 0, nullptr);
    std::string target = json_string_value(json_object_get(r, "targetId"));
    json_decref(r);
    r = json_loads(call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}").c_str(), 0,
                   nullptr);
    std::string session = json_string_value(json_object_get(r, "sessionId"));
    json_decref(r);
    call("Network.enable", "{}", session);
    call("Page.enable", "{}", session);
    json_t *p = json_pack("{ss}", "url", url.c_str());
    call("Page.navigate", dump(p), session);
    json_decref(p);
    return session;
}

std::string Browser::eval(const std::string &session, const std::string &expression)
{
    // returnByValue asks for the value itself, not a handle to an object in the page.
    json_t *p = json_pack("{ss sb sb}", "expression", expression.c_str(), "returnByValue", 1, "awaitPromise", 1);
    std::string reply = call("Runtime.evaluate", dump(p), session);
    json_decref(p);
    json_t *j = json_loads(reply.c_str(), 0, nullptr);
    if (json_t *ex = json_object_get(j, "exceptionDetails")) {
        std::string what = dump(ex);
        json_decref(j);
        throw std::runtime_error("script failed: " + what);
    }
    // An expression that yields undefined has no value member and comes back as "null".
    std::string value = dump(json_object_get(json_object_get(j, "result"), "value"));
    json_decref(j);
    return value;
}

// Copies the matches in order of arrival. Nothing is removed, so a later call returns the earlier
// ones again.
std::vector<std::string> Browser::events(const std::string &method)
{
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto &[m, params] : events_)
        if (m == method)
            out.push_back(params);
    return out;
}

}  // namespace kt800test
