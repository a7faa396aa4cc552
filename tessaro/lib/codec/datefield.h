// The browser's date text: day/month/year as "%02u/%02u/%04u", without the
// time of day, in both browser forms.
#pragma once

#include <cstddef>

#include "lib_base/datetime.h"

namespace codec {

// Room for any text formatDate writes, its terminator included.
constexpr size_t kDateTextRoom = 24;

// Writes the text of the day number's date (DecodeDate with the language
// flag; a day number that decodes as zeros gives "00/00/0000") into out and
// returns its length.
size_t formatDate(msdatetime date, bool language, char* out);

// The day number of the n characters at p read by position: day from
// characters 0-1, month from 3-4, year from up to four characters from 6,
// each as strtol reads it; EncodeDate with pivot 0 and the language flag (an
// impossible date gives 0). A text shorter than six characters is no date
// and gives 0 as well. The caller checks the separators where its form
// requires them (hasDateSeparators).
msdatetime parseDate(const char* p, size_t n, bool language);
bool hasDateSeparators(const char* p, size_t n);

}  // namespace codec
