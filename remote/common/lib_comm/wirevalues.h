// Wire forms of the link's composite field types, over the byte stream's
// primitives: tagged values ([letter][payload]) and binary lists ([i32 count]
// then per element [u32 n][n bytes]).
#pragma once

#include <cstdint>

#include "lib_base/memstream.h"

class TValue;
class tBinaryList;

#define MS_ERR_BINARY_LIST "Invalid ReadMSBinaryList"

// The letter at pos, then by letter: 'C' the text and a zero byte (a null
// text is one zero byte), 'D' and 'N' an 8-byte double, 'L' one byte; 'U'
// and other letters add nothing.
void write_TValue(TMemoryStream& s, TValue& v, int pos = -1);
// The letter at pos, then the payload at the current position; a missing
// payload without required sets 0 (or the empty text); a letter without a
// payload form leaves the value unchanged.
void read_TValue(TMemoryStream& s, TValue& v, int pos = -1, unsigned char required = 1);

// Each element's full size is written, the zero byte its reader added included.
void write_tBinaryList(TMemoryStream& s, tBinaryList& list, int pos = -1);
// The count at pos, the bins at the current position.
// Appends one element of n + 1 zero-filled bytes (n of them read) per bin;
// returns the count read. The whole list is checked against the bytes left
// before anything is made: a count or length they cannot hold is a DoAssert
// with required, and reads nothing without it.
int32_t read_tBinaryList(TMemoryStream& s, tBinaryList& list, int pos = -1,
                         unsigned char required = 1);
