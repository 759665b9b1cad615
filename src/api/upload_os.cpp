// The OS-image routes: the form and the path segment in, the store's
// outcome out as JSON.
#include "api/upload_os.h"

#include <string>
#include <utility>

#include "logger/logger.h"
#include "util/lexical_path.h"

namespace api {
namespace {

// It returns void, so each check in the handlers can reply and leave in one statement, as `return
// replyError(...)`.
void replyError(Response& resp, int status, const std::string& text) { resp.json(status, {{"error", text}}); }

}  // namespace

Handler uploadOSHandler(std::shared_ptr<images::ImageStore> store) {
  return [store = std::move(store)](Request& req, Response& resp) {
    // value gives a pointer, which is null when the form has no such field. A missing name and an
    // empty name both end in the same 400.
    const std::string* osName = req.form().value("os_name");
    if (!osName || osName->empty()) return replyError(resp, 400, "os_name обязателен");
    // The name must pass util::isPlainPathElement before the store sees it. Deletion applies the
    // same check to its path segment.
    if (!util::isPlainPathElement(*osName)) return replyError(resp, 400, "недопустимое имя ОС");

    auto part = req.form().file("archive");
    if (!part) return replyError(resp, 400, "не удалось получить архив: " + part.error().text());
    const FormFile& archive = **part;

    // A failed claim means another upload or deletion of this name holds it, which gives 409. A
    // successful claim stays in scope until the reply and is handed to install.
    auto claim = store->claim(*osName);
    if (!claim) return replyError(resp, 409, images::ImageStore::busyText(*osName));

    // A part the form kept in memory is installed from its bytes. A part spilled to a temporary
    // file is installed from its path and open descriptor instead.
    const util::Status st = archive.inMemory()
                                ? store->install(*claim, archive.data())
                                : store->install(*claim, images::ArchiveFile{archive.path(), archive.fd()});
    if (!st) return replyError(resp, 500, st.error().text());

    LOGF("[upload_os] ОС %s успешно загружена и установлена", *osName);
    resp.json(200, {{"message", "ОС загружена"}});
  };
}

// There is no body to read. The name comes from the path, then the same name check and claim as
// the upload guard the removal.
Handler deleteOSHandler(std::shared_ptr<images::ImageStore> store) {
  return [store = std::move(store)](Request& req, Response& resp) {
    const std::string name(req.param("name"));
    if (!util::isPlainPathElement(name)) return replyError(resp, 400, "недопустимое имя ОС");

    auto claim = store->claim(name);
    if (!claim) return replyError(resp, 409, images::ImageStore::busyText(name));

    if (util::Status st = store->remove(*claim); !st) return replyError(resp, 500, st.error().text());
    resp.json(200, {{"message", "ОС удалена"}});
  };
}

}  // namespace api
