// The LZH format: blocks of static Huffman codes over an 8 KiB dictionary
// (literals and match lengths in one alphabet, match positions in another,
// both given by code lengths that are themselves coded).
#include <climits>
#include <cstring>
#include <memory>

#include "lib_gzip/gzip.h"

namespace gz {

namespace {

constexpr unsigned DICBIT = 13;
constexpr unsigned DICSIZ = 1u << DICBIT;
constexpr int BITBUFSIZ = 16;
constexpr unsigned MAXMATCH = 256;
constexpr unsigned THRESHOLD = 3;
// Symbols 0 to 255 are literals and 256 to 509 are match lengths 3 to 256. The value 510 is no
// symbol, so decode_c can return it as the end mark.
constexpr unsigned NC = UCHAR_MAX + MAXMATCH + 2 - THRESHOLD;  // 510
constexpr int CBIT = 9;
constexpr unsigned CODE_BIT = 16;
constexpr unsigned NP = DICBIT + 1;
// Symbols 0 to 2 stand for runs of zero lengths, and 3 to 18 for the code lengths 1 to 16.
constexpr unsigned NT = CODE_BIT + 3;
constexpr int PBIT = 4;
constexpr int TBIT = 5;
constexpr unsigned NPT = NT;

// Decoder state for one member. run drains decode one dictionary at a time, and decode takes its
// symbols from decode_c and decode_p. bitbuf_ keeps the next 16 input bits, topmost first, so a
// table lookup can peek before fillbuf consumes the code's real length.
class Lzh {
 public:
  explicit Lzh(GzState& st) : st_(st) {}

  int run(int out) {
    fillbuf(BITBUFSIZ);
    blocksize_ = 0;
    unsigned char* dict = st_.window.data();  // DICSIZ bytes are used
    while (!done_) {
      unsigned n = decode(DICSIZ, dict);
      if (n > 0) {
        // The bound is checked before the write, so output over the limit does not reach the file.
        st_.count_out(n);
        if (!st_.test) st_.write_buf(out, dict, n);
        st_.bytes_out += n;
      }
    }
    return 0;
  }

 private:
  [[noreturn]] void badTable() { st_.error("Bad table\n"); }

  // Drops n bits from the top of bitbuf_ and refills it from below. Bits of subbitbuf_ already
  // handed over are not cleared: they land on their own copies in bitbuf_, so the OR changes
  // nothing.
  void fillbuf(int n) {
    bitbuf_ = static_cast<uint16_t>(bitbuf_ << n);
    while (n > bitcount_) {
      n -= bitcount_;
      bitbuf_ = static_cast<uint16_t>(bitbuf_ | (subbitbuf_ << n));
      int c = st_.try_byte();
      // At the end of the input zero bits follow; a block size read from them is 0, which ends the
      // data.
      subbitbuf_ = c == -1 ? 0 : unsigned(c);
      bitcount_ = CHAR_BIT;
    }
    bitcount_ -= n;
    bitbuf_ = static_cast<uint16_t>(bitbuf_ | (subbitbuf_ >> bitcount_));
  }

  unsigned getbits(int n) {
    unsigned x = bitbuf_ >> (BITBUFSIZ - n);
    fillbuf(n);
    return x;
  }

