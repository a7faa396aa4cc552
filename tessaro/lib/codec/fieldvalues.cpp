/*
 * Stores decoded values in the library's own types, copying the bytes so that the source may be
 * reused at once.
 */
#include "lib/codec/fieldvalues.h"

#include <cstring>

#include "lib_base/stringz.h"
#include "lib_base/tvalue.h"

namespace codec {

void assign(tString& text, const char* p, size_t n) {
  if (n == 0) {
    text.mpCleanUp();
    return;
  }
  // The order matters: room for n bytes first, then the copy, then the length.
  text.Unlink(static_cast<int32_t>(n));
  std::memcpy(text.Text(), p, n);
  text.SetLength(static_cast<int32_t>(n));
}

void setValue(TValue& value, const tVariant& read, bool resetOthers) {
  switch (read.type) {
    case 'C':
      value.setString(read.value.s != nullptr ? read.value.s->c_str() : "");
      break;
    case 'D':
      value.setDate(read.value.d);
      break;
    case 'L':
      value.setBoolean(read.value.l);
      break;
    case 'N':
      value.setNumeric(read.value.n);
      break;
    default:
      // Reached by "U", for example, which carries no content.
      if (resetOthers) value.reset();
      break;
  }
}

}  // namespace codec
