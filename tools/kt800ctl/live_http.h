// The live view's HTTP side, over libmicrohttpd: the page, its script and
// style (built into the program), the stream of events (server-sent events),
// the state as JSON, and the changes a page asks for.
//
// Who may do what. Every request must name this server in its Host header by
// an IP address or "localhost" with the server's port, so that a page whose
// name was made to point at this machine (DNS rebinding) is refused. A change
// (POST) must carry the session's token, which only the page served here
// holds, and if it has an Origin header it must be this server's own: a page
// from another origin, in the same browser, cannot change a setting. Every
// refusal is a 403.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/kt800ctl/live_device.h"
#include "tools/kt800ctl/live_state.h"

namespace kt800ctl::live {

struct HttpConfig {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 address
    int port = 8800;                     // 0: any free port
    std::string token;
    // On the loopback address the page carries the token; elsewhere the user
    // gives it (the page's address with #token=...).
    bool token_in_page = true;
    size_t max_body = 4096;
    unsigned idle_timeout_s = 10;  // a connection silent this long mid-request is closed
    unsigned max_connections = 256;
};

using Submit = std::function<void(Job, std::function<void(const Reply &)>)>;

class HttpServer {
public:
    // Listens at once; Error(EXIT_USAGE) for an address that is no IP
    // address or a port it cannot listen on.
    HttpServer(HttpConfig config, Hub &hub, Submit submit);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const { return port_; }
    // Ends the event streams and stops serving. Every change submitted must
    // have been answered first.
    void stop();

private:
    struct Impl;
    struct Alive {
        std::mutex m;
        Impl *impl = nullptr;
    };
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<Alive> alive_;
    int port_ = 0;
};

// The checks, alone. `host` and `origin` are the header values (null when
// absent).
bool is_loopback(const std::string &address);
bool host_allowed(const char *host, int port);
bool origin_allowed(const char *origin, const char *host);
bool token_matches(const char *given, const std::string &token);
// A new token: 32 random bytes in hex.
std::string new_token();

// A change from its path and JSON body: the job, or why it is refused.
struct ParsedJob {
    std::optional<Job> job;
    int status = 400;  // when there is no job: 404 for a path that takes none
    std::string error;
};
ParsedJob parse_job(std::string_view path, std::string_view body);

}  // namespace kt800ctl::live
