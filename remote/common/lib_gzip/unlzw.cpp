// The "compress" LZW format: codes of 9 up to maxbits bits, least
// significant bit first, in groups of n_bits bytes; code 256 clears the
// table in block mode.
#include <cstdio>
#include <cstring>

#include "lib_base/services.h"
#include "lib_gzip/gzip.h"

namespace gz {

namespace {

constexpr int BITS = 16;
constexpr int INIT_BITS = 9;
constexpr int LZW_RESERVED = 0x60;
constexpr int BIT_MASK = 0x1f;
constexpr int BLOCK_MODE = 0x80;
constexpr int CLEAR = 256;
constexpr int FIRST = 257;

int64_t maxcodeOf(int n) { return int64_t(1) << n; }

// Rounds a bit position up to the next whole group of n_bits bytes, as the
// encoder does at every change of width and at every clear.
int64_t roundGroup(int64_t posbits, int n_bits) {
  // With 9-bit codes a group is 72 bits: position 100 goes to 99 + (72 - 27) = 144, and 144 stays
  // at 144. Adding group before the remainder keeps it from going negative at position 0.
  int64_t group = int64_t(n_bits) << 3;
  return ((posbits - 1) + (group - (posbits - 1 + group) % group));
}

}  // namespace

int unlzw(GzState& st, int in, int out) {
  st.ifd = in;
  st.ofd = out;
  // The header byte holds block mode in its top bit and the greatest width in its low five: 0x90
  // means block mode with codes of up to 16 bits.
  st.maxbits = st.get_byte();
  st.block_mode = st.maxbits & BLOCK_MODE;
  if ((st.maxbits & LZW_RESERVED) != 0) {
    if (!st.quiet) msprintf("\n%s: %s: warning, unknown flags 0x%x\n", progname, st.ifname, st.maxbits & LZW_RESERVED);
    if (st.exit_code == 0) st.exit_code = 2;
  }
  st.maxbits &= BIT_MASK;
  int64_t maxmaxcode = int64_t(1) << st.maxbits;
  if (st.maxbits > BITS) {
    std::fprintf(stderr, "\n%s: %s: compressed with %d bits, can only handle %d bits\n", progname, st.ifname,
                 st.maxbits, BITS);
    st.exit_code = 1;
    return 1;
  }

  unsigned char* inbuf = st.inbuf.data();
  unsigned char* outbuf = st.outbuf.data();
  // The table borrows GzState buffers: prev links a code to its prefix, window holds its last
  // byte, and d_buf takes the string in reverse.
  uint16_t* tab_prefix = st.prev.data();
  unsigned char* tab_suffix = st.window.data();
  unsigned char* const de_stack = st.d_buf.data() + st.d_buf.size();  // grows down

  int n_bits = INIT_BITS;
  int64_t maxcode = maxcodeOf(n_bits) - 1;
  uint32_t bitmask = (1u << n_bits) - 1;
  // -1 marks that no code has been read yet; the first one must be a plain byte, as there is no
  // earlier string to extend.
  int64_t oldcode = -1;
  int finchar = 0;
  unsigned outpos = 0;
  int64_t posbits = int64_t(st.inptr) << 3;
  int64_t free_ent = st.block_mode ? FIRST : 256;
  long rsize = 1;

  std::memset(tab_prefix, 0, 256 * sizeof(uint16_t));
  for (int code = 255; code >= 0; --code) tab_suffix[code] = static_cast<unsigned char>(code);

  auto flush = [&]() {
    if (outpos == 0) return;
    st.count_out(outpos);
    if (!st.test) st.write_buf(out, outbuf, outpos);
    st.bytes_out += outpos;
    outpos = 0;
  };

  do {
  resetbuf:
    {
      // Keep the unread bytes; a jump past the data leaves nothing.
      int64_t o = posbits >> 3;
      int64_t e = int64_t(st.insize) - o;
      if (e < 0) e = 0;
      if (e > 0) std::memmove(inbuf, inbuf + o, size_t(e));
      st.insize = unsigned(e);
      posbits = 0;
      // A refill waits until fewer than INBUF_EXTRA bytes are left, since a full INBUFSIZ read
      // must fit behind them.
      if (st.insize < INBUF_EXTRA) {
        rsize = st.read_in(inbuf + st.insize, INBUFSIZ);
        if (rsize == -1) st.read_error();
        st.insize += unsigned(rsize);
        st.bytes_in += rsize;
      }
    }
    // While more input may come, only whole groups are decoded: 1000 bytes at 9 bits give 999
    // bytes, or 888 codes, and posbits ends on a byte. After the last read a code counts if all
    // its bits are present.
    int64_t inbits = rsize != 0 ? (int64_t(st.insize) - st.insize % n_bits) << 3
                                : (int64_t(st.insize) << 3) - (n_bits - 1);
    while (inbits > posbits) {
      if (free_ent > maxcode) {
        posbits = roundGroup(posbits, n_bits);
        ++n_bits;
        // At the greatest width the limit is one higher, which free_ent cannot pass, so the width
        // stops growing.
        maxcode = n_bits == st.maxbits ? maxmaxcode : maxcodeOf(n_bits) - 1;
        bitmask = (1u << n_bits) - 1;
        goto resetbuf;
      }
      const unsigned char* p = inbuf + (posbits >> 3);
      int64_t code = ((uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) >> (posbits & 7)) & bitmask;
      posbits += n_bits;

      if (oldcode == -1) {
        if (code >= 256) st.error("corrupt input.");
        outbuf[outpos++] = static_cast<unsigned char>(finchar = int(oldcode = code));
        continue;
      }
      if (code == CLEAR && st.block_mode) {
        std::memset(tab_prefix, 0, 256 * sizeof(uint16_t));
        // oldcode survives the clear, so the next code fills the unused slot 256 and the one after
        // it defines 257, as at the start of the stream.
        free_ent = FIRST - 1;
        posbits = roundGroup(posbits, n_bits);
        n_bits = INIT_BITS;
        maxcode = maxcodeOf(n_bits) - 1;
        bitmask = (1u << n_bits) - 1;
        goto resetbuf;
      }
      int64_t incode = code;
      unsigned char* stackp = de_stack;
      // A code equal to free_ent names the entry about to be made: the previous string plus its
      // own first byte. For "aaa" the codes are 97 and 257; the second pushes finchar and then
      // walks code 97, giving "aa".
      if (code >= free_ent) {  // the KwKwK case
        if (code > free_ent) {
          flush();
          st.error(st.to_stdout ? "corrupt input." : "corrupt input. Use zcat to recover some data.");
        }
        *--stackp = static_cast<unsigned char>(finchar);
        code = oldcode;
      }
      // A table damaged by a hostile stream may chain in a circle: no string
      // is longer than the stack.
      while (code >= 256) {
        if (stackp == st.d_buf.data()) st.error("corrupt input.");
        *--stackp = tab_suffix[code];
        code = tab_prefix[code];
      }
      if (stackp == st.d_buf.data()) st.error("corrupt input.");
      *--stackp = static_cast<unsigned char>(finchar = tab_suffix[code]);

      size_t i = size_t(de_stack - stackp);
      while (i > 0) {
        size_t k = OUTBUFSIZ - outpos;
        if (k > i) k = i;
        std::memcpy(outbuf + outpos, stackp, k);
        outpos += unsigned(k);
        stackp += k;
        i -= k;
        if (outpos >= OUTBUFSIZ) flush();
      }
      // A full table stays as it is until a clear; before that, the new entry is the previous
      // string plus the first byte of this one.
      if ((code = free_ent) < maxmaxcode) {
        tab_prefix[code] = static_cast<uint16_t>(oldcode);
        tab_suffix[code] = static_cast<unsigned char>(finchar);
        free_ent = code + 1;
      }
      oldcode = incode;
    }
  } while (rsize != 0);
  flush();
  return 0;
}

}  // namespace gz
