#include "core/json_context_manager.h"

#include "core/json_context.h"
#include "core/json_session_manager.h"
#include "core/json_status.h"
#include "tsk/lnx_engine.h"

namespace Tessaro {

JSON_Context_Manager::JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                           Session_Manager_t* sessionManager, HTTP_Status_t* statusTable)
    : Context_Manager_t(messagePool, handlePool),
      m_sessionManager(sessionManager),
      m_jsonSessionManager(dynamic_cast<JSON_Session_Manager*>(sessionManager)) {
  initializeJSONStatusMap(statusTable);
}

JSON_Context_Manager::JSON_Context_Manager(Message_Pool_t* messagePool, Handle_Pool_t* handlePool,
                                           Session_Manager_t* sessionManager, bool messageAck)
    : Context_Manager_t(messagePool, handlePool),
      m_sessionManager(sessionManager),
      m_jsonSessionManager(dynamic_cast<JSON_Session_Manager*>(sessionManager)),
      m_messageAck(messageAck) {}

JSON_Context_Manager::~JSON_Context_Manager() { stop(); }

Context_t* JSON_Context_Manager::allocNewContext(char) { return new JSON_Context(this); }

void JSON_Context_Manager::info(std::string& text) {
  Context_Manager_t::info(text);
  if (m_sessionManager != nullptr) m_sessionManager->info(text);
}

BrowserConnection* JSON_Context_Manager::find(uint64_t contextId) {
  return dynamic_cast<JSON_Context*>(findContext(contextId));
}

BrowserConnection* JSON_Context_Manager::take(uint64_t contextId, Reason& reason) {
  auto* run = new CONTEXT_TO_RUN(this, contextId, Context_t::SIDE_APPLICATION, false, true, false);
  auto* context = run->getResult() == 0 ? dynamic_cast<JSON_Context*>(run->getContext()) : nullptr;
  if (context == nullptr) {
    reason = run->getResult() != 0 ? static_cast<Reason>(run->getResult()) : NOT_FOUND;
    delete run;
    return nullptr;
  }
  reason = TAKEN;
  context->m_run = run;
  // A program's thread writes the response itself: no engine thread is
  // woken to send it, nor holds the connection meanwhile to complete it.
  if (!engineSendsAtOnce()) context->m_ownWrites = new OwnWrites();
  return context;
}

void JSON_Context_Manager::release(BrowserConnection* connection) {
  auto* context = dynamic_cast<JSON_Context*>(connection);
  if (context == nullptr || context->m_run == nullptr) return;
  CONTEXT_TO_RUN* run = context->m_run;
  context->m_run = nullptr;
  OwnWrites* writes = context->m_ownWrites;
  context->m_ownWrites = nullptr;
  if (writes != nullptr) completeWrites(context, *run, *writes);
  delete run;
  // What could not go out whole waits for the engine from here on.
  delete writes;
}

void JSON_Context_Manager::completeWrites(Context_t* context, CONTEXT_TO_RUN& run, OwnWrites& writes) {
  if (context == nullptr || context->status.load() != CTX_RUNNING) return;
  // The context is idle while its completions run, as under the engine.
  context->status.store(CTX_IDLE);
  writes.complete(context);
  // A completion that closed the context leaves it free.
  if (context->status.load() != CTX_FREE)
    context->status.store(CTX_RUNNING);
  else
    run.executed = true;
}

}  // namespace Tessaro
