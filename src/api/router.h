// The router of the HTTP layer: routes by method and path, and the
// behaviour around every route handler. The agent's own table is routes.h.
//
//   auto router = std::make_shared<api::Router>();  // access lines to stdout
//   router->handle("GET", "/ping", pingHandler);
//   util::Status s = api::listenAndServe(":8080", router);
//
// Routes are matched by method and exact, case-sensitive path (percent-
// decoded, not cleaned); a ":name" segment takes one non-empty segment.
// Around every route handler the router
//   - writes one access line per request to standard output,
//   - turns a handler that throws into a 500 with an empty body and a report
//     on standard error, and keeps serving;
// and for requests that match no route it answers 404 "404 page not found"
// (text/plain; HEAD and OPTIONS included, never 405), or redirects a path
// that only has an extra trailing slash: 301 for GET, 307 otherwise, query
// kept, no access line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/access_log.h"
#include "api/http.h"

namespace api {

// How a route takes the request body.
struct BodyPolicy {
  enum class Kind {
    kNone,   // the body is read and dropped
    kWhole,  // the body is collected into Request::body()
    kForm,   // the body is parsed into Request::form()
  };
  Kind kind = Kind::kNone;
  // kWhole: the largest body accepted; a larger one is answered by
  // `tooLarge` without running the handler and without reading the rest.
  uint64_t limit = 0;
  Handler tooLarge;
};

// Who may use a route when the server requires a bearer token
// (server_security.h): everyone, or only requests that carry it. Client
// certificates, when the server asks for them, hold for every route.
enum class Access { kAuthenticated, kOpen };

// Where the router writes: access lines, reports of failed handlers.
struct RouterOutputs {
  using Sink = std::function<void(std::string_view)>;
  Sink access;         // one access line (and its error lines) per request; empty: none
  Sink report;         // a failed handler's report; empty: none
  bool color = false;  // ANSI colours in access lines

  // Standard output and standard error; colours when standard output is a
  // terminal and TERM is not "dumb".
  static RouterOutputs standard();
};

class Router {
 public:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "ping", ":name", ...
    Handler handler;
    BodyPolicy body;
    Access access = Access::kAuthenticated;
  };

  // Where a request goes.
  struct Resolution {
    enum class Kind { kRoute, kRedirect, kNotFound };
    Kind kind = Kind::kNotFound;
    const Route* route = nullptr;                              // kRoute
    std::vector<std::pair<std::string, std::string>> params;   // kRoute
    int status = 0;                                            // kRedirect
    std::string location;                                      // kRedirect
  };

  explicit Router(RouterOutputs outputs = RouterOutputs::standard());

  // Adds a route; `pattern` starts with "/".
  void handle(std::string method, std::string_view pattern, Handler handler, BodyPolicy body = {},
              Access access = Access::kAuthenticated);

  Resolution resolve(std::string_view method, std::string_view path, std::string_view rawQuery) const;

  // Runs the route's handler with failure recovery.
  void serve(const Route& route, Request& req, Response& resp) const;

  // Fills the answer for a request that matches no route.
  static void notFound(Response& resp);

  // Writes the access line (and its error lines).
  void logAccess(const AccessRecord& rec) const;

 private:
  std::vector<Route> routes_;
  RouterOutputs out_;
};

}  // namespace api
