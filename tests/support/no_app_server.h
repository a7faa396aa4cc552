// A gateway session of the tests reaches no application server through the
// framework: the server-side hooks of its base do nothing.
#pragma once

#include <cstddef>

namespace support {

template <class Session>
class NoAppServer : public Session {
 public:
  using Session::Session;
  void onConnectAppServer() override {}
  void onConnectAppServerSocketError(const char*, size_t) override {}
  void onConnectAppServerError(const char*, size_t) override {}
  void onReadAppServer(const unsigned char*, size_t) override {}
  void onReadAppServerError(const char*, size_t) override {}
  void onWriteAppServer(const unsigned char*, size_t) override {}
  void onWriteAppServerError(const unsigned char*, size_t, const char*, size_t) override {}
  void onDisconnectAppServer() override {}
  void onAppServerContextQuitWithError(const char*, size_t) override {}
};

}  // namespace support
