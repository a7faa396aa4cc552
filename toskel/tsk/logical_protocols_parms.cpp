/*
 * Collects a connection's layer descriptions in call order and looks them up by type; the list
 * owns each description until it is destroyed.
 */
#include "tsk/logical_protocols_parms.h"

namespace Tessaro {

Logical_Protocols_Parms::~Logical_Protocols_Parms() {
  // Frees the descriptions alone: their destructor is empty, so the TLS context and HTTP settings
  // they point to stay with the caller.
  for (Logical_Protocol_Parm* p : m_parms) delete p;
}

void Logical_Protocols_Parms::addSSL(TSK_SSL_Context* context) {
  m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_SSL, context, nullptr));
  secure = 1;
}

void Logical_Protocols_Parms::addHTTP(HTTP_Parms* parms) {
  m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_HTTP, nullptr, parms));
}

void Logical_Protocols_Parms::addWebSocket(HTTP_Parms* parms) {
  m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_WEBSOCKET, nullptr, parms));
}

void Logical_Protocols_Parms::addAjax(HTTP_Parms* parms) {
  m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_AJAX, nullptr, parms));
}

void Logical_Protocols_Parms::addToskel() {
  m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_TOSKEL, nullptr, nullptr));
}

Logical_Protocol_Parm* Logical_Protocols_Parms::findProtocol(Protocol_Type_e type) const {
  // Matches the exact type, so a WebSocket description is not found as PROTOCOL_HTTP; of
  // duplicates, the lowest wins.
  for (Logical_Protocol_Parm* p : m_parms)
    if (p->type == type) return p;
  return nullptr;
}

}  // namespace Tessaro
