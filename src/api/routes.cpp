// The agent's routing table.
#include "api/routes.h"

#include <utility>

#include "api/task_status.h"
#include "api/upload_os.h"

namespace api {

void pingHandler(Request&, Response& resp) { resp.json(200, {{"status", "pong"}}); }

std::shared_ptr<Router> SetupRouter(AgentRoutes routes, RouterOutputs outputs) {
  auto r = std::make_shared<Router>(std::move(outputs));
  // The panel's health check needs no token.
  r->handle("GET", "/ping", pingHandler, {}, Access::kOpen);
  r->handle("POST", "/task", taskHandler(std::move(routes.tasks)),
            BodyPolicy{BodyPolicy::Kind::kWhole, kMaxTaskBody, taskTooLargeHandler});
  if (routes.journal) r->handle("GET", "/tasks/:task_id", taskStatusHandler(routes.journal));
  r->handle("POST", "/upload_os", uploadOSHandler(routes.images), BodyPolicy{BodyPolicy::Kind::kForm});
  r->handle("DELETE", "/delete_os/:name", deleteOSHandler(routes.images));
  return r;
}

}  // namespace api
