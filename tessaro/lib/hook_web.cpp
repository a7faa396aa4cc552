/*
 * Gives the base hook its neutral answers of 0 or false; sendToAgent alone climbs the parent
 * chain, ending with 0 where no parent is left.
 */
#include "lib/hook_web.h"

TMessageHookWeb::TMessageHookWeb(uint16_t handle, TMessageHookWeb* parent_)
    : componentHandle(handle), parent(parent_), released(0) {}

TMessageHookWeb::~TMessageHookWeb() = default;

int TMessageHookWeb::exec(TReceiveMessage*) { return 0; }

int TMessageHookWeb::loadImage() { return 0; }

int TMessageHookWeb::sendToAgent(TReceiveMessage* msg) { return parent != nullptr ? parent->sendToAgent(msg) : 0; }

bool TMessageHookWeb::agentExec(TReceiveMessage*) { return false; }
