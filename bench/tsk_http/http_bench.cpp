// Serves a folder over HTTP on loopback until stdin closes, for the load
// comparison of run.sh: tsk_http_bench <root> <port>.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tsk/context.h"
#include "tsk/log.h"
#include "tsk/logical_protocols.h"
#include "tsk/lp_http.h"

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

class FileManager : public Context_Manager_t {
 public:
  using Context_Manager_t::Context_Manager_t;
  ~FileManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new FileContext(this); }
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
  Logical_Protocols_Parms stack;
  stack.addHTTP(&parms);
  Message_Pool_t messages;
  Handle_Pool_t handles;
  FileManager manager(&messages, &handles);
  if (manager.start(std::atoi(argv[2]), 0, &stack, nullptr, false) != 0) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[2]);
    return 1;
  }
  std::printf("listening on %d\n", manager.getPort());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
