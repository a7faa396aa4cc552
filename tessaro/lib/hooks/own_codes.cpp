/*
 * Answers codes from the kind's row, leaving others to TControlHook.
 */
#include "lib/hooks/own_codes.h"

#include "remote/message.h"

int TOwnCodesHook::exec(TReceiveMessage* msg) {
  if (const OwnCode* c = own_.find(msg->msgCode)) return c->result;
  return TControlHook::exec(msg);
}
