// The OS-image routes: the form and the path segment in, the store's
// outcome out as JSON.
#include "api/upload_os.h"

#include <string>
#include <utility>

#include "images/image_name.h"
#include "logger/logger.h"

namespace api {
namespace {

void replyError(Response& resp, int status, const std::string& text) { resp.json(status, {{"error", text}}); }

// POST /upload_os, whatever the answer.
void answer(Request& req, Response& resp, images::ImageStore& store) {
  const std::string* osName = req.form().value("os_name");
  if (!osName || osName->empty()) return replyError(resp, 400, "os_name обязателен");
  if (!images::isValidImageName(*osName)) return replyError(resp, 400, "недопустимое имя ОС");
  auto part = req.form().file("archive");
  if (!part) return replyError(resp, 400, "не удалось получить архив: " + part.error().text());
  const FormFile& archive = **part;
  if (images::StoreMetrics* m = store.metrics()) m->received(archive.size());

  auto claim = store.claim(*osName);
  if (!claim) return replyError(resp, 409, images::ImageStore::busyText(*osName));
  if (!archive.lostReason().empty()) {
    // The part could not be kept while it arrived (no room for it).
    resp.recordError(archive.lostReason());
    return replyError(resp, 500, "не удалось сохранить файл");
  }
  const util::Status st = archive.inMemory()
                              ? store.install(*claim, archive.data())
                              : store.install(*claim, images::ArchiveFile{archive.path(), archive.fd()});
  if (!st) return replyError(resp, 500, st.error().text());
  LOGF("[upload_os] ОС %s успешно загружена и установлена", *osName);
  resp.json(200, {{"message", "ОС загружена"}});
}

// DELETE /delete_os/:name, whatever the answer.
void remove(Request& req, Response& resp, images::ImageStore& store) {
  const std::string name(req.param("name"));
  if (!images::isValidImageName(name)) return replyError(resp, 400, "недопустимое имя ОС");
  auto claim = store.claim(name);
  if (!claim) return replyError(resp, 409, images::ImageStore::busyText(name));
  if (util::Status st = store.remove(*claim); !st) return replyError(resp, 500, st.error().text());
  resp.json(200, {{"message", "ОС удалена"}});
}

}  // namespace

BodyPolicy uploadBodyPolicy(const images::ImageStore& store, uint64_t maxBytes) {
  FormPolicy form;
  form.keepFile = [](const Form& soFar, std::string_view field) {
    if (field != "archive") return false;  // never read by the handler
    const std::string* osName = soFar.value("os_name");
    return !osName || images::isValidImageName(*osName);
  };
  form.spillReserve = store.settings().minFree;
  return BodyPolicy{.kind = BodyPolicy::Kind::kForm,
                    .limit = maxBytes,
                    .tooLarge = [](Request&, Response& resp) {
                      replyError(resp, 413, "слишком большое тело запроса");
                    },
                    .form = std::move(form)};
}

Handler uploadOSHandler(std::shared_ptr<images::ImageStore> store) {
  return [store = std::move(store)](Request& req, Response& resp) {
    answer(req, resp, *store);
    if (images::StoreMetrics* m = store->metrics()) m->upload(resp.status());
  };
}

Handler deleteOSHandler(std::shared_ptr<images::ImageStore> store) {
  return [store = std::move(store)](Request& req, Response& resp) {
    remove(req, resp, *store);
    if (images::StoreMetrics* m = store->metrics()) m->deletion(resp.status());
  };
}

}  // namespace api
