// The gzip member writer: the header and trailer are written here, the
// deflate body by zlib at the level in use (window 32 KiB, raw stream).
#include <zlib.h>

#include <cstring>

#include "lib_gzip/gzip.h"

namespace gz {

namespace {

constexpr unsigned char kOsCode = 3;
constexpr unsigned char kOrigName = 0x08;

// zlib's stream released on every exit, the codec's exceptions included.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

void put_byte(GzState& st, unsigned char c) {
  st.outbuf[st.outcnt++] = c;
  if (st.outcnt == OUTBUFSIZ) st.flush_outbuf();
}

void put_long(GzState& st, uint32_t v) {
  for (int i = 0; i < 4; ++i) put_byte(st, static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

int zip(GzState& st, int in, int out) {
  st.ifd = in;
  st.ofd = out;
  st.outcnt = 0;
  st.method = DEFLATED;
  if (st.level < 1 || st.level > 9) st.error("bad pack level");

  put_byte(st, 0x1f);
  put_byte(st, 0x8b);
  put_byte(st, DEFLATED);
  put_byte(st, st.save_orig_name ? kOrigName : 0);
  put_long(st, static_cast<uint32_t>(st.time_stamp));
  st.updcrc(nullptr, 0);
  unsigned char xfl = st.level == 9 ? 2 : st.level == 1 ? 4 : 0;
  put_byte(st, xfl);
  put_byte(st, kOsCode);
  if (st.save_orig_name) {
    const char* p = msbasename(st.ifname);
    do {
      put_byte(st, static_cast<unsigned char>(*p));
    } while (*p++ != '\0');
  }

  Deflater d;
  if (deflateInit2(&d.zs, st.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    st.error("out of memory");
  d.ready = true;
  unsigned char* input = st.window.data();
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    // A read result of 0 or -1 ends the input.
    int n = st.file_read(input, WSIZE);
    if (n <= 0) {
      flush = Z_FINISH;
      n = 0;
    }
    d.zs.next_in = input;
    d.zs.avail_in = static_cast<uInt>(n);
    do {
      d.zs.next_out = st.outbuf.data() + st.outcnt;
      d.zs.avail_out = OUTBUFSIZ - st.outcnt;
      if (deflate(&d.zs, flush) == Z_STREAM_ERROR) st.error("internal error, invalid method");
      st.outcnt = OUTBUFSIZ - d.zs.avail_out;
      if (st.outcnt == OUTBUFSIZ) st.flush_outbuf();
    } while (d.zs.avail_out == 0);
  }
  put_long(st, st.updcrc(st.window.data(), 0));
  put_long(st, static_cast<uint32_t>(st.bytes_in));
  st.flush_outbuf();
  return 0;
}

}  // namespace gz