  // Canonical codes from their lengths: a direct table of tablebits bits and
  // a tree below it. Lengths must form a complete code (or be all zero).
  void make_table(unsigned nchar, const unsigned char* bitlen, unsigned tablebits, uint16_t* table) {
    uint32_t count[17] = {0}, weight[17], start[18];
    for (unsigned i = 0; i < nchar; ++i) {
      if (bitlen[i] > 16) badTable();
      count[bitlen[i]]++;
    }
    start[1] = 0;
    // start[i] is the first code of length i, left-aligned in 16 bits. Lengths 1, 2, 2 give 0 for
    // length 1, 32768 for length 2 and a total of 65536, which is complete; 1, 2 alone reach 49152
    // and are refused.
    for (unsigned i = 1; i <= 16; ++i) start[i + 1] = start[i] + (count[i] << (16 - i));
    if (start[17] != (1u << 16)) {
      if (start[17] != 0) badTable();
    }
    unsigned jutbits = 16 - tablebits;
    unsigned i = 1;
    for (; i <= tablebits; ++i) {
      // Codes that fit the table are rescaled to table indexes. With 8 table bits, a code of
      // length 2 fills 64 entries; longer codes keep the 16-bit scale.
      start[i] >>= jutbits;
      weight[i] = 1u << (tablebits - i);
    }
    for (; i <= 16; ++i) weight[i] = 1u << (16 - i);
    i = start[tablebits + 1] >> jutbits;
    if (i != 0) {
      unsigned k = 1u << tablebits;
      while (i != k) table[i++] = 0;
    } else if (start[17] == 0) {
      for (unsigned k = 0; k < (1u << tablebits); ++k) table[k] = 0;
    }
    // Tree nodes are numbered from nchar up, so a value below nchar is a symbol and any other a
    // node. The decoders rely on this when they compare with NT, NP or NC.
    unsigned avail = nchar;
    unsigned mask = 1u << (15 - tablebits);
    for (unsigned ch = 0; ch < nchar; ++ch) {
      unsigned len = bitlen[ch];
      if (len == 0) continue;
      uint32_t nextcode = start[len] + weight[len];
      if (len <= tablebits) {
        for (uint32_t k = start[len]; k < nextcode; ++k) table[k] = static_cast<uint16_t>(ch);
      } else {
        uint32_t k = start[len];
        uint16_t* p = &table[k >> jutbits];
        for (unsigned d = len - tablebits; d != 0; --d) {
          if (*p == 0) {
            if (avail >= 2 * NC - 1) badTable();
            right_[avail] = left_[avail] = 0;
            *p = static_cast<uint16_t>(avail++);
          } else if (*p < nchar) {
            badTable();  // a leaf where a node should be
          }
          p = (k & mask) ? &right_[*p] : &left_[*p];
          k <<= 1;
        }
        *p = static_cast<uint16_t>(ch);
      }
      start[len] = nextcode;
    }
  }

  void read_pt_len(unsigned nn, int nbit, int i_special) {
    unsigned n = getbits(nbit);
    if (n == 0) {
      unsigned c = getbits(nbit);
      if (c >= nn) badTable();
      // A single symbol needs no bits: its length stays 0, so fillbuf consumes nothing when it is
      // decoded.
      std::memset(pt_len_, 0, nn);
      for (unsigned i = 0; i < 256; ++i) pt_table_[i] = static_cast<uint16_t>(c);
      return;
    }
    if (n > nn) badTable();
    unsigned i = 0;
    while (i < n) {
      unsigned c = bitbuf_ >> (BITBUFSIZ - 3);
      if (c == 7) {
        // Lengths from 7 up go on in unary, ended by a 0 bit: 111110 is 9, and takes 9 - 3 = 6
        // bits.
        unsigned mask = 1u << (BITBUFSIZ - 1 - 3);
        while (mask & bitbuf_) {
          mask >>= 1;
          c++;
        }
        if (c > 16) badTable();
      }
      fillbuf(c < 7 ? 3 : int(c) - 3);
      pt_len_[i++] = static_cast<unsigned char>(c);
      // After the third length of the NT alphabet, two bits tell how many zero lengths follow.
      // Passing -1 turns this off.
      if (int(i) == i_special) {
        int z = int(getbits(2));
        while (--z >= 0) {
          if (i >= nn) badTable();
          pt_len_[i++] = 0;
        }
      }
    }
    while (i < nn) pt_len_[i++] = 0;
    make_table(nn, pt_len_, 8, pt_table_);
  }

  void read_c_len() {
    unsigned n = getbits(CBIT);
    if (n == 0) {
      unsigned c = getbits(CBIT);
      if (c >= NC) badTable();
      std::memset(c_len_, 0, NC);
      for (unsigned i = 0; i < 4096; ++i) c_table_[i] = static_cast<uint16_t>(c);
      return;
    }
    if (n > NC) badTable();
    unsigned i = 0;
    while (i < n) {
      unsigned c = pt_table_[bitbuf_ >> (BITBUFSIZ - 8)];
      // The code is longer than 8 bits: walk the tree from the ninth bit on. The mask runs out
      // after bit 16, the longest length allowed.
      if (c >= NT) {
        unsigned mask = 1u << (BITBUFSIZ - 1 - 8);
        do {
          if (mask == 0) badTable();
          c = (bitbuf_ & mask) ? right_[c] : left_[c];
          mask >>= 1;
        } while (c >= NT);
      }
      fillbuf(pt_len_[c]);
      if (c <= 2) {
        int z;
        if (c == 0)
          z = 1;
        else if (c == 1)
          z = int(getbits(4)) + 3;
        else
          z = int(getbits(CBIT)) + 20;
        while (--z >= 0) {
          if (i >= NC) badTable();
          c_len_[i++] = 0;
        }
      } else {
        c_len_[i++] = static_cast<unsigned char>(c - 2);
      }
    }
    while (i < NC) c_len_[i++] = 0;
    make_table(NC, c_len_, 12, c_table_);
  }

