// The HTTP configuration of the server: parameters, sites, TLS and the two
// protocol stacks.
#include "lib/application.h"
#include "tsk/logical_protocols.h"

void Application::loadProtocols() {
  httpProtocols = new Tessaro::Logical_Protocols_Parms();
  framingProtocols = new Tessaro::Logical_Protocols_Parms();
}

Tessaro::HTTP_Status_t* Application::httpStatusTable() const { return nullptr; }

void Application::deleteProtocols() {
  delete httpProtocols;
  httpProtocols = nullptr;
  delete framingProtocols;
  framingProtocols = nullptr;
}
