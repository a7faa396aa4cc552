// The stand-in's program "menus": a dialog with a menu bar holding one menu
// of two items, and a toolbar with one button. The items' actions and the
// button's clicks the client sends are reported, one line each.
#include <map>
#include <string>

#include "standin.h"

namespace appserver {

namespace {

constexpr uint16_t kCreateDialog = 0x0207;    // MS_CREATEDIALOG
constexpr uint16_t kCreateMenuBar = 0x021C;   // MS_CREATEMENUBAR
constexpr uint16_t kCreateMenu = 0x0036;      // MS_CREATEMENU
constexpr uint16_t kCreateMenuItem = 0x0037;  // MS_CREATEMENUITEM
constexpr uint16_t kCreateToolbar = 0x004C;   // MS_CREATETOOLBAR
constexpr uint16_t kCreateBtnBmp = 0x0027;    // MS_CREATEBTNBMP
constexpr uint16_t kMenuBarAddItem = 0x021E;  // MS_MENUBARADDITEM
constexpr uint16_t kMenuAddItem = 0x0097;     // MS_MENUADDITEM
constexpr uint16_t kSetAction = 0x00BD;       // MS_SETACTION
constexpr uint16_t kShow = 0x00F7;            // MS_SHOW
constexpr uint16_t kRemoteStarted = 0x823E;   // MS_REMOTESTARTED
constexpr uint16_t kAction = 0x0001;          // MS_ACTION, the flag bits aside
constexpr uint16_t kClick = 0x0021;           // MS_CLICK, the flag bits aside

class Menus : public Program {
 public:
  explicit Menus(std::function<void(const std::string&)> report) : report_(std::move(report)) {}

  Pack next(const Msg& request) override {
    if (request.code == kRemoteStarted) return started_++ == 0 ? start() : Pack{};
    const uint16_t code = request.code & 0x3FFF;
    auto named = names_.find(request.handle);
    const std::string name = named != names_.end() ? named->second : "?";
    if (code == kAction) report_("menus: action on item " + std::to_string(request.handle) + " (" + name + ")");
    if (code == kClick) report_("menus: click on button " + std::to_string(request.handle) + " (" + name + ")");
    return {};  // a bare return ends the answer
  }

 private:
  Pack start() {
    // A size first, so that the bars have a width to span.
    Pack p = {CreateMsg(kCreateDialog, kMenusDialog, 1), TextMsg(kMenusDialog, kMenusTitle),
              SizeMsg(kMenusDialog, 400, 300)};
    // The bar, its menu and the menu's items.
    p.push_back(CreateMsg(kCreateMenuBar, kMenuBar, kMenusDialog));
    p.push_back(AttachMsg(kMenuBar, kMenusDialog));
    p.push_back(CreateMsg(kCreateMenu, kMenu, kMenuBar));
    p.push_back(TextMsg(kMenu, kMenusMenuText));
    for (auto [id, text] :
         {std::pair<uint16_t, const char*>{kOpenItem, kMenusOpenText}, {kCloseItem, kMenusCloseText}}) {
      p.push_back(CreateMsg(kCreateMenuItem, id, kMenu));
      p.push_back(TextMsg(id, text));
      Msg add{kMenu, kMenuAddItem, {}};
      putU16(add.fields, id);
      p.push_back(add);
      p.push_back(Msg{id, kSetAction, {}});
      names_[id] = text;
    }
    Msg bar{kMenuBar, kMenuBarAddItem, {}};
    putText(bar.fields, kMenusMenuText);
    putU16(bar.fields, kMenu);
    bar.fields.push_back(1);  // isMenu
    p.push_back(bar);
    // The toolbar and its button.
    p.push_back(CreateMsg(kCreateToolbar, kToolbar, kMenusDialog));
    p.push_back(AttachMsg(kToolbar, kMenusDialog));
    p.push_back(CreateMsg(kCreateBtnBmp, kToolButton, kToolbar));
    p.push_back(AttachMsg(kToolButton, kToolbar));
    p.push_back(TextMsg(kToolButton, kMenusToolText));
    names_[kToolButton] = kMenusToolText;
    p.push_back(Msg{kMenusDialog, kShow, {}});
    p.push_back(Msg{1, kReturn, {}});
    return p;
  }

  static constexpr uint16_t kMenuBar = 10;
  static constexpr uint16_t kMenu = 11;
  static constexpr uint16_t kOpenItem = 12;
  static constexpr uint16_t kCloseItem = 13;
  static constexpr uint16_t kToolbar = 20;
  static constexpr uint16_t kToolButton = 21;

  std::function<void(const std::string&)> report_;
  std::map<uint16_t, std::string> names_;
  int started_ = 0;
};

}  // namespace

std::unique_ptr<Program> MenusProgram(std::function<void(const std::string&)> report) {
  return std::unique_ptr<Program>(new Menus(std::move(report)));
}

}  // namespace appserver
