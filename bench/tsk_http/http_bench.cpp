// Serves a folder over HTTP on loopback until stdin closes, for the load
// comparison of run.sh: tsk_http_bench <root> <port>.
#include <cstdio>

#include "../serve_http.h"

using namespace Tessaro;

namespace {

// Hands every file back to the layer and asks for the next request.
class FileContext : public Context_t {
 public:
  using Context_t::Context_t;
  char type() override { return 0; }
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    if (m->IoResult != 0) return 1;
    if (m->type == MSG_TYPE_ACCEPT) return HandleRead(h, 20480) == 0 ? 3 : 2;
    if (m->type == MSG_TYPE_READ) {
      if (m->transferred == 0 && m->id.load() != 0) return 1;
      return HandleRead(h, 20480) == 0 ? 3 : 2;
    }
    return 3;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root> <port>\n", argv[0]);
    return 2;
  }
  log_tsk::init(log_tsk::E, false, nullptr, 0, 0);
  LP_HTTP::registerLayer();
  HTTP_Parms parms;
  parms.contentTypes["html"] = "text/html";
  parms.contentTypes["txt"] = "text/plain";
  parms.sites.add("/", argv[1], "index.html", nullptr);
  return bench::serveUntilStdinCloses<FileContext>(parms, argv[2]);
}
