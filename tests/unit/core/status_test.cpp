/*
 * Checks the texts and wire forms of the status codes a browser receives. A code is looked up in
 * the status table, its description is filled with up to two arguments, and the text then goes
 * into a JSON document or a byte buffer that a session can queue. The table of cases feeds both
 * the text checks and the rule on which code closes the connection. The last tests cover the
 * response and message types themselves: who owns the bytes, what null or broken input gives, and
 * how the kinds are numbered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/context_message.h"
#include "core/json_status.h"
#include "tsk/http_status.h"
#include "utils/buffer.h"

using namespace Tessaro;

namespace {

// One expected result: first and second are the arguments for the description's placeholders,
// reason and text what the table and formatStatus() must give.
struct StatusCase {
  int32_t code;
  const char* first;
  const char* second;
  const char* reason;
  const char* text;
};

// A code may appear more than once: 99 has one description with two placeholders, and the second
// argument says how the session ended. Rows such as 92 and 95 pass arguments their descriptions
// have no place for, which must be ignored.
const StatusCase kCases[] = {
    {81, "abc", nullptr, "reusing", "reusing session 'abc'"},
    {90, "abc", "get session from string", "invalid session",
     "the session 'abc' doesn't exists, command: get session from string"},
    {91, "abc", nullptr, "started", "session 'abc' started"},
    {92, "ignored", nullptr, "request", "the request was accepted by the session"},
    {93, nullptr, nullptr, "stop and close", "the stop request was accepted by session"},
    {94, "abc", nullptr, "session polling", "session 'abc' polling requisition"},
    {95, "x", "y", "session missing", "the field session is missing or have invalid length"},
    {96, nullptr, nullptr, "invalid session field", "the field session can't be informed in session start"},
    {97, nullptr, nullptr, "missing action", "the field action is missing"},
    {98, "x", nullptr, "invalid action", "the action informed is invalid"},
    {99, "abc", "was gracefully stopped", "session finalized", "the session 'abc' was gracefully stopped"},
    {99, "abc", "has been closed by garbage collector", "session finalized",
     "the session 'abc' has been closed by garbage collector"},
};

// Gives "<absent>" for a missing field and for one that is not a string. cJSON lookups accept a
// null object, so the result of another lookup can be passed in unchecked.
std::string str(const cJSON* doc, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc, key);
  return cJSON_IsString(item) ? item->valuestring : "<absent>";
}

}  // namespace

TEST(JsonStatus, TableHoldsEveryBrowserCodeWithItsTexts) {
  HTTP_Status_t table;
  initializeJSONStatusMap(&table);
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.code);
    const HTTP_SD_s* e = table.get(c.code);
    // An unknown code yields the default entry, not null, so this comparison is what reveals a
    // code missing from the table.
    ASSERT_NE(e, table.defaultEntry());
    EXPECT_STREQ(e->reason, c.reason);
    EXPECT_EQ(formatStatus(&table, c.code, c.first, c.second), c.text);
  }
}

TEST(JsonStatus, PlaceholdersWithoutArgumentsReadEmptyAndOverlongTextIsCut) {
  HTTP_Status_t table;
  initializeJSONStatusMap(&table);
  // Missing arguments become empty text and the rest of the description stays, including the space
  // before the second placeholder.
  EXPECT_EQ(formatStatus(&table, 99), "the session '' ");
  // Longer than the limit, so the text is cut to exactly kStatusTextMax characters. The cut takes
  // the end: the 13 characters of "the session '" are still in front.
  const std::string longId(50000, 'a');
  const std::string text = formatStatus(&table, 90, longId.c_str(), "get session from string");
  EXPECT_EQ(text.size(), kStatusTextMax);
  EXPECT_EQ(text.compare(0, 13, "the session '"), 0);
  // An unknown code takes the default entry; a table without it gives nothing.
  EXPECT_EQ(formatStatus(&table, 12345), std::string(table.defaultEntry()->description));
  // Without a table there is no default entry to fall back on, so the result is empty and no error
  // is raised.
  EXPECT_EQ(formatStatus(nullptr, 91, "x"), "");
}

TEST(JsonStatus, OnlyInvalidSessionClosesTheConnection) {
  for (const StatusCase& c : kCases) {
    EXPECT_EQ(statusConnection(c.code), c.code == 90 ? HTTP_CONNECTION_CLOSE : HTTP_CONNECTION_KEEP_ALIVE) << c.code;
  }
}

TEST(JsonStatus, JsonFormCarriesSessionOnlyForReusingAndStarted) {
  for (int32_t code : {81, 90, 91, 94, 99}) {
    SCOPED_TRACE(code);
    // The session id is passed for all five codes; the function itself decides by the code whether
    // it goes into the document. The caller owns the document and deletes it.
    cJSON* doc = makeStatusJson(code, "text", "sid");
    const bool withSession = code == 81 || code == 91;
    EXPECT_EQ(str(doc, "session"), withSession ? "sid" : "<absent>");
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc, "status");
    ASSERT_TRUE(cJSON_IsObject(status));
    EXPECT_EQ(str(status, "description"), "text");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(status, "code")->valueint, code);
    // "session" first, then "status"; "description" before "code".
    EXPECT_STREQ(doc->child->string, withSession ? "session" : "status");
    EXPECT_STREQ(status->child->string, "description");
    cJSON_Delete(doc);
  }
}

TEST(JsonStatus, BinaryFormBytes) {
  utils::Buffer b(16);
  makeStatusBinary(b, 93, "ok");
  // Two bytes of code and four of length, low byte first, then the text and a NUL the length does
  // not count: 2 + 4 + 2 + 1 = 9 bytes for "ok".
  const unsigned char plain[] = {93, 0, 2, 0, 0, 0, 'o', 'k', 0};
  ASSERT_EQ(b.offset(), sizeof plain);
  EXPECT_EQ(std::memcmp(b.data(), plain, sizeof plain), 0);

  utils::Buffer t(16);
  const std::string terminal = "T1";
  makeStatusBinary(t, 92, "ok", &terminal);
  // The terminal follows the NUL with a length of its own but no NUL after it: 9 + 4 + 2 = 15
  // bytes.
  const unsigned char withTerminal[] = {92, 0, 2, 0, 0, 0, 'o', 'k', 0, 2, 0, 0, 0, 'T', '1'};
  ASSERT_EQ(t.offset(), sizeof withTerminal);
  EXPECT_EQ(std::memcmp(t.data(), withTerminal, sizeof withTerminal), 0);
}

TEST(JsonStatus, QueuedStatusResponsesInBothForms) {
  std::unique_ptr<ContextResponseJson> j(makeStatusJsonResponse(94, "session 's' polling requisition"));
  EXPECT_EQ(j->status, 94);
  EXPECT_EQ(j->connection, HTTP_CONNECTION_KEEP_ALIVE);
  EXPECT_EQ(str(j->json, "session"), "<absent>");
  EXPECT_EQ(str(cJSON_GetObjectItemCaseSensitive(j->json, "status"), "description"),
            "session 's' polling requisition");

  std::unique_ptr<ContextResponseBuffer> b(makeStatusBufferResponse(99, "bye"));
  EXPECT_EQ(b->status, 99);
  // The same layout as the plain form above, 2 + 4 + 3 + 1 = 10 bytes, so the queued response and
  // the directly built buffer read alike.
  const unsigned char bytes[] = {99, 0, 3, 0, 0, 0, 'b', 'y', 'e', 0};
  ASSERT_EQ(b->size, sizeof bytes);
  EXPECT_EQ(std::memcmp(b->buffer, bytes, sizeof bytes), 0);
}

TEST(JsonStatus, OrdinaryResponsesGainTheDescriptionOf200) {
  HTTP_Status_t table;
  // The table is not initialized with the browser codes here; the text of 200 is there from its
  // construction.
  const std::string ok = formatStatus(&table, 200);
  ASSERT_FALSE(ok.empty());

  cJSON* posted = cJSON_Parse(R"({"a":1})");
  std::unique_ptr<ContextResponseJson> j(makeOrdinaryJsonResponse(&table, 200, posted));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(posted, "status"), nullptr) << "the posted document is copied";
  cJSON_Delete(posted);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j->json, "a")->valueint, 1);
  EXPECT_EQ(str(cJSON_GetObjectItemCaseSensitive(j->json, "status"), "description"), ok);

  // The second round passes no table, and the fixed text "no http status" takes the description's
  // place.
  for (const HTTP_Status_t* t : {static_cast<const HTTP_Status_t*>(&table), static_cast<const HTTP_Status_t*>(nullptr)}) {
    const std::string text = t != nullptr ? ok : "no http status";
    ContextResponseBuffer b("\x01\x02", 2);
    // Wrapping replaces the buffer's contents but has to keep its id, or the browser's
    // acknowledgement would no longer match the response.
    const std::string id = b.uuid;
    ASSERT_TRUE(wrapOrdinaryBufferResponse(t, 200, &b));
    // Unlike the status form there is no NUL after the text; the payload follows directly. With
    // the 14 characters of "no http status" that is 2 + 4 + 14 + 2 = 22 bytes, the payload at 20
    // and 21.
    ASSERT_EQ(b.size, 2 + 4 + text.size() + 2);
    EXPECT_EQ(b.buffer[0], 200);
    EXPECT_EQ(b.buffer[1], 0);
    EXPECT_EQ(b.buffer[2], text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.buffer) + 6, text.size()), text);
    EXPECT_EQ(b.buffer[6 + text.size()], 1);
    EXPECT_EQ(b.buffer[7 + text.size()], 2);
    EXPECT_EQ(b.uuid, id);
  }
}

TEST(ContextResponses, BufferResponsesGetDistinctCompactIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ContextResponseBuffer r;
    ASSERT_EQ(r.uuid.size(), 32u);
    EXPECT_EQ(r.uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << r.uuid;
    // The id is a UUID without its hyphens; in a random, version 4 UUID the digit at this place is
    // the version.
    EXPECT_EQ(r.uuid[12], '4');
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(r.type, ContextTypeBuffer);
    ids.insert(r.uuid);
  }
  EXPECT_EQ(ids.size(), 50u);

  unsigned char bytes[3] = {1, 2, 3};
  ContextResponseBuffer copy(bytes, 3);
  // Changing the source after construction shows whether the response copied the bytes or kept the
  // pointer.
  bytes[0] = 9;
  ASSERT_EQ(copy.size, 3u);
  EXPECT_EQ(copy.buffer[0], 1) << "the response keeps its own copy";
}

TEST(ContextResponses, JsonResponsesCopyOrParse) {
  cJSON* doc = cJSON_Parse(R"({"k":"v"})");
  ContextResponseJson copied(doc);
  cJSON_Delete(doc);
  EXPECT_EQ(str(copied.json, "k"), "v");
  EXPECT_EQ(copied.type, ContextTypeJson);

  // A null document becomes an empty object, so fields can still be added to it. Text that does
  // not parse, as below, leaves json null, which users of the response must check for.
  ContextResponseJson empty(static_cast<const cJSON*>(nullptr));
  ASSERT_TRUE(cJSON_IsObject(empty.json));
  EXPECT_EQ(empty.json->child, nullptr);

  ContextResponseJson parsed("{\"n\": 5}");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(parsed.json, "n")->valueint, 5);
  ContextResponseJson broken("{not json");
  EXPECT_EQ(broken.json, nullptr);
}

TEST(ContextMessages, KindsAndActions) {
  ContextMessageStart start;
  EXPECT_EQ(start.action, ContextActionStart);
  EXPECT_TRUE(start.sessions.empty());
  EXPECT_TRUE(start.session.empty());

  std::unique_ptr<Tessaro::ContextMessage> kinds[] = {
      std::make_unique<ContextMessageExecConnect>(),    std::make_unique<ContextMessageExecSend>(),
      std::make_unique<ContextMessageExecRespond>(),    std::make_unique<ContextMessageExecDisconnect>(),
      std::make_unique<ContextMessageExecBeforeUnload>(), std::make_unique<ContextMessageExecAck>(),
  };
  // The array follows the numbering of the kinds, which starts at 1: connect is 1, ack is 6.
  // Reordering either one breaks the check.
  for (int i = 0; i < 6; ++i) {
    auto* exec = dynamic_cast<ContextMessageExec*>(kinds[i].get());
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(exec->action, ContextActionExecute);
    EXPECT_EQ(exec->kind, i + 1);
  }
  ContextMessageExecConnect connect;
  EXPECT_TRUE(connect.charset.empty() && connect.program.empty() && connect.endpointAddress.empty());
}
