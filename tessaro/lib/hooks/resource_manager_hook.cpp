#include "lib/hooks/resource_manager_hook.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <utility>

#include "lib/hooks/resource_manager.h"
#include "lib/terminal_hook.h"
#include "lib_base/services.h"
#include "lib_base/tbinarybuffer.h"
#include "remote/messages.h"
#include "utils/string.h"

namespace {

// Which codes are this hook's and what each gives; the handlers below do the
// work. None is the web agent's.
const ServiceCode kResourceManager[] = {
    {MS_SENDBMPBUFFER, 0, false, nullptr},  {MS_SETBMPFILENAME, 1, false, nullptr},
    {MS_CSSDICTADD, 1, false, nullptr},     {MS_GETIMPINF, 0, false, nullptr},
    {MS_CHECKNEEDBMP, 0, false, nullptr},   {MS_GETBMPBUFFER, 0, false, nullptr},
};

// An image larger than this is not handed to the server: its length travels
// as a signed 32-bit number.
constexpr uint64_t kLargestImage = INT32_MAX;

}  // namespace

TResourceManagerHook::TResourceManagerHook(TerminalMessageHook* root)
    : TServiceHook(root, kResourceManager, std::size(kResourceManager)), root_(root) {}

ResourceManager* TResourceManagerHook::store() const {
  if (root_ == nullptr || !root_->resources) return nullptr;
  return &*root_->resources;
}

int TResourceManagerHook::exec(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_SETBMPFILENAME:
      return exec(static_cast<MESSAGE_MS_SETBMPFILENAME*>(msg));
    case MS_CHECKNEEDBMP:
      return exec(static_cast<MESSAGE_MS_CHECKNEEDBMP*>(msg));
    case MS_SENDBMPBUFFER:
      return exec(static_cast<MESSAGE_MS_SENDBMPBUFFER*>(msg));
    case MS_GETBMPBUFFER:
      return exec(static_cast<MESSAGE_MS_GETBMPBUFFER*>(msg));
    case MS_GETIMPINF:
      return exec(static_cast<MESSAGE_MS_GETIMPINF*>(msg));
    case MS_CSSDICTADD:
      return exec(static_cast<MESSAGE_MS_CSSDICTADD*>(msg));
    default:
      return 0;
  }
}

int TResourceManagerHook::exec(MESSAGE_MS_SETBMPFILENAME*) { return 1; }

int TResourceManagerHook::exec(MESSAGE_MS_CHECKNEEDBMP* msg) {
  // Without a store nothing is cached: the server has to send it.
  ResourceManager* s = store();
  msg->lSendBuffer = s == nullptr || !s->file_exists_in_cache(msg->cBmpName.c_str(), msg->nCheckSum) ? 1 : 0;
  return 0;
}

int TResourceManagerHook::exec(MESSAGE_MS_SENDBMPBUFFER* msg) {
  ResourceManager* s = store();
  if (s != nullptr && msg->cBmpName.Length() > 0) {
    std::string name = msg->cBmpName.c_str();
    utils::string::to_lower(name);
    s->write_cache(msg->buffer.data, msg->buffer.length, name);
  }
  // The bytes are on the disk now (or refused): they need not wait in the
  // message until it is freed.
  msg->buffer.Clear();
  return 0;
}

std::string TResourceManagerHook::diskPathOf(const std::string& url) const {
  ResourceManager* s = store();
  if (s == nullptr) return std::string();
  // The longest URL prefix of the store's three directories names it.
  const std::pair<const std::string*, const std::string*> places[] = {
      {&s->cache_url, &s->cache_dir}, {&s->resource_url, &s->resource_dir}, {&s->user_url, &s->user_dir}};
  const std::string* dir = nullptr;
  size_t prefix = 0;
  for (const auto& p : places) {
    const std::string& u = *p.first;
    if (!u.empty() && !p.second->empty() && u.size() > prefix && url.compare(0, u.size(), u) == 0) {
      prefix = u.size();
      dir = p.second;
    }
  }
  if (dir == nullptr) return std::string();
  const std::string rel = url.substr(prefix);
  // The store confines the name to that directory, on the disk too.
  if (s->check_file(*dir, rel, std::string()).empty()) return std::string();
  return *dir + rel;
}

int TResourceManagerHook::exec(MESSAGE_MS_GETBMPBUFFER* msg) {
  msg->buffer.Clear();
  ResourceManager* s = store();
  const std::string url = s != nullptr ? s->findResourceName(msg->cName.c_str()) : std::string();
  if (url.empty()) {
    msprintf("MESSAGE_MS_GETBMPBUFFER Error: invalid resource name %s \n", msg->cName.c_str());
    return 0;
  }
  const std::string path = diskPathOf(url);
  std::ifstream in;
  if (!path.empty()) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    msprintf("MESSAGE_MS_GETBMPBUFFER Error: error on open file %s \n", msg->cName.c_str());
    return 0;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // An empty or unreadable image is answered with no bytes: the program goes
  // on without the picture.
  if (size < 1 || static_cast<uint64_t>(size) > kLargestImage) {
    msprintf("MESSAGE_MS_GETBMPBUFFER Error: invalid image size.\n");
    return 0;
  }
  in.seekg(0, std::ios::beg);
  msg->buffer.SetLength(static_cast<uint32_t>(size));
  if (!in.read(reinterpret_cast<char*>(msg->buffer.data), size)) {
    // Shorter than it was a moment ago: no half image.
    msg->buffer.Clear();
    msprintf("MESSAGE_MS_GETBMPBUFFER Error: error on open file %s \n", msg->cName.c_str());
  }
  return 0;
}

int TResourceManagerHook::exec(MESSAGE_MS_GETIMPINF*) { return 0; }

int TResourceManagerHook::exec(MESSAGE_MS_CSSDICTADD* msg) {
  // The browser reads CSS, not the desktop toolkit's style sheets.
  std::string text = msg->cCSSCode.c_str();
  utils::string::css::fix(&text);
  msg->cCSSCode = text.c_str();
  return 1;
}
