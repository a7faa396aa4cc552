// The loaded configuration file: its main section, the HTTP port, the
// virtual-directory sections and the content-type table.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "utils/ini.h"

class Settings {
 public:
  // Loads the file; a missing or unreadable one gives an empty configuration.
  explicit Settings(const std::string& path);

  // [TESSARO] "Port", default 8080; -1 lets the system choose.
  int httpPort() const;
  // Stores the port in the loaded configuration only; the file is not written.
  void setHttpPort(int port);
  // Names (as written, in file order) of the sections "TESSARO/<path>", any case.
  std::vector<std::string> getVirtualDirSections() const;
  // The built-in table of extension to content type, then [ContentTypes].
  std::map<std::string, std::string> getContentTypes() const;
  // The keys of a section in file order with their trimmed values (comments left out).
  std::vector<std::pair<std::string, std::string>> getEntries(const std::string& section) const;

  utils::ini::IniFile config;
  const std::string section = "TESSARO";
};
