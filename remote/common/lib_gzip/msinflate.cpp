// Inflation of one raw deflate stream (zlib) from inbuf into window; the
// whole bytes zlib did not use are left in inbuf for the trailer.
#include <zlib.h>

#include "lib_gzip/gzip.h"

namespace gz {

namespace {

struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

int msinflate(GzState& st) {
  Inflater f;
  int ret = inflateInit2(&f.zs, -MAX_WBITS);
  if (ret == Z_MEM_ERROR) return 3;
  if (ret != Z_OK) return 2;
  f.ready = true;
  st.outcnt = 0;
  for (;;) {
    if (st.inptr >= st.insize) {
      st.fill_inbuf(0);  // an early end aborts
      st.inptr = 0;
    }
    f.zs.next_in = st.inbuf.data() + st.inptr;
    f.zs.avail_in = st.insize - st.inptr;
    f.zs.next_out = st.window.data() + st.outcnt;
    f.zs.avail_out = WSIZE - st.outcnt;
    ret = inflate(&f.zs, Z_NO_FLUSH);
    st.inptr = st.insize - f.zs.avail_in;
    st.outcnt = WSIZE - f.zs.avail_out;
    if (st.outcnt == WSIZE) st.flush_window();
    if (ret == Z_STREAM_END) break;
    if (ret == Z_MEM_ERROR) return 3;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return 1;
  }
  st.flush_window();
  return 0;
}

}  // namespace gz
