// The loopback server of the framework benches: contexts of type C behind
// the HTTP layer, on the port asked for, until stdin closes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tsk/context.h"
#include "tsk/log.h"
#include "tsk/logical_protocols.h"
#include "tsk/lp_http.h"

namespace bench {

template <class C>
class ContextsOf : public Tessaro::Context_Manager_t {
 public:
  using Tessaro::Context_Manager_t::Context_Manager_t;
  ~ContextsOf() override { stop(); }
  Tessaro::Context_t* allocNewContext(char) override { return new C(this); }
};

// Prints "listening on <port>" once it listens; 1 when it cannot.
template <class C>
int serveUntilStdinCloses(Tessaro::HTTP_Parms& parms, const char* port) {
  Tessaro::Logical_Protocols_Parms stack;
  stack.addHTTP(&parms);
  Tessaro::Message_Pool_t messages;
  Tessaro::Handle_Pool_t handles;
  ContextsOf<C> manager(&messages, &handles);
  if (manager.start(std::atoi(port), 0, &stack, nullptr, false) != 0) {
    std::fprintf(stderr, "cannot listen on port %s\n", port);
    return 1;
  }
  std::printf("listening on %d\n", manager.getPort());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace bench
