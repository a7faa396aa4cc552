// Members of the legacy formats written by hand from their definitions
// (no packaged tool writes "pack" or LZH any more).
#pragma once

#include <string>

#include "archives_util.h"

// Bits most significant first, as pack and LZH read them.
class BitWriter {
 public:
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((value >> i) & 1));
      if (++n_ == 8) {
        out_ += static_cast<char>(acc_);
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  std::string finish() {
    std::string s = out_;
    if (n_ > 0) s += static_cast<char>(acc_ << (8 - n_));
    return s;
  }

 private:
  std::string out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

// pack: a tree of one leaf of length 1 ('a', code 1) and two of length 2
// ('b' 00, end 01): max length 2, leaf counts 1 and 0 (the last is stored
// less 2), the literals, then the codes.
inline std::string packAB(const std::string& text, uint32_t declared) {
  std::string s = bytes({0x1f, 0x1e});
  for (int i = 3; i >= 0; --i) s += static_cast<char>((declared >> (8 * i)) & 0xff);
  s += bytes({2, 1, 0, 'a', 'b'});
  BitWriter w;
  for (char c : text) {
    if (c == 'a')
      w.put(1, 1);
    else
      w.put(0, 2);
  }
  w.put(1, 2);
  return s + w.finish();
}
inline std::string packAB(const std::string& text) { return packAB(text, uint32_t(text.size())); }

// LZH: the head of a block whose three code tables each hold one symbol
// (a count of 0 and the symbol): every code of the block takes no bits.
inline void lzhSingleBlock(BitWriter& w, unsigned blocksize, unsigned c, unsigned p) {
  w.put(blocksize, 16);
  w.put(0, 5);  // length codes: one symbol
  w.put(0, 5);
  w.put(0, 9);  // literals and lengths: one symbol
  w.put(c, 9);
  w.put(0, 4);  // positions: one symbol
  w.put(p, 4);
}

inline std::string lzhRepeat(char c, unsigned n) {
  BitWriter w;
  lzhSingleBlock(w, n, static_cast<unsigned char>(c), 0);
  w.put(0, 16);  // a block size of 0 ends the data
  return bytes({0x1f, 0xa0}) + w.finish();
}

// One 'a', then a match of 10 bytes at distance 1.
inline std::string lzhMatch() {
  BitWriter w;
  lzhSingleBlock(w, 1, 'a', 0);
  lzhSingleBlock(w, 1, 256 + 10 - 3, 0);
  w.put(0, 16);
  return bytes({0x1f, 0xa0}) + w.finish();
}

// A block with real code tables: 'a' and 'b' one bit each, coded through a
// length-code table of two symbols (2: a run of zero lengths, 3: length 1).
inline std::string lzhTwoSymbols(const std::string& text) {
  BitWriter w;
  w.put(unsigned(text.size()), 16);
  w.put(4, 5);  // four length-code lengths
  w.put(0, 3);
  w.put(0, 3);
  w.put(1, 3);
  w.put(0, 2);  // after the third: no extra zeros
  w.put(1, 3);
  w.put(99, 9);  // 99 literal lengths
  w.put(0, 1);   // symbol 2: 20 + 77 zero lengths
  w.put(77, 9);
  w.put(1, 1);  // 'a': length 1
  w.put(1, 1);  // 'b': length 1
  w.put(0, 4);  // positions: one symbol
  w.put(0, 4);
  for (char c : text) w.put(c == 'b' ? 1 : 0, 1);
  w.put(0, 16);
  return bytes({0x1f, 0xa0}) + w.finish();
}
