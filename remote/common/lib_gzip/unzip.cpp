// Telling the member formats apart, the gzip header, the first entry of a
// PKZIP archive, and the deflated or stored body with its CRC and length.
#include <cstdio>
#include <cstring>

#include "lib_base/services.h"
#include "lib_gzip/gzip.h"

namespace gz {

namespace {

// gzip header flags.
constexpr int CONTINUATION = 0x02;
constexpr int EXTRA_FIELD = 0x04;
constexpr int ORIG_NAME = 0x08;
constexpr int COMMENT = 0x10;
constexpr int ENCRYPTED = 0x20;
constexpr int RESERVED = 0xC0;

// PKZIP local header.
constexpr uint32_t LOCSIG = 0x04034b50u;
// Byte offsets from the start of the local header; LOCHDR is the length of its fixed part, after
// which the name and the extra field follow.
constexpr unsigned LOCFLG = 6;
constexpr unsigned LOCHOW = 8;
constexpr unsigned LOCCRC = 14;
constexpr unsigned LOCSIZ = 18;
constexpr unsigned LOCLEN = 22;
constexpr unsigned LOCFIL = 26;
constexpr unsigned LOCEXT = 28;
constexpr unsigned LOCHDR = 30;
constexpr unsigned EXTHDR = 16;
constexpr unsigned RAND_HEAD_LEN = 12;

// Both readers are little-endian: the bytes 50 4b 03 04 give 0x4b50 from SH and 0x04034b50, the
// value of LOCSIG, from LG.
uint32_t SH(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t LG(const unsigned char* p) { return SH(p) | SH(p + 2) << 16; }

}  // namespace

// Returns the method with st.work set to its decoder and the input at the body, -1 after a refusal
// that has been reported, or -2 when a later member turns out to be trailing garbage. part_nb
// counts the calls, which is how the two last cases are told apart.
int get_method(GzState& st, int in) {
  unsigned char magic[2];
  st.ifd = in;
  // A member always begins with its magic: an empty input is an early end.
  magic[0] = static_cast<unsigned char>(st.get_byte());
  magic[1] = static_cast<unsigned char>(st.get_byte());
  st.method = -1;
  st.part_nb++;
  st.last_member = 0;

  if (magic[0] == 0x1f && (magic[1] == 0x8b || magic[1] == 0x9e)) {
    st.method = st.get_byte();
    if (st.method != DEFLATED) {
      std::fprintf(stderr, "%s: %s: unknown method %d -- get newer version of gzip\n", progname, st.ifname,
                   st.method);
      st.exit_code = 1;
      return -1;
    }
    st.work = unzip;
    int flags = st.get_byte();
    if (flags & ENCRYPTED) {
      std::fprintf(stderr, "%s: %s is encrypted -- get newer version of gzip\n", progname, st.ifname);
      st.exit_code = 1;
      return -1;
    }
    if (flags & CONTINUATION) {
      std::fprintf(stderr, "%s: %s is a a multi-part gzip file -- get newer version of gzip\n", progname,
                   st.ifname);
      st.exit_code = 1;
      // With force above 1 parsing goes on in spite of the flag, but exit_code stays 1. Encryption
      // has no such override.
      if (st.force <= 1) return -1;
    }
    if (flags & RESERVED) {
      std::fprintf(stderr, "%s: %s has flags 0x%x -- get newer version of gzip\n", progname, st.ifname, flags);
      st.exit_code = 1;
      if (st.force <= 1) return -1;
    }
    uint32_t stamp = 0;
    for (int i = 0; i < 4; ++i) stamp |= uint32_t(st.get_byte()) << (8 * i);
    // A zero stamp leaves time_stamp alone. reset() sets no_time to -1, so the stamp is ignored
    // until the caller sets no_time to 0.
    if (stamp != 0 && st.no_time == 0) st.time_stamp = stamp;
    (void)st.get_byte();  // extra flags
    (void)st.get_byte();  // operating system
    if (flags & CONTINUATION) {
      unsigned part = unsigned(st.get_byte());
      part |= unsigned(st.get_byte()) << 8;
      if (st.verbose) std::fprintf(stderr, "%s: %s: part number %u\n", progname, st.ifname, part);
    }
    if (flags & EXTRA_FIELD) {
      unsigned len = unsigned(st.get_byte());
      len |= unsigned(st.get_byte()) << 8;
      if (st.verbose)
        std::fprintf(stderr, "%s: %s: extra field of %u bytes ignored\n", progname, st.ifname, len);
      while (len--) (void)st.get_byte();
    }
    if (flags & ORIG_NAME) {
      // The name is read up to its zero even when it is not wanted, or the body would start in the
      // wrong place. A no_name of -1 counts as set here.
      if (st.no_name || (st.to_stdout && !st.list) || st.part_nb > 1) {
        while (st.get_byte() != 0) {
        }
      } else {
        // The stored name overwrites ofname from just after its last slash. The bound is tested
        // after each byte that is not the terminator, so the next store still lands inside the
        // array.
        char* p = const_cast<char*>(msbasename(st.ofname));
        for (;;) {
          *p = static_cast<char>(st.get_byte());
          if (*p++ == '\0') break;
          if (p >= st.ofname + sizeof st.ofname) {
            st.ofname[sizeof st.ofname - 1] = '\0';
            st.error("corrupted input -- file name too large");
          }
        }
      }
    }
    if (flags & COMMENT) {
      while (st.get_byte() != 0) {
      }
    }
    return st.method;
  }

  // inptr == 2 shows that the magic came from the first two bytes of the buffer, so the signature
  // can be compared from its start.
  if (std::memcmp(magic, "PK", 2) == 0 && st.inptr == 2 && st.insize >= 4 &&
      LG(st.inbuf.data()) == LOCSIG) {
    // The header is read again from its start.
    st.inptr = 0;
    st.work = unzip;
    if (check_zipfile(st, in) != 0) return -1;
    st.last_member = 1;
    return st.method;
  }
  if (magic[0] == 0x1f && magic[1] == 0x1e) {
    st.work = unpack;
    st.method = PACKED;
    return st.method;
  }
  if (magic[0] == 0x1f && magic[1] == 0x9d) {
    st.work = unlzw;
    st.method = COMPRESSED;
    // The format has no end mark: unlzw reads until the input runs out, so no further member can
    // follow.
    st.last_member = 1;
    return st.method;
  }
  if (magic[0] == 0x1f && magic[1] == 0xa0) {
    st.work = unlzh;
    st.method = LZHED;
    st.last_member = 1;
    return st.method;
  }
  if (st.part_nb == 1) {
    std::fprintf(stderr, "\n%s: %s: not in gzip format\n", progname, st.ifname);
    st.exit_code = 1;
    return -1;
  }
  if (!st.quiet) {
    msprintf("\n%s: %s: decompression OK, trailing garbage ignored\n", progname, st.ifname);
    // The warning status 2 does not replace an error status set earlier.
    if (st.exit_code == 0) st.exit_code = 2;
  }
  return -2;
}

// Returns 0 with inptr moved to the entry's body, or 1 after a message. The CRC and sizes are not
// copied out; unzip picks them up from the start of the buffer, so inptr has to be 0 on entry.
int check_zipfile(GzState& st, int in) {
  const unsigned char* h = st.inbuf.data() + st.inptr;
  st.ifd = in;
  // The whole local header, its name and extra field must be in the buffer.
  if (st.inptr + LOCHDR > st.insize || LG(h) != LOCSIG) {
    std::fprintf(stderr, "\n%s: %s: not a valid zip file\n", progname, st.ifname);
    st.exit_code = 1;
    return 1;
  }
  // A name of 8 bytes and an extra field of 28 give 30 + 8 + 28 = 66 bytes to pass over.
  unsigned skip = LOCHDR + SH(h + LOCFIL) + SH(h + LOCEXT);
  if (st.inptr + skip > st.insize) {
    std::fprintf(stderr, "\n%s: %s: not a valid zip file\n", progname, st.ifname);
    st.exit_code = 1;
    return 1;
  }
  st.method = h[LOCHOW];
  if (st.method != STORED && st.method != DEFLATED) {
    std::fprintf(stderr, "\n%s: %s: first entry not deflated or stored -- use unzip\n", progname, st.ifname);
    st.exit_code = 1;
    return 1;
  }
  if ((st.decrypt = h[LOCFLG] & 1) != 0) {
    std::fprintf(stderr, "\n%s: %s: encrypted file -- use unzip\n", progname, st.ifname);
    st.exit_code = 1;
    return 1;
  }
  // Bit 3 says that the CRC and sizes follow the data instead of standing in this header; unzip
  // then reads them after the body.
  st.ext_header = (h[LOCFLG] & 8) != 0;
  st.pkzip = 1;
  st.inptr += skip;
  return 0;
}

// Returns 0, or 1 when a PKZIP archive holds a further entry; the other failures leave through
// st.error. It relies on method, pkzip and ext_header as get_method left them.
int unzip(GzState& st, int in, int out) {
  uint32_t orig_crc = 0;
  uint32_t orig_len = 0;
  unsigned char buf[EXTHDR];
  st.ifd = in;
  st.ofd = out;
  st.outcnt = 0;
  st.updcrc(nullptr, 0);

  // The header of a PKZIP member is still at the start of the buffer.
  const unsigned char* h = st.inbuf.data();
  // Taken before the body is read, because a refill of inbuf overwrites the header.
  if (st.pkzip && !st.ext_header) {
    orig_crc = LG(h + LOCCRC);
    orig_len = LG(h + LOCLEN);
  }

  if (st.method == DEFLATED) {
    int res = msinflate(st);
    if (res == 3) st.error("out of memory");
    if (res != 0) st.error("invalid compressed data--format violated");
  } else if (st.pkzip && st.method == STORED) {
    uint32_t n = LG(h + LOCLEN);
    uint32_t siz = LG(h + LOCSIZ);
    if (n != siz - (st.decrypt ? RAND_HEAD_LEN : 0)) {
      std::fprintf(stderr, "len %ld, siz %ld\n", long(n), long(siz));
      st.close_output();
      st.error("invalid compressed data--length mismatch");
    }
    while (n--) {
      st.window[st.outcnt++] = static_cast<unsigned char>(st.get_byte());
      if (st.outcnt == WSIZE) st.flush_window();
    }
    st.flush_window();
  } else {
    st.error("internal error, invalid method");
  }

  if (!st.pkzip) {
    // The gzip trailer is the CRC followed by the length, four bytes each.
    for (int n = 0; n < 8; ++n) buf[n] = static_cast<unsigned char>(st.get_byte());
    orig_crc = LG(buf);
    orig_len = LG(buf + 4);
  } else if (st.ext_header) {
    for (unsigned n = 0; n < EXTHDR; ++n) buf[n] = static_cast<unsigned char>(st.get_byte());
    // The 16 bytes are a signature, the CRC, the compressed size and the length; the signature and
    // the compressed size are not compared.
    orig_crc = LG(buf + 4);
    orig_len = LG(buf + 12);
  }

  // A count of 0 returns the finished CRC without changing it. The pointer must not be null, since
  // null restarts the CRC.
  if (orig_crc != st.updcrc(st.outbuf.data(), 0)) {
    st.close_output();
    st.error("invalid compressed data--crc error");
  }
  // The stored length is modulo 2^32: an output of 5 GiB is compared as 1 GiB.
  if (orig_len != static_cast<uint32_t>(st.bytes_out)) {
    st.close_output();
    st.error("invalid compressed data--length error");
  }

  // The next signature is noticed if it is already in the buffer; no read is made to look for it.
  if (st.pkzip && st.inptr + 4 < st.insize && LG(st.inbuf.data() + st.inptr) == LOCSIG) {
    std::fprintf(stderr, "%s: %s has more than one entry -- unchanged\n", progname, st.ifname);
    st.exit_code = 1;
    st.pkzip = 0;
    st.ext_header = 0;
    return 1;
  }
  st.ext_header = st.pkzip = 0;
  return 0;
}


}  // namespace gz
