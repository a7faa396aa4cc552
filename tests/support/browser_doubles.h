// Doubles of the browser side of a session: a connection that records what
// is written to it, and the table of connections a session takes them from.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/browser_connection.h"

namespace support {

using Tessaro::BrowserConnection;
using Tessaro::BrowserConnections;
using Tessaro::HTTP_Connection;

// One recorded write: writeJson leaves bytes empty and writeBuffer leaves json empty, so a
// zero-length buffer leaves both empty.
struct Written {
  std::string json;  // printed document, or empty for a buffer
  std::string bytes;
  int32_t status;
  HTTP_Connection connection;
};

// Each write is recorded before ok is returned, so with ok set to false a test still finds the
// attempt in writes. Pings succeed whatever ok says.
class FakeConnection : public BrowserConnection {
 public:
  FakeConnection(uint64_t id, bool ws) : id_(id), ws_(ws) {}
  uint64_t contextId() const override { return id_; }
  bool isWebSocket() const override { return ws_; }
  bool writeJson(const cJSON* doc, int32_t status, HTTP_Connection c) override {
    char* text = cJSON_PrintUnformatted(doc);
    // The string member copies the printed text, which is why cJSON's own buffer can be freed
    // right after.
    writes.push_back({text, "", status, c});
    cJSON_free(text);
    return ok;
  }
  bool writeBuffer(const unsigned char* b, uint64_t n, int32_t status, HTTP_Connection c) override {
    writes.push_back({"", std::string(reinterpret_cast<const char*>(b), n), status, c});
    return ok;
  }
  bool writePing() override {
    ++pings;
    return true;
  }
  void fireWriteNotification() override { ++notifications; }
  std::string errorText() const override { return "broken pipe"; }

  std::vector<Written> writes;
  int notifications = 0;
  int pings = 0;
  bool ok = true;

 private:
  uint64_t id_;
  bool ws_;
};

// The map holds plain pointers that are not deleted here, so whoever fills it keeps the
// connections alive.
class FakeConnections : public BrowserConnections {
 public:
  BrowserConnection* find(uint64_t id) override {
    auto it = conns.find(id);
    return it != conns.end() ? it->second : nullptr;
  }
  BrowserConnection* take(uint64_t id, Reason& reason) override {
    BrowserConnection* c = find(id);
    // A missing id wins over busy: an unknown id gives NOT_FOUND even while busy is true. Taking
    // does not set busy, so the same id can be taken twice in a row, and taken then reads 2.
    reason = c == nullptr ? NOT_FOUND : busy ? ALREADY_LOCKED : TAKEN;
    if (reason != TAKEN) return nullptr;
    ++taken;
    return c;
  }
  void release(BrowserConnection*) override { ++released; }
  bool acknowledgements() const override { return acks; }

  std::map<uint64_t, FakeConnection*> conns;
  bool busy = false;
  bool acks = true;
  int taken = 0;
  int released = 0;
};

}  // namespace support
