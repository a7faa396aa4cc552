// The stand-in's program "grid": the protected-value program's dialog and
// text entry, with a grid beside the entry. The grid has two columns, a name
// and an image, and two rows; the image of the first is one the front-end
// carries, that of the second one nobody has. Each value the user types
// comes back as a new row, after which the server moves the grid to its
// second column and asks which column is current (a question the module
// answers without the browser).
#include <string>
#include <utility>

#include "standin.h"

namespace appserver {

namespace {

constexpr uint16_t kCreateGrid = 0x0428;      // MS_CREATEGRID
constexpr uint16_t kAddColumn = 0x04CD;       // MS_TGRIDADDCOLUMN
constexpr uint16_t kSetRowData = 0x04CF;      // MS_TGRIDSETROWDATA
constexpr uint16_t kGoColumn = 0x0488;        // MS_TGRIDGOCOLUMN
constexpr uint16_t kColumnPosition = 0x0435;  // MS_TGRID_COLPOS
constexpr uint16_t kCreateDialog = 0x0207;    // MS_CREATEDIALOG
constexpr uint16_t kServerValue = 0x2235;     // MS_UPDATESERVERVALUE2
constexpr uint16_t kRemoteStarted = 0x823E;   // MS_REMOTESTARTED
constexpr uint16_t kDialog = 2;               // the protected-value program's dialog

// The protected-value program tells the value the user typed in this line.
constexpr char kPlainMark[] = "protected value from the client: cipher [";

uint32_t getU32(const Bytes& f, size_t at) {
  return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

Msg Row(int32_t row, const std::vector<std::string>& cells) {
  Msg m{kGrid, kSetRowData, {}};
  putU32(m.fields, uint32_t(row));
  putU32(m.fields, uint32_t(cells.size()));
  for (const std::string& c : cells) putText(m.fields, c);
  return m;
}

Msg Column(int32_t id, const std::string& caption) {
  Msg m{kGrid, kAddColumn, {}};
  putU32(m.fields, uint32_t(id));
  putText(m.fields, caption);
  putU32(m.fields, 120);  // width
  putU32(m.fields, 0);    // align
  m.fields.push_back(0);  // headerFollowsDataAlign
  return m;
}

class GridEntry : public Program {
 public:
  explicit GridEntry(std::function<void(const std::string&)> report)
      : report_(std::move(report)),
        entry_(ProtectedValueProgram([this](const std::string& line) { heard(line); })) {}

  Pack next(const Msg& request) override {
    if (request.code == kServerValue && request.handle == kProtectedEntry) return valueFromClient(request);
    Pack p = entry_->next(request);
    if (request.code == kRemoteStarted && showsDialog(p)) addGrid(p);
    return p;
  }

  void reply(const Msg& r) override {
    if (!askedColumn_) {
      entry_->reply(r);
      return;
    }
    askedColumn_ = false;
    const std::string column = r.fields.size() >= 4 ? std::to_string(int32_t(getU32(r.fields, 0))) : "none";
    report_("grid current column: " + column);
  }

 private:
  // The protected-value program's lines are this program's too; the value
  // the user typed is taken from its line.
  void heard(const std::string& line) {
    report_(line);
    const size_t mark = line.find(kPlainMark);
    const size_t open = line.find("] plain \"");
    if (mark == std::string::npos || open == std::string::npos || line.size() < open + 10) return;
    typed_ = line.substr(open + 9, line.size() - open - 10);
    haveTyped_ = true;
  }

  static bool showsDialog(const Pack& p) {
    for (const Msg& m : p)
      if (m.handle == 1 && m.code == kCreateDialog) return true;
    return false;
  }

  // The grid goes into the dialog before the answer's end.
  void addGrid(Pack& p) {
    Pack grid;
    grid.push_back(CreateMsg(kCreateGrid, kGrid, kDialog));
    grid.push_back(Column(1, kGridNameCaption));
    grid.push_back(Column(2, kGridImageCaption));
    grid.push_back(Row(1, {"Opal", "RPO_IMAGE=logo.png"}));
    grid.push_back(Row(2, {"Quartz", "RPO_IMAGE=no-such-image.png"}));
    p.insert(p.end() - 1, grid.begin(), grid.end());
    rows_ = 2;
  }

  // The typed value's answer: first a new row and the column question,
  // which awaits the client's reply; then the answer ends.
  Pack valueFromClient(const Msg& request) {
    if (answered_) {
      answered_ = false;
      return {};
    }
    haveTyped_ = false;
    entry_->next(request);
    if (!haveTyped_) return {};
    answered_ = true;
    askedColumn_ = true;
    Msg go{kGrid, kGoColumn, {}};
    putU32(go.fields, 2);
    return {Row(++rows_, {typed_, "RPO_IMAGE=logo.png"}), go, Msg{kGrid, kColumnPosition, {}}};
  }

  std::function<void(const std::string&)> report_;
  std::unique_ptr<Program> entry_;
  std::string typed_;
  bool haveTyped_ = false;
  bool answered_ = false;
  bool askedColumn_ = false;
  int32_t rows_ = 0;
};

}  // namespace

std::unique_ptr<Program> GridEntryProgram(std::function<void(const std::string&)> report) {
  return std::unique_ptr<Program>(new GridEntry(std::move(report)));
}

}  // namespace appserver
