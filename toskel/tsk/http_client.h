// Client mode of the HTTP layer (http_client.cpp): an outgoing connection
// sends requests, or a WebSocket handshake, and reads the answers.
#pragma once

#include <string>

#include "tsk/http_fields.h"

namespace Tessaro {

// The request an outgoing connection sends next.
struct HttpClientState {
  std::string m_requestTarget = "/";  // the path of the next request line
  std::string m_expectedAccept;       // the handshake's Sec-WebSocket-Accept
  HTTP_Fields_s m_outFormFields;      // form fields sent after the connection line
  std::string m_outFormString;
  std::string m_peerText;   // "address:port" of the server
  std::string m_localText;  // and of this end
};

}  // namespace Tessaro
