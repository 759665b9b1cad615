// The OS-image routes: POST /upload_os and DELETE /delete_os/:name, the HTTP
// side of images::ImageStore.
//
//   auto store = std::make_shared<images::ImageStore>(images::StoreSettings{});
//   router.handle("POST", "/upload_os", api::uploadOSHandler(store), api::uploadBodyPolicy(*store, maxBytes));
//   router.handle("DELETE", "/delete_os/:name", api::deleteOSHandler(store));
//
// Both run on the request thread and answer when done. The upload takes the
// text field "os_name" and the file part "archive" of a multipart form;
// deletion takes the path segment. Answers: 200 {"message":"ОС загружена"} /
// {"message":"ОС удалена"}; 400 {"error":"os_name обязателен"}, "недопустимое
// имя ОС" (see images/image_name.h), "не удалось получить архив: ..."; 409
// while another upload or deletion of the same name runs; 413 {"error":
// "слишком большое тело запроса"} for a body over the bound; 500 with the
// store's error text.
//
// Of the form only the first "archive" file part is stored, and only while
// the "os_name" read before it (if any) is a valid name: an archive that
// follows an invalid name is read and dropped, and the answer is the one for
// the name, after the whole body.
#pragma once

#include <memory>

#include "api/http.h"
#include "api/router.h"
#include "images/image_store.h"

namespace api {

// The largest upload body by default (upload_max_bytes).
inline constexpr uint64_t kDefaultUploadMaxBytes = 64ull << 30;

// How POST /upload_os takes its body: a form of at most `maxBytes`, with the
// archive kept as described above and spilled parts leaving the store's
// free-space reserve on the temporary directory.
BodyPolicy uploadBodyPolicy(const images::ImageStore& store, uint64_t maxBytes);

Handler uploadOSHandler(std::shared_ptr<images::ImageStore> store);
Handler deleteOSHandler(std::shared_ptr<images::ImageStore> store);

}  // namespace api
