// "settings.json": what the browser front-end needs to know about this module.
#include <cjson/cJSON.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>

#include "lib/application.h"
#include "lib/module_log.h"
#include "utils/fs.h"
#include "utils/path.h"

namespace {

// Each key does double duty: it is looked up in the source of paths, either the configuration or
// the description file, and it names the member written to the JSON. A renamed key therefore
// changes both what is read and what the front-end receives.
const char* const kInstallerKeys[] = {"windows_x64",    "windows_x86",     "windows_arm64",   "darwin_x64",
                                      "darwin_arm64",   "darwin_universal", "linux_x64_deb",   "linux_arm_deb",
                                      "linux_arm64_deb", "linux_x64_rpm",  "linux_arm_rpm",   "linux_arm64_rpm"};
const char* const kExtrasKeys[] = {"windows_x64_extras", "windows_x86_extras", "linux_x64_extras",
                                   "linux_arm64_extras"};

// The messages of the two ways the agent files are described.
struct AgentMessages {
  // A printf format that takes the key first and the path second. The extras text is the same for
  // both sources, so only this one varies.
  const char* installerMissing;
};
const AgentMessages kFromConfiguration{"[WARN] [WEBAGENT] Installer File not found (%s): %s\n"};
const AgentMessages kFromDescription{"[WARN] [WEBAGENT] Installer file not found (%s): %s\n"};

// An empty list still gives the member, as an empty array.
void write_list(const std::vector<std::string>& list, cJSON* object, const char* name) {
  cJSON* array = cJSON_AddArrayToObject(object, name);
  for (const std::string& item : list) cJSON_AddItemToArray(array, cJSON_CreateString(item.c_str()));
}

// Null for an unlisted number, including the 0 that the caller uses as default, so the caller then
// leaves the member out.
const char* languageName(int language) {
  switch (language) {
    case 1: return "pt_br";
    case 2: return "es_es";
    case 3: return "en_us";
    case 4: return "ru_ru";
    default: return nullptr;
  }
}

// cJSON_Delete frees the whole tree, so an item that has been attached to another tree must no
// longer be held by a JsonPtr.
struct JsonDeleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

}  // namespace

// False for an empty path, a missing file or a failed copy alike. Only the base name is kept:
// "/opt/a/x.deb" goes to "x.deb" under rootDir, so two sources with the same base name share one
// target.
bool Application::copyAgentUpdateFile(const std::string& path) {
  if (path.empty() || !utils::fs::exists(path)) return false;
  return utils::fs::cp(path, utils::path::join(rootDir, utils::path::basename(path)));
}

// The hash is taken from the source path, not from the copy. If it cannot be computed, neither
// member is added.
void Application::createAgentJSONObjFile(const std::string& path, cJSON* object) {
  std::string hash;
  if (!utils::fs::calcFileMD5(path, hash)) return;
  cJSON_AddStringToObject(object, "name", utils::path::basename(path).c_str());
  cJSON_AddStringToObject(object, "hash", hash.c_str());
}

