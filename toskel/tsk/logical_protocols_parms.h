// Description of the protocol stack that every connection of a listener
// gets: an ordered list of layer descriptions, bottom first.
#pragma once

#include <cstdint>
#include <vector>

namespace Tessaro {

class HTTP_Parms;
class TSK_SSL_Context;

// The kind of a layer and of a layer description. As a sub-type given to
// findProtocol, 0 matches any sub-type.
enum Protocol_Type_e : int32_t {
  PROTOCOL_NONE = 0,
  PROTOCOL_SSL = 1,
  PROTOCOL_HTTP = 2,
  PROTOCOL_WEBSOCKET = 3,
  PROTOCOL_AJAX = 4,
  PROTOCOL_TOSKEL = 5,
};

// One layer description: type 1 holds the server's TLS context (not owned),
// types 2 to 4 the HTTP settings (not owned), type 5 nothing.
class Logical_Protocol_Parm {
 public:
  Logical_Protocol_Parm(Protocol_Type_e t, TSK_SSL_Context* ssl, HTTP_Parms* http) : type(t), ssl(ssl), http(http) {}
  virtual ~Logical_Protocol_Parm() {}

  Protocol_Type_e type;
  TSK_SSL_Context* ssl;
  HTTP_Parms* http;
};

class Logical_Protocols_Parms {
 public:
  Logical_Protocols_Parms() = default;
  virtual ~Logical_Protocols_Parms();
  Logical_Protocols_Parms(const Logical_Protocols_Parms&) = delete;
  Logical_Protocols_Parms& operator=(const Logical_Protocols_Parms&) = delete;

  // Each appends at the top: the first added is the bottom layer, so a TLS
  // description goes before the HTTP one.
  void addSSL(TSK_SSL_Context* context);  // also sets the secure flag
  void addHTTP(HTTP_Parms* parms);
  void addWebSocket(HTTP_Parms* parms);
  void addAjax(HTTP_Parms* parms);
  void addToskel();

  // The first description of that type, or null.
  Logical_Protocol_Parm* findProtocol(Protocol_Type_e type) const;
  const std::vector<Logical_Protocol_Parm*>& getParms() const { return m_parms; }

  unsigned char secure2 = 0;  // copied into each stack; nothing sets it
  unsigned char secure = 0;   // set by addSSL

 private:
  std::vector<Logical_Protocol_Parm*> m_parms;
};

}  // namespace Tessaro
