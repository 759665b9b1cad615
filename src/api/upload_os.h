// The OS-image routes: POST /upload_os and DELETE /delete_os/:name, the HTTP
// side of images::ImageStore.
//
//   auto store = std::make_shared<images::ImageStore>(images::StoreSettings{});
//   router.handle("POST", "/upload_os", api::uploadOSHandler(store), {BodyPolicy::Kind::kForm});
//   router.handle("DELETE", "/delete_os/:name", api::deleteOSHandler(store));
//
// Both run on the request thread and answer when done. The upload takes the
// text field "os_name" and the file part "archive" of a multipart form;
// deletion takes the path segment. Answers: 200 {"message":"ОС загружена"} /
// {"message":"ОС удалена"}; 400 {"error":"os_name обязателен"}, "недопустимое
// имя ОС", "не удалось получить архив: ..."; 409 while another upload or
// deletion of the same name runs; 500 with the store's error text.
#pragma once

#include <memory>

#include "api/http.h"
#include "images/image_store.h"

namespace api {

Handler uploadOSHandler(std::shared_ptr<images::ImageStore> store);
Handler deleteOSHandler(std::shared_ptr<images::ImageStore> store);

}  // namespace api
