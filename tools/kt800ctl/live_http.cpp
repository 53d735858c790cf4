/*
 * Serves the live view over HTTP and turns a page's POSTs into jobs for the device. The daemon
 * calls access() several times for a request: begin() checks the headers and answers GETs, go_on()
 * gathers a POST body, has parse_job() make a Job of it and suspends the connection until the
 * reply comes in from another thread. An event stream is suspended too while the hub has nothing
 * new, and wake_streams() resumes it after a change. The streams are shared under streams_m, a
 * waiting request's reply under its own mutex.
 */
#include "tools/kt800ctl/live_http.h"

#include <arpa/inet.h>
#include <jansson.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>

#include "tools/kt800ctl/format.h"
#include "tools/kt800ctl/live_page.h"

namespace kt800ctl::live {

namespace {

constexpr const char *kTokenHeader = "X-KT800-Token";

// What every answer says about how a browser may use it: never from a
// cache, never in a frame of another page (a click there would be ours),
// nothing loaded from elsewhere.
void common_headers(MHD_Response *r, const char *type)
{
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                            "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

// The daemon may send the body after the caller's string is gone, so the response takes a copy.
// Destroying it drops just the reference held here; a queued response keeps its own.
MHD_Result respond(MHD_Connection *c, unsigned status, const std::string &body, const char *type)
{
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return MHD_NO;
    common_headers(r, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(r, "Allow", "GET, HEAD, POST");
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result refuse(MHD_Connection *c, unsigned status, const std::string &why)
{
    json_t *j = json_pack("{sb ss}", "ok", 0, "error", why.c_str());
    std::string body = dump_json(j);
    json_decref(j);
    return respond(c, status, body, "application/json");
}

const char *header(MHD_Connection *c, const char *name)
{
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

bool ieq(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A JSON value as the text of FIELD=VALUE.
std::optional<std::string> value_text(const json_t *v)
{
    // Integers are taken apart from reals, so 3 gives "3" without passing through a double. True,
    // false, null, arrays and objects give nothing, which parse_job() turns into a refusal.
    if (json_is_integer(v))
        return std::to_string(json_integer_value(v));
    if (json_is_real(v))
        return std::isfinite(json_real_value(v)) ? std::optional(shortest(json_real_value(v))) : std::nullopt;
    if (json_is_string(v))
        return std::string(json_string_value(v));
    return std::nullopt;
}

}  // namespace

// ---- the checks ------------------------------------------------------------

bool is_loopback(const std::string &address)
{
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// Takes an IP address whether or not it is the one listened on, since a server on a wildcard
// address is reached under several and DNS can redirect just names.
bool host_allowed(const char *host, int port)
{
    if (host == nullptr)
        return false;
    std::string_view h = host, name, port_text;
    // IPv6 stands in brackets because it has colons itself: "[::1]:8800" gives the name "::1", the
    // rest ":8800" and the port text "8800".
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos)
            return false;
        name = h.substr(1, close - 1);
        std::string_view rest = h.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
        port_text = rest.empty() ? rest : rest.substr(1);
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(name).c_str(), &a6) != 1)
            return false;
    } else {
        size_t colon = h.rfind(':');
        name = h.substr(0, colon);
        port_text = colon == std::string_view::npos ? std::string_view{} : h.substr(colon + 1);
        in_addr a4{};
        if (!ieq(name, "localhost") && inet_pton(AF_INET, std::string(name).c_str(), &a4) != 1)
            return false;
    }
    // A browser leaves out HTTP's default port, so a bare name stands for port 80, while
    // "localhost:" with nothing behind the colon is refused. h is not empty here, since an empty
    // name has failed above.
    if (port_text.empty())
        return port == 80 && h.back() != ':';
    // Five digits at most keep std::stoi within int: 99999 converts and then simply differs from
    // the port.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    return std::stoi(std::string(port_text)) == port;
}

bool origin_allowed(const char *origin, const char *host)
{
    if (origin == nullptr)
        return true;
    return host != nullptr && ieq(origin, std::string("http://") + host);
}

bool token_matches(const char *given, const std::string &token)
{
    // An empty token matches nothing, so a server configured without one takes no changes.
    if (given == nullptr || token.empty() || strlen(given) != token.size())
        return false;
    unsigned char diff = 0;
    // Goes through all the characters even after a mismatch, so the time taken does not tell how
    // many leading ones were right.
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

std::string new_token()
{
    unsigned char raw[32];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno != EINTR)
            throw Error(EXIT_LINK, std::string("no random bytes for the token: ") + strerror(errno));
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    std::string hex;
    char b[3];
    for (unsigned char c : raw) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

ParsedJob parse_job(std::string_view path, std::string_view body)
{
    ParsedJob out;
    json_error_t err;
    std::unique_ptr<json_t, decltype(&json_decref)> j(json_loadb(body.data(), body.size(), 0, &err), json_decref);
    if (!j || !json_is_object(j.get())) {
        out.error = "the body is no JSON object";
        return out;
    }
    Job job;
    if (path == "/api/set") {
        const char *record = json_string_value(json_object_get(j.get(), "record"));
        if (record == nullptr || (strcmp(record, "mic") != 0 && strcmp(record, "aec") != 0)) {
            out.error = "\"record\" is \"mic\" or \"aec\"";
            return out;
        }
        job.kind = Job::Set;
        job.aec = strcmp(record, "aec") == 0;
        const char *name;
        json_t *v;
        // When "set" is missing or no object, the loop runs zero times and the empty list is
        // refused below. One bad value refuses the whole change: {"a": 3, "b": true} submits
        // nothing, not even a=3.
        json_object_foreach(json_object_get(j.get(), "set"), name, v)
        {
            auto text = value_text(v);
            // A '=' in the name would blur where the field ends: the name "a=1" with the value 2
            // would give "a=1=2".
            if (!text || strchr(name, '=') != nullptr) {
                out.error = std::string("\"set\": ") + name + " takes a number";
                return out;
            }
            job.assignments.push_back(std::string(name) + "=" + *text);
        }
        if (job.assignments.empty()) {
            out.error = "\"set\" names no field";
            return out;
        }
    } else if (path == "/api/volume") {
        const char *step = json_string_value(json_object_get(j.get(), "step"));
        if (step == nullptr || (strcmp(step, "up") != 0 && strcmp(step, "down") != 0)) {
            out.error = "\"step\" is \"up\" or \"down\"";
            return out;
        }
        job.kind = Job::Volume;
        job.up = strcmp(step, "up") == 0;
    } else if (path == "/api/micmute") {
        const json_t *on = json_object_get(j.get(), "on");
        if (!json_is_boolean(on)) {
            out.error = "\"on\" is true or false";
            return out;
        }
        job.kind = Job::MicMute;
        job.on = json_is_true(on);
    } else {
        out.status = 404;
        out.error = "no such change";
        return out;
    }
    out.job = std::move(job);
    return out;
}

// ---- the server ------------------------------------------------------------

struct HttpServer::Impl {
    // Lives from the first access() call to completed(). The mutex guards done and reply, which
    // the submit callback may write on another thread while the connection is suspended.
    struct Request {
        MHD_Connection *conn = nullptr;
        bool post = false;
        bool too_big = false;
        bool submitted = false;
        std::string path;
        std::string body;
        std::mutex m;
        bool done = false;
        Reply reply;
    };
    // Lives from open_stream() until the daemon calls free_stream(). suspended is read and written
    // under streams_m; what is still to be sent is pending from off onward.
    struct Stream {
        Impl *server;
        MHD_Connection *conn;
        Cursor cursor;
        std::string pending;
        size_t off = 0;
        bool suspended = false;
    };

    HttpConfig config;
    Hub &hub;
    Submit submit;
    int port = 0;
    MHD_Daemon *daemon = nullptr;
    std::string page;
    std::atomic<bool> stopping{false};
    std::mutex streams_m;
    std::list<Stream *> streams;

    Impl(HttpConfig c, Hub &h, Submit s) : config(std::move(c)), hub(h), submit(std::move(s)) {}

    // The daemon calls this once when the headers are in, again for the pieces of a body, with
    // size 0 at its end, and again after a resume. A null *ctx marks the first call; the Request
    // is stored there before begin() runs, so completed() frees it after a refusal too.
    static MHD_Result access(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                             const char *upload, size_t *upload_size, void **ctx)
    {
        auto *self = static_cast<Impl *>(cls);
        auto *r = static_cast<Request *>(*ctx);
        if (r == nullptr) {
            r = new Request;
            r->conn = c;
            *ctx = r;
            return self->begin(c, url, method, r);
        }
        return self->go_on(c, upload, upload_size, r);
    }

    static void completed(void *, MHD_Connection *, void **ctx, MHD_RequestTerminationCode)
    {
        delete static_cast<Request *>(*ctx);
        *ctx = nullptr;
    }

    MHD_Result begin(MHD_Connection *c, const char *url, const char *method, Request *r)
    {
        const char *host = header(c, "Host");
        if (!host_allowed(host, port))
            return refuse(c, MHD_HTTP_FORBIDDEN,
                          "this view answers only to its own address (an IP address or localhost, port " +
                              std::to_string(port) + ")");
        const std::string m = method;
        if (m == "GET" || m == "HEAD")
            return get(c, url);
        if (m != "POST")
            return refuse(c, MHD_HTTP_METHOD_NOT_ALLOWED, "GET, HEAD or POST");
        if (!origin_allowed(header(c, "Origin"), host))
            return refuse(c, MHD_HTTP_FORBIDDEN, "a page from another origin cannot change the device");
        if (!token_matches(header(c, kTokenHeader), config.token))
            return refuse(c, MHD_HTTP_FORBIDDEN, "a change needs the view's token");
        // Just an early way out: a chunked body has no Content-Length, and go_on() counts the
        // bytes that really arrive.
        if (const char *len = header(c, "Content-Length"); len != nullptr && strtoull(len, nullptr, 10) > config.max_body)
            return refuse(c, MHD_HTTP_CONTENT_TOO_LARGE, "a change is at most " + std::to_string(config.max_body) + " bytes");
        r->post = true;
        r->path = url;
        return MHD_YES;
    }

    MHD_Result go_on(MHD_Connection *c, const char *upload, size_t *upload_size, Request *r)
    {
        if (!r->post)
            return MHD_NO;
        // Setting *upload_size to 0 tells the daemon that the piece was consumed. An oversized
        // body is still taken in but not kept, so the refusal follows at its end: with a limit of
        // 4096, 4000 bytes held and 200 more set too_big.
        if (*upload_size > 0) {
            if (r->body.size() + *upload_size > config.max_body)
                r->too_big = true;
            else
                r->body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        if (r->too_big)
            return refuse(c, MHD_HTTP_CONTENT_TOO_LARGE, "a change is at most " + std::to_string(config.max_body) + " bytes");
        // After the resume the daemon calls again, also with size 0; without this flag the job
        // would be submitted a second time.
        if (!r->submitted) {
            ParsedJob p = parse_job(r->path, r->body);
            if (!p.job)
                return refuse(c, static_cast<unsigned>(p.status), p.error);
            r->submitted = true;
            // The device answers on its own thread; the connection waits
            // without holding the server's.
            MHD_suspend_connection(c);
            // The callback may run before submit() returns, and its resume must find the
            // connection already suspended, so the suspension comes first.
            submit(std::move(*p.job), [r](const Reply &reply) {
                MHD_Connection *conn;
                {
                    // The connection is copied and the lock released before the resume: from then
                    // on the server's thread may finish the request, and completed() may delete r
                    // along with its mutex.
                    std::lock_guard<std::mutex> g(r->m);
                    r->reply = reply;
                    r->done = true;
                    conn = r->conn;
                }
                MHD_resume_connection(conn);
            });
            return MHD_YES;
        }
        std::lock_guard<std::mutex> g(r->m);
        if (!r->done)
            return MHD_YES;
        return respond(c, static_cast<unsigned>(r->reply.status), r->reply.json, "application/json");
    }

    MHD_Result get(MHD_Connection *c, const std::string &url)
    {
        if (url == "/" || url == "/index.html")
            return respond(c, MHD_HTTP_OK, page, "text/html; charset=utf-8");
        if (url == "/live.js")
            return respond(c, MHD_HTTP_OK, kLivePageJs, "text/javascript; charset=utf-8");
        if (url == "/live.css")
            return respond(c, MHD_HTTP_OK, kLivePageCss, "text/css; charset=utf-8");
        if (url == "/api/state") {
            Cursor fresh;
            return respond(c, MHD_HTTP_OK, hub.event(fresh), "application/json");
        }
        if (url == "/events")
            return open_stream(c);
        return refuse(c, MHD_HTTP_NOT_FOUND, "no such page");
    }

    MHD_Result open_stream(MHD_Connection *c)
    {
        // The first text makes the browser reconnect 1000 ms after a loss; being in pending, it
        // goes out before the hub is looked at.
        auto *st = new Stream{this, c, {}, "retry: 1000\n\n"};
        MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 8192, &Impl::read_stream, st,
                                                            &Impl::free_stream);
        // Until a response exists nothing else owns the stream. Later free_stream() deletes it
        // when the response's last reference goes, also if queueing fails.
        if (r == nullptr) {
            delete st;
            return MHD_NO;
        }
        {
            std::lock_guard<std::mutex> g(streams_m);
            streams.push_back(st);
        }
        common_headers(r, "text/event-stream");
        MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ok;
    }

    // An event larger than max goes out over several calls: 20000 bytes with room for 8192 each
    // time leave as 8192, 8192 and 3616.
    static ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max)
    {
        auto *st = static_cast<Stream *>(cls);
        Impl *self = st->server;
        if (st->off >= st->pending.size()) {
            if (self->stopping)
                return MHD_CONTENT_READER_END_OF_STREAM;
            {
                // Under the streams' lock, so that a change between the
                // look and the suspension still wakes it.
                std::lock_guard<std::mutex> g(self->streams_m);
                // hub.version() takes the hub's lock inside streams_m. That order holds because
                // the hub lets go of its own lock before it calls wake_streams().
                if (st->cursor.started && self->hub.version() == st->cursor.version) {
                    st->suspended = true;
                    MHD_suspend_connection(st->conn);
                    return 0;
                }
            }
            // The empty line ends a server-sent event. The JSON must stay on one line, since a
            // line break in it would end the data field early.
            st->pending = "data: " + self->hub.event(st->cursor) + "\n\n";
            st->off = 0;
        }
        size_t n = std::min(max, st->pending.size() - st->off);
        memcpy(buf, st->pending.data() + st->off, n);
        st->off += n;
        return static_cast<ssize_t>(n);
    }

    static void free_stream(void *cls)
    {
        auto *st = static_cast<Stream *>(cls);
        {
            // Taken off the list under the lock, so that wake_streams() on another thread cannot
            // meet a deleted stream.
            std::lock_guard<std::mutex> g(st->server->streams_m);
            st->server->streams.remove(st);
        }
        delete st;
    }

    // Runs on the thread that changed the hub, or in stop(). Clearing the flag gives one resume
    // for one suspension; a stream still busy sending sees the new version once its text has run
    // out.
    void wake_streams()
    {
        std::lock_guard<std::mutex> g(streams_m);
        for (Stream *st : streams) {
            if (st->suspended) {
                st->suspended = false;
                MHD_resume_connection(st->conn);
            }
        }
    }
};

HttpServer::HttpServer(HttpConfig config, Hub &hub, Submit submit)
    : impl_(std::make_unique<Impl>(std::move(config), hub, std::move(submit))), alive_(std::make_shared<Alive>())
{
    Impl &s = *impl_;
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    const sockaddr *addr;
    // One internal thread serves the connections, so a callback that blocked would hold up the
    // others; MHD_ALLOW_SUSPEND_RESUME is what permits waiting by suspension instead.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    // Checked before the casts to uint16_t, where 65536 would wrap to 0 and mean any free port.
    if (s.config.port < 0 || s.config.port > 65535)
        throw Error(EXIT_USAGE, "a port is 0 to 65535, not " + std::to_string(s.config.port));
    if (inet_pton(AF_INET, s.config.address.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(s.config.port));
        addr = reinterpret_cast<const sockaddr *>(&a4);
    } else if (inet_pton(AF_INET6, s.config.address.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(s.config.port));
        addr = reinterpret_cast<const sockaddr *>(&a6);
        flags |= MHD_USE_IPv6;
    } else {
        throw Error(EXIT_USAGE, "--address takes an IPv4 or IPv6 address, not '" + s.config.address + "'");
    }
    s.page = replace_all(kLivePageHtml, "@TOKEN@", s.config.token_in_page ? s.config.token : "");
    s.daemon = MHD_start_daemon(flags, static_cast<uint16_t>(s.config.port), nullptr, nullptr, &Impl::access, &s,
                                MHD_OPTION_SOCK_ADDR, addr, MHD_OPTION_CONNECTION_TIMEOUT, s.config.idle_timeout_s,
                                MHD_OPTION_CONNECTION_LIMIT, s.config.max_connections,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024),
                                MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, &s, MHD_OPTION_END);
    if (s.daemon == nullptr)
        throw Error(EXIT_USAGE, "cannot listen on " + s.config.address + " port " + std::to_string(s.config.port) +
                                    " (in use?)");
    const MHD_DaemonInfo *info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    s.port = port_ = info != nullptr ? info->port : s.config.port;
    // The hub may outlive the server: its watcher finds the server gone.
    auto alive = alive_;
    alive->impl = impl_.get();
    // The watcher holds alive->m while it wakes the streams, so stop(), which needs the same mutex
    // to clear the pointer, waits for a wake under way.
    hub.on_change([alive] {
        std::lock_guard<std::mutex> g(alive->m);
        if (alive->impl != nullptr)
            alive->impl->wake_streams();
    });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop()
{
    // A second call finds no daemon and returns, so the destructor may follow an explicit stop().
    if (!impl_ || impl_->daemon == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(alive_->m);
        alive_->impl = nullptr;
    }
    impl_->stopping = true;
    // A suspended connection must be resumed before the daemon stops; the
    // streams then end.
    impl_->wake_streams();
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
}

}  // namespace kt800ctl::live
