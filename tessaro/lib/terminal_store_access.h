// What the root hook's local answers ask of the terminal's resource store:
// its directory and URL forms, the image names, and the store's own steps of
// the intercepted browser file calls and of the file names the browser
// returns. The resource store implements it; the root hook holds it as
// `store` (not owned; null while the terminal has no store).
#pragma once

#include <string>

class MESSAGE_MS_EXECUTEGETFILE;
class MESSAGE_MS_MOBILETAKEPICTURE;
class MESSAGE_MS_SRVMETHODCALL;
class TerminalMessageHook;
class tString;

class TerminalStoreAccess {
 public:
  virtual ~TerminalStoreAccess() = default;

  // The user directory and the cache directory of the terminal, and their URLs.
  virtual std::string user_dir() = 0;
  virtual std::string cache_dir() = 0;
  virtual std::string user_url() = 0;
  virtual std::string cache_url() = 0;
  // MS_SETIMGDICT's target name, rewritten in place.
  virtual void adjust_image_name(tString& name) = 0;

  // The browser's file calls 33111 (close), 33113 (create) and 33124 (write)
  // on handle 1: their reply, if any, goes to the browser through the hook.
  // 0 when the call was taken here, 1 to send it on to the server.
  virtual int fileMethodCall(TerminalMessageHook& hook, MESSAGE_MS_SRVMETHODCALL* call) = 0;
  // The browser's answer to a file choice whose names lie on the module's
  // side ("LOCAL: "): cFileName mapped to the terminal's disk paths.
  virtual void mapChosenFiles(MESSAGE_MS_EXECUTEGETFILE* answer) = 0;
  // The browser's answer to a picture request: fileAddress mapped.
  virtual void mapPicture(MESSAGE_MS_MOBILETAKEPICTURE* answer) = 0;
};
