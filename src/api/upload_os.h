// The OS-image routes: POST /upload_os and DELETE /delete_os/:name.
//
// Both run on the request thread and answer when done. How they read the
// request:
//   - req.form().value("os_name") is the first value of a text field (or
//     nullptr); the whole form has been read before the handler runs.
//   - req.form().file("archive") is the first file part of that name, or an
//     error with the form reader's text. A FormFile is either in memory
//     (inMemory(), data()) or in a temporary file (path(), fd(): read with
//     pread, copy_file_range from fd() or link() path(); do not close fd()).
//     The temporary file is removed by the server after the answer is sent.
//   - req.param("name") is the decoded path segment of /delete_os/:name
//     (never empty, never holds "/").
// Answers are written with resp.json(status, {{"error", text}}).
//
// Images live in "/var/lib/olvane/os-images/<name>"; an upload unpacks a copy
// of its archive made in "/tmp". An upload or deletion for a name that
// another one is working on right now is refused with 409.
#pragma once

#include <string>

#include "api/http.h"

namespace api {

void uploadOSHandler(Request& req, Response& resp);
void deleteOSHandler(Request& req, Response& resp);

namespace testing {
// Test-only: the image store root (ending in "/") and the directory for the
// temporary archive copies. Set before any request is served.
void SetImageStoreRoot(std::string root);
void SetArchiveTempDir(std::string dir);
}  // namespace testing

}  // namespace api
