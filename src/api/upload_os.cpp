// PLACEHOLDER: the OS-image handlers are written separately; this file only
// lets the router link until they land. Both answer 500 "not implemented".
#include "api/upload_os.h"

namespace api {

void uploadOSHandler(Request&, Response& resp) { resp.json(500, {{"error", "not implemented"}}); }

void deleteOSHandler(Request&, Response& resp) { resp.json(500, {{"error", "not implemented"}}); }

}  // namespace api
