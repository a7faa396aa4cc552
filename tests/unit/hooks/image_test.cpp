// Images on components: the server's image bytes go into the terminal's
// cache and only their name travels on, a cached image is not sent again,
// and names become URLs the browser loads; only hooks that show images
// (the dialog here) pass them on. The workspace's status bar names images too.
#include <gtest/gtest.h>

#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "hook_rig.h"
#include "lib/hooks/resource_manager.h"
#include "support/temp_dir.h"

using hooks_test::Rig;

namespace {

// The terminal's store below a fresh web root, as the module lays it out.
struct StoreRig : Rig {
  StoreRig() : root(web.path() + "/web/") {
    std::filesystem::create_directories(root + "resources/images");
    hook.resources = std::make_unique<ResourceManager>(&hook, root, &hook.theme);
    hook.resources->setCacheDirectory("/app", "env", "tcp");
    hook.resources->setUserDirectory("/app", "0123456789abcdef0123456789abcdef");
    create<MESSAGE_MS_CREATEDIALOG>(2, 0);  // shows images
    create(3, 0);                           // a panel: shows none
  }
  TempDir web;
  std::string root;
};

const std::string kPng("\x89PNG\r\n\x1A\n\x01\x02\x00\x03", 12);

}  // namespace

TEST(ComponentImages, SentImagesAreCachedAndOnlyTheirNameGoesOn) {
  StoreRig r;
  struct Case {
    uint16_t handle;
    const char* name;
    int result;
  };
  for (const Case& c : {Case{2, "Logo", 1}, Case{3, "Other", 0}, Case{2, "", 0}}) {
    SCOPED_TRACE(c.name);
    int result = -1;
    auto m = r.ask<MESSAGE_MS_SENDBMPBUFFER>(c.handle, &result, [&](MESSAGE_MS_SENDBMPBUFFER& s) {
      s.cBmpName = c.name;
      s.buffer.SetLength(static_cast<uint32_t>(kPng.size()));
      std::memcpy(s.buffer.data, kPng.data(), kPng.size());
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(m->buffer.length, 0u) << "the bytes never travel on";
    if (*c.name != 0) {
      std::string lower = c.name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(std::filesystem::exists(r.hook.resources->cache_dir + lower + ".png"));
      EXPECT_NE(std::string(m->cBmpName.c_str()).find(lower + ".png"), std::string::npos) << m->cBmpName.c_str();
    }
  }

  // Cached now: not asked again; a hook that shows images gets its URL.
  int result = -1;
  auto check = [&](uint16_t handle, const char* name) {
    return r.ask<MESSAGE_MS_CHECKNEEDBMP>(handle, &result, [&](MESSAGE_MS_CHECKNEEDBMP& m) { m.cBmpName = name; });
  };
  auto cached = check(2, "logo.png");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(cached->lSendBuffer, 0);
  EXPECT_EQ(std::string(cached->cBmpName.c_str()), r.hook.resources->findResourceName("logo.png"));
  cached = check(3, "logo.png");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(cached->lSendBuffer, 0);
  // Not cached: the server is told to send it, whatever the hook.
  for (uint16_t h : {2, 3}) {
    auto missing = check(h, "absent.png");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(missing->lSendBuffer, 1);
  }
}

TEST(ComponentImages, ImageNamesBecomeUrlsOnlyForHooksThatShowImages) {
  StoreRig r;
  std::ofstream(r.root + "resources/images/ok.png") << "i";
  struct Case {
    uint16_t handle;
    const char* name;
    int result;
    std::string after;
  };
  const Case cases[] = {
      {2, "ok", 1, r.hook.resources->findResourceName("ok")},
      {3, "ok", 0, "ok"},
      {2, "C:\\img\\ok.png", 1, "C:\\img\\ok.png"},  // a drive path is left alone
      {3, "C:\\img\\ok.png", 0, "C:\\img\\ok.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.handle) + " " + c.name);
    int result = -1;
    auto m = r.ask<MESSAGE_MS_SETBMPNAME>(c.handle, &result,
                                          [&](MESSAGE_MS_SETBMPNAME& s) { s.cImageName = c.name; });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(m->cImageName.c_str()), c.after);
  }
  EXPECT_EQ(r.hook.resources->findResourceName("ok"), "resources/images/ok.png");

  // The status bar: parts trimmed, "#name" resolved, empty panels kept.
  r.create<MESSAGE_MS_CREATEWORKSPACE>(20, 0);
  int result = -1;
  auto bar = r.ask<MESSAGE_MS_SETWORKSPACESTATUSBARTEXT>(20, &result, [](MESSAGE_MS_SETWORKSPACESTATUSBARTEXT& m) {
    m.cText = "Ready\t\t #ok \t#absent\t#";
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(std::string(bar->cText.c_str()), "Ready\t\t#resources/images/ok.png\t#\t#");
}
