// The file dialogs: the server's file request on a dialog's handle goes to
// the browser, whose choice comes back through the root hook's answers
// (chosen, cancelled, refused); the remote open/save dialog serves the
// browser's file calls for its own component from the terminal's store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file_rig.h"
#include "lib/hooks/nonvisual_hooks.h"
#include "utils/base64.h"

namespace {

using filetest::Bytes;
using filetest::hex;
using filetest::Rig;
using filetest::T;

constexpr uint16_t kOpenSave = 5;
constexpr uint16_t kFileDialog = 6;

template <class M>
void Create(Rig& r, uint16_t id) {
  std::unique_ptr<M> m(static_cast<M*>(TReceiveMessage::CreateMessage(1, M::kCode)));
  m->ID = id;
  m->ownerID = 0;
  ASSERT_EQ(r.hook.exec(m.get()), 1);
}

std::vector<int16_t> BoundsOfHook(Rig& r, uint16_t handle) {
  TObjectHook* h = r.hook.find_hook(handle);
  return {h->left, h->top, h->width, h->height};
}

}  // namespace

TEST(FileDialogs, TheOpenSaveDialogsFileCallsAreServedHereForItsComponent) {
  Rig r;
  Create<MESSAGE_MS_CREATEOPENSAVE>(r, kOpenSave);
  Create<MESSAGE_MS_FILEDIALOG>(r, kFileDialog);
  ASSERT_NE(dynamic_cast<TRemoteOpenSaveHook*>(r.hook.find_hook(kOpenSave)), nullptr);
  const struct {
    uint16_t comp;
    int32_t id;
    std::vector<double> numbers;
    std::vector<std::string> texts;
    int toServer;                     // before_send's result: 1 goes to the server
    std::vector<std::string> reply;   // the browser's reply, empty: none
  } steps[] = {
      {kOpenSave, 33113, {}, {"C:\\Up\\Photo.JPG"}, 0, {"33113", "C:\\Up\\Photo.JPG", "1"}},
      {kOpenSave, 33124, {1}, {utils::base64::encode("jpeg ")}, 0, {"33124", "1"}},
      {kOpenSave, 33124, {1}, {utils::base64::encode("bytes")}, 0, {"33124", "1"}},
      {kOpenSave, 33111, {1}, {}, 0, {}},
      // Outside the file calls the dialog is any component: its bounds stay
      // here, an unknown call goes to the server.
      {kOpenSave, 198, {1, 2, 3, 4}, {}, 0, {}},
      {kOpenSave, 777, {1}, {}, 1, {}},
      // The file dialog serves no file calls: the server gets them.
      {kFileDialog, 33113, {}, {"other.txt"}, 1, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.comp) + " " + std::to_string(s.id));
    r.browser.calls.clear();
    r.browser.callHandles.clear();
    auto call = filetest::MethodCall(s.comp, s.id, s.numbers, s.texts);
    EXPECT_EQ(r.hook.before_send(call.get()), s.toServer);
    if (s.reply.empty()) {
      EXPECT_TRUE(r.browser.calls.empty());
    } else {
      EXPECT_EQ(r.browser.calls, std::vector<std::vector<std::string>>{s.reply});
      EXPECT_EQ(r.browser.callHandles, std::vector<uint16_t>{s.comp}) << "the reply is the dialog's";
    }
  }
  EXPECT_EQ(readAll(r.u + "Photo.JPG"), "jpeg bytes");
  EXPECT_FALSE(std::filesystem::exists(r.u + "other.txt"));
  EXPECT_EQ(BoundsOfHook(r, kOpenSave), (std::vector<int16_t>{1, 2, 3, 4}));
}

TEST(FileDialogs, TheUsersChoiceReachesTheServerChosenCancelledOrRefused) {
  for (uint16_t dialog : {kOpenSave, kFileDialog}) {
    SCOPED_TRACE(dialog);
    Rig r;
    Create<MESSAGE_MS_CREATEOPENSAVE>(r, kOpenSave);
    Create<MESSAGE_MS_FILEDIALOG>(r, kFileDialog);
    const struct {
      std::string chosen;  // the browser's answer
      unsigned char ok;
      std::string name;  // what the server reads
      unsigned char serverOk;
    } cases[] = {
        {"LOCAL: C:\\Temp\\a.txt", 1, "l:" + r.u + "a.txt", 1},
        {"C:\\\\Docs\\\\d.txt", 1, "C:\\Docs\\d.txt", 1},
        // Cancelled: no name, not confirmed.
        {"", 0, "", 0},
        // A name that leaves the user directory is refused: the server sees a cancel.
        {"LOCAL: " + r.u + "../../outside.txt", 1, "", 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.chosen);
      // The server's request goes to the browser, which shows the dialog.
      std::unique_ptr<MESSAGE_MS_EXECUTEGETFILE> m(
          static_cast<MESSAGE_MS_EXECUTEGETFILE*>(TReceiveMessage::CreateMessage(dialog, MS_EXECUTEGETFILE)));
      m->cTitle = "Open";
      EXPECT_EQ(r.hook.exec(m.get()), 1);
      m->cFileName = c.chosen.c_str();
      m->lOk = c.ok;
      EXPECT_EQ(r.hook.before_respond(m.get()), 1);
      EXPECT_EQ(hex(r.reply(m.get())), hex(Bytes().u8(c.serverOk).z(c.name)));
    }
  }
}
