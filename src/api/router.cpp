// Route matching, failure recovery and the access line.
#include "api/router.h"

#include <execinfo.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/write_all.h"

namespace api {
namespace {

bool stdoutIsColorTerminal() {
  const char* term = std::getenv("TERM");
  // TERM=dumb turns colours off even on a terminal.
  if (term && std::string_view(term) == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  // Callers pass text that starts with '/'; resolve checks this before calling.
  path.remove_prefix(1);  // leading '/'
  for (;;) {
    const size_t slash = path.find('/');
    // A trailing slash yields a final empty segment: "/ping/" gives {"ping", ""} and "/" gives
    // {""}. So "/ping/" cannot match "/ping" by count and reaches the redirect check instead.
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segs;
    path.remove_prefix(slash + 1);
  }
}

// Percent-escapes a decoded path for a Location header.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Letters, digits and the listed characters pass through; everything else is escaped byte by
    // byte. For example, a space becomes "%20" and a decoded '?' becomes "%3F", so it cannot start
    // a query in the Location.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Headers whose values are secrets and never printed.
bool secretHeader(std::string_view name) {
  for (std::string_view s : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    // The lengths must be equal, so a header that only starts with a secret name, such as
    // "Cookie2", is still printed.
    if (name.size() == s.size() && ::strncasecmp(name.data(), s.data(), s.size()) == 0) return true;
  }
  return false;
}

}  // namespace

RouterOutputs RouterOutputs::standard() {
  return {.access = [](std::string_view s) { (void)util::writeAll(STDOUT_FILENO, s); },
          .report = [](std::string_view s) { (void)util::writeAll(STDERR_FILENO, s); },
          .color = stdoutIsColorTerminal()};
}

Router::Router(RouterOutputs outputs) : out_(std::move(outputs)) {}

void Router::handle(std::string method, std::string_view pattern, Handler handler, BodyPolicy body,
                    Access access) {
  Route r;
  r.access = access;
  r.method = std::move(method);
  for (std::string_view seg : splitPath(pattern)) r.segments.emplace_back(seg);
  r.handler = std::move(handler);
  r.body = std::move(body);
  routes_.push_back(std::move(r));
}

Router::Resolution Router::resolve(std::string_view method, std::string_view path,
                                   std::string_view rawQuery) const {
  Resolution res;
  if (path.empty() || path[0] != '/') return res;

  auto match = [&](std::string_view p, Resolution& out) {
    const std::vector<std::string_view> segs = splitPath(p);
    // The first registered route that matches wins, so the order of handle calls decides between
    // overlapping patterns such as "/tasks/:id" and "/tasks/all".
    for (const Route& r : routes_) {
      if (r.method != method || r.segments.size() != segs.size()) continue;
      bool ok = true;
      std::vector<std::pair<std::string, std::string>> params;
      for (size_t i = 0; i < segs.size() && ok; ++i) {
        const std::string& want = r.segments[i];
        if (!want.empty() && want[0] == ':') {
          // A parameter refuses an empty segment: "/tasks/" splits into {"tasks", ""} and does not
          // match "/tasks/:task_id".
          ok = !segs[i].empty();
          params.emplace_back(want.substr(1), segs[i]);
        } else {
          ok = want == segs[i];
        }
      }
      if (!ok) continue;
      out.route = &r;
      out.params = std::move(params);
      return true;
    }
    return false;
  };

  if (match(path, res)) {
    res.kind = Resolution::Kind::kRoute;
    return res;
  }
  // "/" itself is excluded, since stripping its slash would leave an empty path. Example: a GET
  // for "/ping/" with query "x=1" gets a 301 to "/ping?x=1".
  if (path.size() > 1 && path.back() == '/') {
    Resolution other;
    const std::string_view bare = path.substr(0, path.size() - 1);
    if (match(bare, other)) {
      res.kind = Resolution::Kind::kRedirect;
      // 307 tells the client to repeat the same method and body; with 301, clients may switch to
      // GET.
      res.status = method == "GET" ? 301 : 307;
      res.location = escapePath(bare);
      if (!rawQuery.empty()) res.location.append("?").append(rawQuery);
    }
  }
  return res;
}

void Router::notFound(Response& resp) { resp.send(404, "text/plain", "404 page not found"); }

void Router::serve(const Route& route, Request& req, Response& resp) const {
  std::string fault;
  try {
    route.handler(req, resp);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }

  // The handler failed: the client gets a bare 500, the operator a report.
  std::vector<std::string> errors = resp.errors();
  // A fresh Response drops any status, headers and partial body the handler set; the recorded
  // errors are carried over for the access line.
  resp = Response();
  for (auto& e : errors) resp.recordError(std::move(e));
  resp.send(500, "", "");

  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  // Local time formatted as YYYY/MM/DD - HH:MM:SS.
  std::snprintf(when, sizeof when, "%04d/%02d/%02d - %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string report = "[Recovery] ";
  report += when;
  report += " handler failed:\n";
  report += req.method() + " " + req.path() + (req.rawQuery().empty() ? "" : "?" + req.rawQuery()) + "\n";
  for (const auto& [name, value] : req.headers()) {
    // The header name is kept and its value replaced by "*".
    report += name + ": " + (secretHeader(name) ? std::string("*") : value) + "\n";
  }
  report += "\n" + fault + "\n";
  void* frames[48];
  // Taken after the exception was caught, so the trace shows serve and its callers, not the point
  // of the throw; at most 48 frames.
  const int n = ::backtrace(frames, 48);
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) report += std::string("  ") + names[i] + "\n";
    // backtrace_symbols returns all the strings in one malloc'd block, so a single free releases
    // them.
    std::free(names);  // NOLINT: allocated by backtrace_symbols
  }
  if (out_.report) out_.report(report);
}

void Router::logAccess(const AccessRecord& rec) const {
  if (out_.access) out_.access(formatAccessLine(rec, out_.color));
}

}  // namespace api
