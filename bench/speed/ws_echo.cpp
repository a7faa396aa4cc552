// A WebSocket echo on the framework's HTTP layer, for run.sh: every frame is
// read, checked and reassembled by the layer, and each whole text or binary
// message goes back as it came. Serves on loopback until stdin closes.
//   speed_ws_echo <root> <port> [largest message in bytes, default 64 MiB]
#include <cstdio>
#include <cstdlib>

#include "../serve_http.h"

using namespace Tessaro;

namespace {

class EchoContext : public Context_t {
 public:
  using Context_t::Context_t;
  char type() override { return 0; }
  int execMessage(Message_t* m) override {
    const uint64_t h = primaryHandle.load();
    if (m->IoResult != 0) return 1;
    if (m->type == MSG_TYPE_ACCEPT) return HandleRead(h, 20480) == 0 ? 3 : 2;
    if (m->type != MSG_TYPE_READ) return 3;
    if (m->transferred == 0 && m->id.load() != 0) return 1;
    auto* http = dynamic_cast<LP_HTTP*>(findProtocol(h, PROTOCOL_HTTP, PROTOCOL_NONE));
    if (http == nullptr || HandleRead(h, 20480) != 0) return 2;
    if (http->subProtocolType() != PROTOCOL_WEBSOCKET) {
      // Anything but the upgrade (which the layer answers) is not served.
      http->response().addField("Content-Type", "text/plain");
      return HandleWrite(h, "ws only", 7) == 0 ? 3 : 2;
    }
    const int op = http->readOpCode();
    if (op != 1 && op != 2) return 3;  // control frames are the layer's
    http->writeOpCode(http->readDataType() == 1 ? LP_HTTP::WS_TEXT : LP_HTTP::WS_BINARY);
    return HandleWrite(h, m->data, m->transferred) == 0 ? 3 : 2;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <root> <port> [largest message]\n", argv[0]);
    return 2;
  }
  log_tsk::init(log_tsk::E, false, nullptr, 0, 0);
  LP_HTTP::registerLayer();
  HTTP_Parms parms;
  parms.maxBodySize = argc > 3 ? std::atoi(argv[3]) : 64 << 20;
  parms.sites.add("/", argv[1], "index.html", nullptr);
  return bench::serveUntilStdinCloses<EchoContext>(parms, argv[2]);
}