  unsigned decode_c() {
    if (blocksize_ == 0) {
      blocksize_ = getbits(16);
      if (blocksize_ == 0) return NC;  // end of the data
      // The order matters: read_c_len decodes with the table made here, and the position code then
      // replaces it in the same pt_table_ and pt_len_.
      read_pt_len(NT, TBIT, 3);
      read_c_len();
      read_pt_len(NP, PBIT, -1);
    }
    // A block is counted in symbols, so a whole match counts as one.
    blocksize_--;
    unsigned j = c_table_[bitbuf_ >> (BITBUFSIZ - 12)];
    if (j >= NC) {
      unsigned mask = 1u << (BITBUFSIZ - 1 - 12);
      do {
        if (mask == 0) badTable();
        j = (bitbuf_ & mask) ? right_[j] : left_[j];
        mask >>= 1;
      } while (j >= NC);
    }
    fillbuf(c_len_[j]);
    return j;
  }

  unsigned decode_p() {
    unsigned j = pt_table_[bitbuf_ >> (BITBUFSIZ - 8)];
    if (j >= NP) {
      unsigned mask = 1u << (BITBUFSIZ - 1 - 8);
      do {
        if (mask == 0) badTable();
        j = (bitbuf_ & mask) ? right_[j] : left_[j];
        mask >>= 1;
      } while (j >= NP);
    }
    fillbuf(pt_len_[j]);
    // The symbol is the bit length of the position, whose leading 1 is implied: 4 with extra bits
    // 101 gives 8 + 5 = 13, which decode turns into distance 14.
    if (j != 0) j = (1u << (j - 1)) + getbits(int(j - 1));
    return j;
  }

  // Fills buffer (the dictionary) with up to count bytes.
  unsigned decode(unsigned count, unsigned char* buffer) {
    unsigned r = 0;
    // Finish a match that the previous call broke off when the buffer was full.
    while (j_ > 0) {
      --j_;
      buffer[r] = buffer[i_];
      i_ = (i_ + 1) & (DICSIZ - 1);
      if (++r == count) return r;
    }
    for (;;) {
      unsigned c = decode_c();
      if (c == NC) {
        done_ = true;
        return r;
      }
      if (c <= UCHAR_MAX) {
        buffer[r] = static_cast<unsigned char>(c);
        ++written_;
        if (++r == count) return r;
      } else {
        j_ = c - (UCHAR_MAX + 1 - THRESHOLD);
        unsigned dist = decode_p() + 1;
        // A match may reach back no further than the data decoded so far.
        if (dist > written_) st_.error("invalid compressed data--format violated");
        // The whole match is counted now, even if part of it is copied in the next call.
        written_ += j_;
        // The position wraps into the previous round's data: r = 2 and dist = 5 give 8189. Copying
        // byte by byte lets a match overlap its own output, so distance 1 repeats the last byte.
        i_ = (r - dist) & (DICSIZ - 1);
        while (j_ > 0) {
          --j_;
          buffer[r] = buffer[i_];
          i_ = (i_ + 1) & (DICSIZ - 1);
          if (++r == count) return r;
        }
      }
    }
  }

  GzState& st_;
  uint16_t bitbuf_ = 0;
  unsigned subbitbuf_ = 0;
  int bitcount_ = 0;
  unsigned blocksize_ = 0;
  bool done_ = false;
  unsigned j_ = 0;  // bytes of a match still to copy
  unsigned i_ = 0;  // dictionary position they are copied from
  uint64_t written_ = 0;
  // Both codes share these node arrays: nodes of the literal and length code start at 510, well
  // above those of the small codes.
  uint16_t left_[2 * NC - 1] = {0};
  uint16_t right_[2 * NC - 1] = {0};
  unsigned char c_len_[NC] = {0};
  unsigned char pt_len_[NPT] = {0};
  uint16_t c_table_[4096] = {0};
  uint16_t pt_table_[256] = {0};
};

}  // namespace

int unlzh(GzState& st, int in, int out) {
  st.ifd = in;
  st.ofd = out;
  // On the heap, as the tables take some 13 KB; a new object also starts each call with an empty
  // bit buffer and no pending match.
  auto lzh = std::make_unique<Lzh>(st);
  return lzh->run(out);
}

}  // namespace gz
