/*
 * Rewrites the cells of browse lines and grid rows so that image names become URLs, and holds the
 * column records by which indexes are checked. A rewrite copies the list's texts into a vector,
 * edits them there by position and refills the list, so the number and order of the cells stay.
 * Image names are resolved by the function the caller passes in.
 */
#include "lib/hooks/browse_cells.h"

#include <cmath>

#include "lib_base/list.h"
#include "utils/string.h"

namespace {

constexpr char kImagePrefix[] = "RPO_IMAGE=";
// sizeof counts the closing null too: 11 - 1 = 10.
constexpr size_t kImagePrefixLength = sizeof kImagePrefix - 1;

// The list's texts in order, taken in one walk (reading by index would walk
// the list once per cell).
std::vector<std::string> Texts(const tStringList& list) {
  std::vector<std::string> out;
  out.reserve(list.count > 0 ? size_t(list.count) : 0);
  for (const tStringList::Node* n = list.head; n != nullptr; n = n->next)
    out.emplace_back(n->text != nullptr ? n->text : "");
  return out;
}

void Refill(tStringList& list, const std::vector<std::string>& texts) {
  list.ClearList();
  for (const std::string& t : texts) list.AddString(t.c_str());
}

}  // namespace

BrowseColumns::Set BrowseColumns::set(int32_t order, bool bitmap) {
  if (order >= 1 && size_t(order) <= columns_.size()) {
    columns_[size_t(order) - 1].bitmap = bitmap;
    return Set::Updated;
  }
  // With two columns, order 3 appends and order 4 is refused, so the vector has no gaps.
  if (order >= 1 && size_t(order) == columns_.size() + 1) {
    columns_.push_back(TCBrowseColumn{bitmap});
    return Set::Appended;
  }
  return Set::Refused;
}

void RewriteBrowseLine(tStringList& cells, const BrowseColumns& columns, const ImageLookup& lookup) {
  std::vector<std::string> texts = Texts(cells);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string& t = texts[i];
    // The marker goes before the trim: a marker that is a space would otherwise be trimmed away,
    // and the erase would take the name's first letter.
    if (!t.empty()) t.erase(0, 1);
    if (columns.isBitmap(i)) t = lookup(utils::string::trim(t));
  }
  Refill(cells, texts);
}

void RewriteGridRow(tStringList& cells, const ImageLookup& lookup) {
  std::vector<std::string> texts = Texts(cells);
  for (std::string& t : texts) {
    if (t.compare(0, kImagePrefixLength, kImagePrefix) != 0) continue;
    const std::string trimmed = utils::string::trim(t);
    // Trimming leaves the prefix whole, as it begins with R and ends with =, so substr cannot
    // start past the end.
    const std::string url = lookup(trimmed.substr(kImagePrefixLength));
    t = url.empty() ? std::string() : kImagePrefix + url;
  }
  Refill(cells, texts);
}

std::string HeaderImage(const std::string& name, const ImageLookup& lookup) {
  std::string url = lookup(name);
  return url.empty() ? name : url;
}

bool GridColumns::remove(int32_t column) {
  if (column < 1 || column > count_) return false;
  --count_;
  // Removing the only column gives -1, which position() answers as 0.
  if (current_ >= count_) current_ = count_ - 1;
  return true;
}

bool GridColumns::go(int32_t column) {
  if (column < 0 || column > count_) return false;
  // Column 3 is kept as 2, and 0 as -1, which stands for none.
  current_ = column - 1;
  return true;
}

bool GridColumns::report(double column) {
  // Checked before the conversion: a number outside the int range has no
  // defined whole part in it.
  if (!std::isfinite(column) || column < 0 || column >= double(count_)) return false;
  current_ = int32_t(column);
  return true;
}
