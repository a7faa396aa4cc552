// The connection-context manager without a listener: what it puts into the
// status table, and how a session finds connections through it.
#include <gtest/gtest.h>

#include <string>

#include "core/json_context_manager.h"
#include "core/json_session.h"
#include "core/json_session_manager.h"
#include "tsk/http_status.h"

using namespace Tessaro;

namespace {

// A session manager for tests that need the type but no session: newSession gives nullptr and adds
// nothing to the manager.
class NoSessions : public JSON_Session_Manager {
 public:
  NoSessions() : JSON_Session_Manager(30, 0) {}
  JSON_Session* newSession(uint64_t, Context_Manager_t*, void*) override { return nullptr; }
};

TEST(JsonContextManager, FillsTheStatusTableAndKnowsItsSessionManager) {
  Message_Pool_t messages;
  Handle_Pool_t handles;
  HTTP_Status_t table;
  NoSessions sessions;
  // Building the manager with a table is enough to fill it: no call to initializeJSONStatusMap
  // comes before the texts of 81 and 99 are read back.
  JSON_Context_Manager manager(&messages, &handles, &sessions, &table);
  EXPECT_STREQ(table.get(81)->reason, "reusing");
  EXPECT_STREQ(table.get(99)->description, "the session '%s' %s");
  EXPECT_EQ(manager.Session_Manager(), &sessions);
  EXPECT_EQ(manager.jsonSessionManager(), &sessions);
  EXPECT_FALSE(manager.acknowledgements());
  manager.setAcknowledgements(true);
  EXPECT_TRUE(manager.acknowledgements());

  // The framework's plain session manager is no browser session manager.
  Session_Manager_t plain;
  // This constructor takes a flag in the table's place. With a session manager of the plain kind
  // jsonSessionManager() gives nullptr, so its callers have to check the result.
  JSON_Context_Manager other(&messages, &handles, &plain, false);
  EXPECT_EQ(other.jsonSessionManager(), nullptr);
}

TEST(JsonContextManager, AStoppedManagerGivesNoConnection) {
  Message_Pool_t messages;
  Handle_Pool_t handles;
  HTTP_Status_t table;
  JSON_Context_Manager manager(&messages, &handles, nullptr, &table);
  EXPECT_EQ(manager.find(400001), nullptr);
  // Starting from another value makes the later check meaningful: the reason can read
  // CONTEXT_MANAGER_STOPPED because take() wrote it through the reference.
  BrowserConnections::Reason reason = BrowserConnections::TAKEN;
  EXPECT_EQ(manager.take(400001, reason), nullptr);
  EXPECT_EQ(reason, BrowserConnections::CONTEXT_MANAGER_STOPPED);
  std::string report;
  manager.info(report);
  EXPECT_FALSE(report.empty());
}

}  // namespace
