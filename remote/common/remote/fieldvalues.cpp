/*
 * Stores decoded values in their targets: text in a tString, a typed variant in a TValue, and
 * strings at the end of a list whose last node is remembered between calls.
 */
#include "remote/fieldvalues.h"

#include <cstring>
#include <memory>

#include "lib_base/critsec.h"
#include "lib_base/stringz.h"
#include "lib_base/tvalue.h"

namespace codec {

void assign(tString& text, const char* p, size_t n) {
  if (n == 0) {
    text.mpCleanUp();
    return;
  }
  // Called before Text() is written to, with the new length, so the buffer is prepared for n
  // bytes.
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
      if (resetOthers) value.reset();
      break;
  }
}

StringListAppender::StringListAppender(tStringList& list) : list_(list), last_(list.head) {
  while (last_ != nullptr && last_->next != nullptr) last_ = last_->next;
}

void StringListAppender::add(const char* text) {
  const size_t n = std::strlen(text);
  std::unique_ptr<char[]> copy(new char[n + 1]);
  std::memcpy(copy.get(), text, n + 1);
  auto* node = new tStringList::Node{copy.release(), nullptr, last_};
  // The node is complete before the lock is taken, so only the linking and the count are done
  // under it.
  if (list_.lock != nullptr) list_.lock->Enter();
  if (last_ != nullptr) {
    last_->next = node;
  } else {
    list_.head = node;
  }
  ++list_.count;
  if (list_.lock != nullptr) list_.lock->Exit();
  last_ = node;
}

}  // namespace codec
