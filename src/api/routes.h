// The agent's routing table: what the panel can ask of it.
//
//   api::AgentRoutes routes{.tasks = api::defaultTaskHandlers(env), .images = store};
//   auto router = api::SetupRouter(std::move(routes));
//   util::Status s = api::listenAndServe(listen, router);
//
//   GET    /ping              {"status":"pong"}  (open: no token needed)
//   POST   /task              task intake (task.h)
//   GET    /tasks/:task_id    task status (task_status.h), with a journal
//   POST   /upload_os         OS image upload (upload_os.h)
//   DELETE /delete_os/:name   OS image removal (upload_os.h)
//   GET    /metrics           the registry in Prometheus' text format, with
//                             every answered request counted (when
//                             AgentRoutes::metrics is set)
#pragma once

#include <memory>

#include "api/http.h"
#include "api/router.h"
#include "api/task.h"
#include "api/upload_os.h"
#include "images/image_store.h"
#include "metrics/registry.h"

namespace api {

// What the routes act on: the task handlers and their queue, the image
// store and the bound of an upload's body, and the metrics that GET /metrics
// shows (none: no such route).
struct AgentRoutes {
  TaskHandlers tasks;
  std::shared_ptr<images::ImageStore> images;
  uint64_t uploadMaxBytes = kDefaultUploadMaxBytes;
  std::shared_ptr<metrics::Registry> metrics;
  std::shared_ptr<queue::TaskJournal> journal;  // none: no status route (tests)
};

void pingHandler(Request& req, Response& resp);

// GET /metrics: 200 with `registry` rendered, Content-Type metrics::kContentType.
Handler metricsHandler(std::shared_ptr<const metrics::Registry> registry);

// The routes over `routes`, writing to `outputs`.
std::shared_ptr<Router> SetupRouter(AgentRoutes routes, RouterOutputs outputs = RouterOutputs::standard());

}  // namespace api
