// The service hook of the terminal's images and style sheets: it stores the
// images the server sends into the terminal's resource store, tells the
// server which it still has to send, hands it the bytes of a stored image,
// and rewrites style sheets for the browser.
#pragma once

#include <string>

#include "lib/hooks/service_hook.h"

class MESSAGE_MS_CHECKNEEDBMP;
class MESSAGE_MS_CSSDICTADD;
class MESSAGE_MS_GETBMPBUFFER;
class MESSAGE_MS_GETIMPINF;
class MESSAGE_MS_SENDBMPBUFFER;
class MESSAGE_MS_SETBMPFILENAME;
class ResourceManager;

class TResourceManagerHook : public TServiceHook {
 public:
  explicit TResourceManagerHook(TerminalMessageHook* root);

  // Runs the handler of the code; 0 for a code not its own.
  int exec(TReceiveMessage* msg) override;

  // One handler per code (1: on to the browser, 0: answered here).
  virtual int exec(MESSAGE_MS_SETBMPFILENAME* msg);
  virtual int exec(MESSAGE_MS_CHECKNEEDBMP* msg);
  virtual int exec(MESSAGE_MS_SENDBMPBUFFER* msg);
  virtual int exec(MESSAGE_MS_GETBMPBUFFER* msg);
  virtual int exec(MESSAGE_MS_GETIMPINF* msg);
  virtual int exec(MESSAGE_MS_CSSDICTADD* msg);

 private:
  // The terminal's store, or null.
  ResourceManager* store() const;
  // The file on the disk that an image URL of the store names, confined to
  // the store's directory it came from; empty when it names none.
  std::string diskPathOf(const std::string& url) const;

  TerminalMessageHook* root_;
};
