// GET /metrics after real requests: the agent's routes, task handlers and
// image store, wired the way main wires them, count what they did.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/task.h"
#include "http_test_support.h"
#include "images/image_store.h"
#include "images/store_metrics.h"
#include "metrics/registry.h"
#include "support/log_capture.h"
#include "tasks/panel_server.h"
#include "tasks/task_metrics.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, deleted with everything in it when the object goes out of scope.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "metrics-route-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of `tmpl`; the path is
    // read only after that.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A .tar.gz of one file of `size` bytes, made by tar(1).
std::string archiveOf(const fs::path& dir, size_t size) {
  fs::create_directories(dir / "src");
  // The temporary stream is flushed and closed at the end of this statement, so tar sees the whole
  // file.
  std::ofstream(dir / "src" / "disk.img", std::ios::binary) << std::string(size, 'x');
  const std::string out = (dir / "image.tar.gz").string();
  // The paths are single-quoted for the shell. With -C, the archive holds just disk.img at its top
  // level.
  const std::string cmd = "tar -czf '" + out + "' -C '" + (dir / "src").string() + "' disk.img";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed");
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The boundary "XyZ" must match kFormHeader. The os_name field comes first, then the archive part,
// then the closing "--XyZ--".
std::string uploadBody(const std::string& osName, const std::string& archive) {
  std::string b;
  b += "--XyZ\r\nContent-Disposition: form-data; name=\"os_name\"\r\n\r\n" + osName + "\r\n";
  b += "--XyZ\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"image.tar.gz\"\r\n";
  b += "Content-Type: application/gzip\r\n\r\n" + archive + "\r\n--XyZ--\r\n";
  return b;
}
constexpr std::string_view kFormHeader = "Content-Type: multipart/form-data; boundary=XyZ\r\n";

// The value of the series `series` (name and labels, as rendered) in an
// exposition, or -1 when it is not there.
double valueOf(const std::string& text, const std::string& series) {
  // A newline is put before both the text and the series, so only a match at the start of a line
  // counts. The trailing space stops a series from matching a longer name that begins the same
  // way.
  const std::string head = "\n" + series + " ";
  const size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return -1;
  // `at` is an offset into "\n"+text, so one is subtracted to land in `text`. For text "a 1\nb 2"
  // and series "b": at=4, head.size()=3, and 4+3-1=6 is the '2'. stod stops at the next newline.
  return std::stod(text.substr(at + head.size() - 1));
}

TEST(MetricsRoute, CountsTheRequestsTasksAndUploadsThatRan) {
  testsupport::LogCapture log;  // the handlers' lines stay out of the output
  TempDir dir;
  tasktest::PanelServer panel;
  auto registry = std::make_shared<metrics::Registry>();
  // Both handler sets below share this TaskMetrics, so every task's counts land in the one
  // registry.
  auto taskMetrics = std::make_shared<tasks::TaskMetrics>(*registry);

  // Tasks run at once, on the test driver's machine "test"; hard reboots go
  // to a hypervisor that cannot be opened.
  api::TaskHandlers handlers = api::defaultTaskHandlers(
      {.panel = {.url = panel.url()}, .hypervisorURI = "test:///default", .metrics = taskMetrics});
  // Only the hard-reboot handler comes from a second set aimed at a socket that does not exist, so
  // that task fails to connect.
  handlers.rebootHardVM =
      api::defaultTaskHandlers({.hypervisorURI = "test+unix:///default?socket=/nonexistent/libvirt-sock", .metrics = taskMetrics})
          .rebootHardVM;
  // Runs admission and then the task on the calling thread. Each task, and any result post it
  // makes, is finished before POST /task answers.
  handlers.enqueue = [](queue::TaskFunc t, const queue::AdmitFunc& admit) {
    if (admit) admit();
    t();
    return true;
  };

  fs::create_directories(dir.path / "images");
  // The store's metrics go into the same registry as the tasks' and the routes'.
  auto store = std::make_shared<images::ImageStore>(
      images::StoreSettings{.root = (dir.path / "images").string(), .tempDir = dir.path.string()},
      std::make_shared<images::StoreMetrics>(*registry));
  apitest::TestServer srv([&](api::RouterOutputs out) {
    // Passing the registry as `.metrics` is what registers GET /metrics; without it the route
    // answers 404, as the last test shows.
    return api::SetupRouter({.tasks = handlers, .images = store, .metrics = registry}, std::move(out));
  });
  ASSERT_NE(srv.port, 0);

  // Builds a task body with task_id "t-<type>" and vm_id 1 around the given payload, and returns
  // only the status.
  auto task = [&](const std::string& type, const std::string& payload) {
    return apitest::call(srv.port, "POST", "/task",
                         R"({"task_id":"t-)" + type + R"(","vm_id":1,"type":")" + type + R"(","payload":)" +
                             payload + "}")
        .status;
  };
  EXPECT_EQ(task("reboot_vm", R"({"name":"test"})"), 202);           // success
  EXPECT_EQ(task("reboot_vm", R"({"name":"no-such-machine"})"), 202);  // not found
  EXPECT_EQ(task("reboot_hard_vm", R"({"name":"test"})"), 202);      // no hypervisor
  EXPECT_EQ(task("create_vm", R"({"name":"bad"})"), 202);            // no cpu: error, posted
  // Refused at once, so it counts as a 400 on /task but never as an accepted or finished task.
  EXPECT_EQ(task("resize_vm", "{}"), 400);                           // not accepted

  const std::string archive = archiveOf(dir.path / "work", 100000);
  EXPECT_EQ(apitest::call(srv.port, "POST", "/upload_os", uploadBody("debian", archive), kFormHeader).status, 200);
  // The name "../x" is refused. It counts as a rejected upload, and its archive bytes are not
  // added to the byte total.
  EXPECT_EQ(apitest::call(srv.port, "POST", "/upload_os", uploadBody("../x", archive), kFormHeader).status, 400);
  EXPECT_EQ(apitest::call(srv.port, "DELETE", "/delete_os/debian").status, 200);
  EXPECT_EQ(apitest::call(srv.port, "GET", "/ping").status, 200);
  // A path with no route is labelled "unmatched" in the request counts.
  EXPECT_EQ(apitest::call(srv.port, "GET", "/nowhere").status, 404);

  // The access line (and so the count) of the last request is written after
  // its answer; one more request and it is in.
  srv.access.wait(10);
  // Ten requests came before this one: five tasks, two uploads, one delete, the ping and the 404.
  const apitest::HttpResponse got = apitest::call(srv.port, "GET", "/metrics");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), std::string(metrics::kContentType));
  const std::string& m = got.body;

  // valueOf returns -1 for a missing series, so an expected 0, as for delete_vm, means the series
  // is present with value zero.
  struct Want {
    std::string series;
    double value;
  } wants[] = {
      {R"(agent_tasks_accepted_total{type="reboot_vm"})", 2},
      {R"(agent_tasks_accepted_total{type="reboot_hard_vm"})", 1},
      {R"(agent_tasks_accepted_total{type="create_vm"})", 1},
      {R"(agent_tasks_accepted_total{type="delete_vm"})", 0},
      {R"(agent_tasks_finished_total{type="reboot_vm",outcome="success"})", 1},
      {R"(agent_tasks_finished_total{type="reboot_vm",outcome="error"})", 1},
      {R"(agent_tasks_finished_total{type="reboot_hard_vm",outcome="error"})", 1},
      {R"(agent_tasks_finished_total{type="create_vm",outcome="error"})", 1},
      {R"(agent_task_duration_seconds_count{type="reboot_vm"})", 2},
      {R"(agent_task_duration_seconds_count{type="create_vm"})", 1},
      {R"(agent_result_posts_total{outcome="delivered"})", 1},
      {R"(agent_result_posts_total{outcome="failed"})", 0},
      {"agent_libvirt_connections_total", 3},
      {"agent_libvirt_connection_failures_total", 1},
      {R"(agent_os_uploads_total{outcome="success"})", 1},
      {R"(agent_os_uploads_total{outcome="rejected"})", 1},
      {R"(agent_os_deletions_total{outcome="success"})", 1},
      {"agent_extraction_duration_seconds_count", 1},
      {R"(agent_http_requests_total{method="POST",route="/task",code="202"})", 4},
      {R"(agent_http_requests_total{method="POST",route="/task",code="400"})", 1},
      {R"(agent_http_requests_total{method="POST",route="/upload_os",code="200"})", 1},
      {R"(agent_http_requests_total{method="DELETE",route="/delete_os/:name",code="200"})", 1},
      {R"(agent_http_requests_total{method="GET",route="/ping",code="200"})", 1},
      {R"(agent_http_requests_total{method="GET",route="unmatched",code="404"})", 1},
  };
  // A failure prints the series and the whole exposition.
  for (const Want& w : wants) EXPECT_EQ(valueOf(m, w.series), w.value) << w.series << "\n" << m;
  // The archive's bytes came in (the refused upload's were never read) and
  // the file's went out to disk.
  EXPECT_EQ(valueOf(m, "agent_upload_bytes_total"), archive.size());
  // This is the size of disk.img after extraction, as made by archiveOf.
  EXPECT_EQ(valueOf(m, "agent_extracted_bytes_total"), 100000);
  // The panel stub received exactly one request, which matches the one delivered result post.
  ASSERT_EQ(panel.requests().size(), 1u);
}

TEST(MetricsRoute, AbsentWithoutARegistry) {
  // With empty settings the router has no registry, so /metrics is never routed.
  apitest::TestServer srv([](api::RouterOutputs out) { return api::SetupRouter({}, std::move(out)); });
  EXPECT_EQ(apitest::call(srv.port, "GET", "/metrics").status, 404);
}

}  // namespace
