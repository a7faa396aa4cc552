// The "pack" format: a Huffman tree given by the number of leaves of each
// code length, then the codes, most significant bit first; the last code of
// the greatest length ends the data.
#include "lib_gzip/gzip.h"

namespace gz {

namespace {

constexpr int MAX_BITLEN = 25;
constexpr int LITERALS = 256;

}  // namespace

int unpack(GzState& st, int in, int out) {
  st.ifd = in;
  st.ofd = out;
  st.outcnt = 0;

  uint32_t orig_len = 0;
  for (int n = 1; n <= 4; ++n) orig_len = (orig_len << 8) | uint32_t(st.get_byte());
  int max_len = st.get_byte();
  if (max_len > MAX_BITLEN) st.error("invalid compressed data -- Huffman code > 32 bits");
  if (max_len == 0) st.error("invalid compressed data--format violated");

  int leaves[MAX_BITLEN + 1] = {0};
  int lit_base[MAX_BITLEN + 1] = {0};
  int parents[MAX_BITLEN + 2] = {0};
  unsigned char literal[LITERALS];
  int n = 0;
  for (int len = 1; len <= max_len; ++len) {
    leaves[len] = st.get_byte();
    n += leaves[len];
  }
  // The count of the longest codes is stored less 2; one of them is the end
  // code, which has no literal byte. Every other leaf has one, and they must
  // fit the 256 literals.
  if (n + 1 > LITERALS) st.error("too many leaves in Huffman tree");
  leaves[max_len]++;
  int base = 0;
  for (int len = 1; len <= max_len; ++len) {
    lit_base[len] = base;
    for (int k = leaves[len]; k > 0; --k) literal[base++] = static_cast<unsigned char>(st.get_byte());
  }
  leaves[max_len]++;  // the end code joins the tree

  // Codes of one length: parents first (the smallest values), then leaves.
  int nodes = 0;
  for (int len = max_len; len >= 1; --len) {
    nodes >>= 1;
    parents[len] = nodes;
    nodes += leaves[len];
  }
  const int eob = leaves[max_len] - 1;

  uint32_t bitbuf = 0;
  int valid = 0;
  for (;;) {
    uint32_t code = 0;
    int len = 0;
    for (;;) {
      if (valid == 0) {
        bitbuf = uint32_t(st.get_byte());
        valid = 8;
      }
      code = (code << 1) | ((bitbuf >> --valid) & 1);
      ++len;
      if (code >= uint32_t(parents[len])) break;
      // Still a parent: the longest codes have none, so this ends.
    }
    uint32_t index = code - uint32_t(parents[len]);
    if (index >= uint32_t(leaves[len])) st.error("invalid compressed data--format violated");
    if (len == max_len && int(index) == eob) break;
    st.window[st.outcnt++] = literal[lit_base[len] + int(index)];
    if (st.outcnt == WSIZE) {
      // The declared length bounds the output as it grows.
      if (st.bytes_out + WSIZE > int64_t(orig_len)) st.error("invalid compressed data--length error");
      st.flush_window();
    }
  }
  st.flush_window();
  if (int64_t(orig_len) != st.bytes_out) st.error("invalid compressed data--length error");
  return 0;
}

}  // namespace gz