void Application::write_settings_json() {
  // Plain concatenation, so rootDir has to end with a separator here.
  const std::string path = rootDir + "settings.json";
  utils::ini::IniFile& ini = settings->config;
  const std::string& s = settings->section;

  const std::string deprecated = ini.getStringValue(s, "WebSocket", "");
  if (!deprecated.empty()) {
    msprintf_srv("\n");
    msprintf_srv("[WARN] Configuration [TESSARO] WebSocket = %s is deprecated and will be ignored.\n",
                 deprecated.c_str());
    msprintf_srv("\n");
  }

  // root owns the tree and o only borrows it; whatever is attached to o is freed with root on
  // every way out.
  JsonPtr root(cJSON_CreateObject());
  cJSON* o = root.get();
  if (websocketType_ == 1) {
    cJSON_AddTrueToObject(o, "websocket");
    cJSON_AddNumberToObject(o, "httpPingInterval", httpPingInterval);
    if (messageAck) cJSON_AddTrueToObject(o, "ack");
  } else {
    // Written even when false, unlike the flags around it, which appear only when set.
    cJSON_AddBoolToObject(o, "obfuscateJSON", obfuscateProtocol);
  }
  if (ini.getBooleanValue(s, "HideParamsForm", false)) cJSON_AddTrueToObject(o, "hideParamsForm");
  write_list(ini.getStringListValue(s, "ENVSERVER"), o, "environments");
  write_list(ini.getStringListValue(s, "LASTMAINPROG"), o, "programs");
  const std::string interface = ini.getStringValue(s, "interface", "");
  if (!interface.empty()) cJSON_AddStringToObject(o, "interface", interface.c_str());
  if (const char* language = languageName(ini.getIntegerValue(s, "Language", 0))) {
    cJSON_AddStringToObject(o, "language", language);
  }
  if (ini.getBooleanValue(s, "ShowCommunication", false)) cJSON_AddTrueToObject(o, "communication");
  const std::string threadCookie = ini.getStringValue(s, "ThreadCookie", "");
  if (!threadCookie.empty()) cJSON_AddStringToObject(o, "threadCookie", threadCookie.c_str());
  cJSON_AddStringToObject(o, "osName", "Linux");
  cJSON_AddStringToObject(o, "architecture_build", "64");

  // Read here but used only after the agent files are collected, where it decides whether
  // "AgentPort" is consulted.
  const int agentPortConfigured = ini.getIntegerValue("WEBAGENT", "port", 0);
  // Any non-zero setting is written as 1, so 5 also gives 1.
  if (ini.getIntegerValue("WEBAGENT", "disableIncompatibleSO", 0) != 0) cJSON_AddNumberToObject(o, "disabledAgent", 1);

  // Collects the installer and extras files, copying each into the web root.
  auto collect = [&](const std::string& version, const AgentMessages& messages,
                     const std::function<std::string(const char*)>& pathOf) {
    struct Kind {
      const char* const* keys;
      size_t count;
      const char* found;
      const char* missing;
      // Built apart from the output tree, so a kind without files leaves no empty member behind.
      JsonPtr list;
      bool any;
    };
    // The order matters: the code after the loop reads installers as index 0 and extras as index
    // 1.
    Kind kinds[] = {
        {kInstallerKeys, std::size(kInstallerKeys), "[INFO] [WEBAGENT] Found %s installer file (%s)\n",
         messages.installerMissing, JsonPtr(cJSON_CreateObject()), false},
        {kExtrasKeys, std::size(kExtrasKeys), "[INFO] [WEBAGENT] Found %s Extras file (%s)\n",
         "[WARN] [WEBAGENT] Extras file not found (%s): %s\n", JsonPtr(cJSON_CreateObject()), false},
    };
    for (Kind& kind : kinds) {
      for (size_t i = 0; i < kind.count; ++i) {
        const char* key = kind.keys[i];
        const std::string file = pathOf(key);
        // The copy comes first, so a file that did not reach the web root is never listed. A key
        // with no path arrives here as an empty string and is logged as missing.
        if (copyAgentUpdateFile(file)) {
          createAgentJSONObjFile(file, cJSON_AddObjectToObject(kind.list.get(), key));
          msprintf_srv(kind.found, key, file.c_str());
          kind.any = true;
        } else {
          msprintf_srv(kind.missing, key, file.c_str());
        }
      }
    }
    const bool anyFile = kinds[0].any;
    const bool anyExtras = kinds[1].any;
    // Without files the whole "agent" member is left out, version included.
    if (!anyFile && !anyExtras) {
      msprintf_srv("[WARN] [WEBAGENT] Could not find any agent installer files.\n");
      return;
    }
    cJSON* agent = cJSON_AddObjectToObject(o, "agent");
    cJSON_AddStringToObject(agent, "version", version.c_str());
    // The output tree takes ownership of the list, hence release(): keeping it in the JsonPtr too
    // would free it twice.
    if (anyFile) cJSON_AddItemToObject(agent, "files", kinds[0].list.release());
    if (anyExtras) cJSON_AddItemToObject(agent, "extras", kinds[1].list.release());
  };

  const std::string version = ini.getStringValue("WEBAGENT", "version", "");
  // A version in [WEBAGENT] rules out the description file altogether, even when none of the
  // configured files is found.
  if (!version.empty()) {
    collect(version, kFromConfiguration,
            [&](const char* key) { return ini.getStringValue("WEBAGENT", key, ""); });
  } else {
    const std::string descriptionPath = ini.getStringValue(s, "agentJsonUpdate", "");
    if (!descriptionPath.empty()) {
      if (!utils::fs::exists(descriptionPath)) {
        msprintf_srv("[WARN] [WEBAGENT] Could not find agentJsonUpdatefile (%s)\n", descriptionPath.c_str());
      } else {
        const std::string text = utils::fs::readFile<std::string>(descriptionPath);
        // An empty text is passed over without a warning; only text that fails to parse is
        // reported.
        if (!text.empty()) {
          JsonPtr description(cJSON_Parse(text.c_str()));
          if (!description) {
            msprintf_srv("[WARN] [WEBAGENT] Could not PARSE agentJsonUpdate File (%s)\n", descriptionPath.c_str());
          } else {
            // An absent member and one that is not a string both give an empty string, so a
            // numeric "version": 12 counts as no version and nothing is collected.
            auto member = [&](const char* key) {
              const cJSON* item = cJSON_GetObjectItemCaseSensitive(description.get(), key);
              return cJSON_IsString(item) && item->valuestring != nullptr ? std::string(item->valuestring)
                                                                           : std::string();
            };
            const std::string described = member("version");
            if (!described.empty()) collect(described, kFromDescription, member);
          }
        }
      }
    }
  }

  // Only 0 falls back: port 0 with AgentPort 9000 gives 9000, while port -1 is kept and then fails
  // the test below, so no port is written.
  const int agentPort = agentPortConfigured != 0 ? agentPortConfigured : ini.getIntegerValue(s, "AgentPort", 0);
  if (agentPort > 0) cJSON_AddNumberToObject(o, "agentPort", agentPort);

  // cJSON allocates this text, so it goes back through cJSON_free. Printing before the file is
  // opened means a failed print leaves an existing settings.json as it was, since "wb" truncates
  // on opening.
  char* text = cJSON_Print(o);
  if (text == nullptr) return;
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fputs(text, f);
    fclose(f);
  }
  cJSON_free(text);
}
