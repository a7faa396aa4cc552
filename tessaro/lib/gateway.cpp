#include "lib/gateway.h"

#include "tsk/context.h"
#include "tsk/session.h"

namespace {

using namespace Tessaro;

// Takes the connection and ends it at once.
class AcceptOnlyContext : public Context_t {
 public:
  explicit AcceptOnlyContext(Context_Manager_t* manager) : Context_t(manager) {}
  char type() override { return 0; }
  int execMessage(Message_t*) override { return Toskel::CONTEXT_EVALUATE_DONE; }
};

class AcceptOnlyManager : public Context_Manager_t {
 public:
  AcceptOnlyManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool)
      : Context_Manager_t(messagePool, handlePool) {}
  ~AcceptOnlyManager() override { stop(); }
  Context_t* allocNewContext(char) override { return new AcceptOnlyContext(this); }
};

}  // namespace

Session_Manager_t* makeSessionManager(const std::string&, int, int, uint64_t sessionTimeout, uint64_t,
                                      int, uint64_t garbageTimeout, HTTP_Status_t*) {
  auto* manager = new Session_Manager_t();
  manager->setSessionTimeoutInSec(sessionTimeout);
  manager->setGarbageTimeoutInSec(garbageTimeout);
  return manager;
}

Context_Manager_t* makeContextManager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                      Session_Manager_t*, HTTP_Parms*, Logical_Protocols_Parms*,
                                      const std::string&, const std::string&, bool) {
  return new AcceptOnlyManager(messagePool, handlePool);
}
