// The agent's routing table.
#include "api/routes.h"

#include <utility>

#include "api/task_status.h"
#include "api/upload_os.h"

namespace api {

void pingHandler(Request&, Response& resp) { resp.json(200, {{"status", "pong"}}); }

Handler metricsHandler(std::shared_ptr<const metrics::Registry> registry) {
  // The registry is held by shared pointer in the closure, so it lives as long as the handler
  // does.
  return [registry = std::move(registry)](Request&, Response& resp) {
    resp.send(200, std::string(metrics::kContentType), registry->render());
  };
}

std::shared_ptr<Router> SetupRouter(AgentRoutes routes, RouterOutputs outputs) {
  // The request counter, labelled by method, route and status code, exists only when a registry is
  // given.
  if (routes.metrics) {
    outputs.requests = &routes.metrics->counter("agent_http_requests_total",
                                                "Answered HTTP requests by method, route and status code.",
                                                {"method", "route", "code"});
  }
  auto r = std::make_shared<Router>(std::move(outputs));
  // The panel's health check needs no token.
  r->handle("GET", "/ping", pingHandler, {}, Access::kOpen);
  // Task bodies are collected whole up to kMaxTaskBody; a larger one is answered by
  // taskTooLargeHandler, and the task handler does not run.
  r->handle("POST", "/task", taskHandler(std::move(routes.tasks)),
            BodyPolicy{BodyPolicy::Kind::kWhole, kMaxTaskBody, taskTooLargeHandler});
  if (routes.journal) r->handle("GET", "/tasks/:task_id", taskStatusHandler(routes.journal));
  // Without an image store the route is still registered, as a form bounded by uploadMaxBytes, so
  // the path keeps answering instead of giving 404.
  r->handle("POST", "/upload_os", uploadOSHandler(routes.images),
            routes.images ? uploadBodyPolicy(*routes.images, routes.uploadMaxBytes)
                          : BodyPolicy{.kind = BodyPolicy::Kind::kForm, .limit = routes.uploadMaxBytes});
  r->handle("DELETE", "/delete_os/:name", deleteOSHandler(routes.images));
  // Guarded like every route but /ping once the API has authentication.
  if (routes.metrics) r->handle("GET", "/metrics", metricsHandler(routes.metrics));
  return r;
}

}  // namespace api
