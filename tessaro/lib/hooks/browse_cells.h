// What the browse and grid hooks keep of their tables and how they rewrite
// cells on the way to the browser: the server names images as it knows them,
// and the browser can only load what the resource store answers for a name.
// Indexes the server sends are held against what it created: a column that
// was never made is refused (with a log line), never read or written.
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class tStringList;

// The resource store's answer for an image name: the URL the browser loads,
// or an empty text for an unknown image.
using ImageLookup = std::function<std::string(const std::string& name)>;

// One browse column: whether its cells are image names.
struct TCBrowseColumn {
  bool bitmap = false;
};

// The columns of one browse, entry 0 describing column 1.
class BrowseColumns {
 public:
  enum class Set { Updated, Appended, Refused };

  // The column numbered order (from 1) takes the bitmap flag: an existing
  // column changes, the next one (size() + 1) is made. Any other number
  // names no column and is refused.
  Set set(int32_t order, bool bitmap);
  // Whether the cell at position i (from 0) shows an image; false past the
  // last column.
  bool isBitmap(size_t i) const { return i < columns_.size() && columns_[i].bitmap; }
  size_t size() const { return columns_.size(); }

 private:
  std::vector<TCBrowseColumn> columns_;
};

// The cells of one browse line, rewritten in place: each loses its first
// character (the server's cell marker; an empty cell stays empty), and a
// cell of an image column is then trimmed of spaces and replaced by the
// store's answer for it, an empty one included.
void RewriteBrowseLine(tStringList& cells, const BrowseColumns& columns, const ImageLookup& lookup);

// The cells of one grid row, rewritten in place: a cell that begins with
// "RPO_IMAGE=" (case counts) is trimmed of spaces and becomes that prefix
// followed by the store's answer for the rest, or the empty text when the
// image is unknown. Other cells pass unchanged.
void RewriteGridRow(tStringList& cells, const ImageLookup& lookup);

// A header image name: the store's answer when it knows the image, else the
// name as it came.
std::string HeaderImage(const std::string& name, const ImageLookup& lookup);

// The grid's columns as the server made them, and its current column
// (counted from 0) that the server asks for without the browser.
class GridColumns {
 public:
  void add() {
    if (count_ < INT32_MAX) ++count_;
  }
  // The server removes column n (from 1); false, changing nothing, when the
  // grid has no such column. A current column past the new end moves to the
  // last one.
  bool remove(int32_t column);
  // The server moves to column n (from 1); 0 leaves the grid without a
  // current column (the answer is then 0). False, changing nothing, for a
  // column the grid does not have.
  bool go(int32_t column);
  // The browser reports the current column (from 0) as a number; its whole
  // part is taken. False, changing nothing, when it is not a column the grid
  // has (a number that is no column, negative or past the last).
  bool report(double column);
  // The answer to the server's column query: the current column, 0 without one.
  int32_t position() const { return current_ < 0 ? 0 : current_; }
  int32_t current() const { return current_; }
  int32_t count() const { return count_; }

 private:
  int32_t current_ = 0;
  int32_t count_ = 0;
};
