#include "lib/terminal_store_link.h"

#include <string>
#include <vector>

#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "lib_base/tvalue.h"
#include "remote/messages.h"
#include "utils/base64.h"

namespace {

// The browser's file calls served by the store.
constexpr int32_t kStoreFileClose = 33111;
constexpr int32_t kStoreFileCreate = 33113;
constexpr int32_t kStoreFileWrite = 33124;
constexpr char kLocal[] = "LOCAL: ";

std::string Text(const tString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

// A parameter of a browser method call: the list checks its bounds.
int32_t IntParam(tVariantList& params, int32_t i) { return static_cast<int32_t>(params.Get(i)->Numeric()); }
std::string TextParam(tVariantList& params, int32_t i) {
  tVariant* v = params.Get(i);
  return v->Type() == 'C' ? Text(v->String()) : std::string();
}

tVariant* NumberVariant(double n) {
  auto* v = new tVariant();
  v->ValueType('N');
  v->value.n = n;
  return v;
}

tVariant* TextVariant(const std::string& s) {
  auto* v = new tVariant();
  v->ValueType('C');
  v->String() = tString(s.c_str(), s.size());
  return v;
}

void EraseFirst(std::string& s, const std::string& what) {
  const size_t at = s.find(what);
  if (at != std::string::npos) s.erase(at, what.size());
}

}  // namespace

std::string TerminalStoreLink::user_dir() { return store_.user_dir; }
// Handed to the server, which may write there: made by now.
std::string TerminalStoreLink::cache_dir() { return store_.madeCacheDirectory(); }
std::string TerminalStoreLink::user_url() { return store_.user_url; }
std::string TerminalStoreLink::cache_url() { return store_.cache_url; }

void TerminalStoreLink::adjust_image_name(tString& name) { store_.adjust_image_name(name); }

int TerminalStoreLink::fileMethodCall(TerminalMessageHook& hook, MESSAGE_MS_SRVMETHODCALL* call) {
  tVariantList& params = call->params;
  switch (call->methodID) {
    case kStoreFileClose:
      // The browser reaches only the handles its own calls opened.
      store_.close_user_file(IntParam(params, 0));
      hook.flush(false);
      return 0;
    case kStoreFileCreate: {
      const std::string name = TextParam(params, 0);
      // The browser's own files go to its session's user folder alone: a
      // path of the shared cache is taken as any other name.
      const int32_t handle = store_.create_user_file(name);
      auto* reply = new ORH_MESSAGE_MS_METHODCALL(call->comp);
      reply->methodId = call->methodID;
      reply->params.Add(TextVariant(name));
      reply->params.Add(NumberVariant(handle));
      hook.sendToBrowser(reply);
      delete reply;
      return 0;
    }
    case kStoreFileWrite: {
      const int32_t handle = IntParam(params, 0);
      const std::vector<char> bytes = utils::base64::decode<std::vector<char>>(TextParam(params, 1));
      static const char none = 0;
      store_.write_user_file(bytes.empty() ? &none : bytes.data(), static_cast<int32_t>(bytes.size()), handle);
      auto* reply = new ORH_MESSAGE_MS_METHODCALL(call->comp);
      reply->methodId = call->methodID;
      reply->params.Add(NumberVariant(handle));
      hook.sendToBrowser(reply);
      delete reply;
      return 0;
    }
    default:
      return 1;
  }
}

std::string TerminalStoreLink::chosenFiles(const std::string& text) const {
  std::string rest = text;
  EraseFirst(rest, kLocal);
  std::string sep = "|";
  if (rest.find('|') == std::string::npos && rest.find(';') != std::string::npos) sep = ";";
  if (rest.find(sep) == std::string::npos) return store_.adjust_user_filename(rest);
  std::string result;
  for (size_t at; (at = rest.find(sep)) != std::string::npos;) {
    // A piece keeps its separator.
    result += store_.adjust_user_filename(rest.substr(0, at + 1)) + " ";
    rest.erase(0, at + 1);
    if (rest.find(kLocal) != std::string::npos) {
      EraseFirst(rest, kLocal);
      rest.erase(0, rest.find_first_not_of(" \t\n\r") == std::string::npos ? rest.size()
                                                                             : rest.find_first_not_of(" \t\n\r"));
    }
  }
  return result + store_.adjust_user_filename(rest);
}

void TerminalStoreLink::mapChosenFiles(MESSAGE_MS_EXECUTEGETFILE* answer) {
  const std::string files = chosenFiles(Text(answer->cFileName));
  if (files.find_first_not_of(' ') == std::string::npos) {
    // Every name was refused (it left the user directory): the server sees a
    // cancel, not a confirmed choice of nothing.
    answer->cFileName = tString();
    answer->lOk = 0;
    return;
  }
  const std::string mapped = "l:" + files;
  answer->cFileName = tString(mapped.c_str(), mapped.size());
}

void TerminalStoreLink::mapPicture(MESSAGE_MS_MOBILETAKEPICTURE* answer) {
  store_.adjust_web_filename(answer->fileAddress);
}
