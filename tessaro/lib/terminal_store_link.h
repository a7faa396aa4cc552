// The terminal's resource store as the root hook's local answers reach it:
// its directories and URLs, image names, the browser's file calls (close,
// create, write, each on a handle those calls opened) and the file names the browser
// returns (a file choice on the module's side, a picture).
#pragma once

#include <string>

#include "lib/terminal_store_access.h"

class ResourceManager;

class TerminalStoreLink final : public TerminalStoreAccess {
 public:
  explicit TerminalStoreLink(ResourceManager& store) : store_(store) {}

  std::string user_dir() override;
  std::string cache_dir() override;
  std::string user_url() override;
  std::string cache_url() override;
  void adjust_image_name(tString& name) override;
  int fileMethodCall(TerminalMessageHook& hook, MESSAGE_MS_SRVMETHODCALL* call) override;
  void mapChosenFiles(MESSAGE_MS_EXECUTEGETFILE* answer) override;
  void mapPicture(MESSAGE_MS_MOBILETAKEPICTURE* answer) override;

  // The disk paths of a file choice whose names lie on the module's side:
  // the text after "LOCAL: ", one name or several joined by "|" (or ";").
  std::string chosenFiles(const std::string& text) const;

 private:
  ResourceManager& store_;
};
