// Shared ground of the codec: buffers, input and output paths, the CRC and
// the error path that ends an operation with an int exception.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib_base/msassert.h"
#include "lib_base/services.h"
#include "lib_gzip/gzip.h"

namespace gz {

const char* const progname = "gzip";

// One entry for each value of a byte, so that updcrc can take in eight bits with one lookup.
const uint32_t crc_32_tab[256] = {
0x00000000u, 0x77073096u, 0xee0e612cu, 0x990951bau, 0x076dc419u, 0x706af48fu,
0xe963a535u, 0x9e6495a3u, 0x0edb8832u, 0x79dcb8a4u, 0xe0d5e91eu, 0x97d2d988u,
0x09b64c2bu, 0x7eb17cbdu, 0xe7b82d07u, 0x90bf1d91u, 0x1db71064u, 0x6ab020f2u,
0xf3b97148u, 0x84be41deu, 0x1adad47du, 0x6ddde4ebu, 0xf4d4b551u, 0x83d385c7u,
0x136c9856u, 0x646ba8c0u, 0xfd62f97au, 0x8a65c9ecu, 0x14015c4fu, 0x63066cd9u,
0xfa0f3d63u, 0x8d080df5u, 0x3b6e20c8u, 0x4c69105eu, 0xd56041e4u, 0xa2677172u,
0x3c03e4d1u, 0x4b04d447u, 0xd20d85fdu, 0xa50ab56bu, 0x35b5a8fau, 0x42b2986cu,
0xdbbbc9d6u, 0xacbcf940u, 0x32d86ce3u, 0x45df5c75u, 0xdcd60dcfu, 0xabd13d59u,
0x26d930acu, 0x51de003au, 0xc8d75180u, 0xbfd06116u, 0x21b4f4b5u, 0x56b3c423u,
0xcfba9599u, 0xb8bda50fu, 0x2802b89eu, 0x5f058808u, 0xc60cd9b2u, 0xb10be924u,
0x2f6f7c87u, 0x58684c11u, 0xc1611dabu, 0xb6662d3du, 0x76dc4190u, 0x01db7106u,
0x98d220bcu, 0xefd5102au, 0x71b18589u, 0x06b6b51fu, 0x9fbfe4a5u, 0xe8b8d433u,
0x7807c9a2u, 0x0f00f934u, 0x9609a88eu, 0xe10e9818u, 0x7f6a0dbbu, 0x086d3d2du,
0x91646c97u, 0xe6635c01u, 0x6b6b51f4u, 0x1c6c6162u, 0x856530d8u, 0xf262004eu,
0x6c0695edu, 0x1b01a57bu, 0x8208f4c1u, 0xf50fc457u, 0x65b0d9c6u, 0x12b7e950u,
0x8bbeb8eau, 0xfcb9887cu, 0x62dd1ddfu, 0x15da2d49u, 0x8cd37cf3u, 0xfbd44c65u,
0x4db26158u, 0x3ab551ceu, 0xa3bc0074u, 0xd4bb30e2u, 0x4adfa541u, 0x3dd895d7u,
0xa4d1c46du, 0xd3d6f4fbu, 0x4369e96au, 0x346ed9fcu, 0xad678846u, 0xda60b8d0u,
0x44042d73u, 0x33031de5u, 0xaa0a4c5fu, 0xdd0d7cc9u, 0x5005713cu, 0x270241aau,
0xbe0b1010u, 0xc90c2086u, 0x5768b525u, 0x206f85b3u, 0xb966d409u, 0xce61e49fu,
0x5edef90eu, 0x29d9c998u, 0xb0d09822u, 0xc7d7a8b4u, 0x59b33d17u, 0x2eb40d81u,
0xb7bd5c3bu, 0xc0ba6cadu, 0xedb88320u, 0x9abfb3b6u, 0x03b6e20cu, 0x74b1d29au,
0xead54739u, 0x9dd277afu, 0x04db2615u, 0x73dc1683u, 0xe3630b12u, 0x94643b84u,
0x0d6d6a3eu, 0x7a6a5aa8u, 0xe40ecf0bu, 0x9309ff9du, 0x0a00ae27u, 0x7d079eb1u,
0xf00f9344u, 0x8708a3d2u, 0x1e01f268u, 0x6906c2feu, 0xf762575du, 0x806567cbu,
0x196c3671u, 0x6e6b06e7u, 0xfed41b76u, 0x89d32be0u, 0x10da7a5au, 0x67dd4accu,
0xf9b9df6fu, 0x8ebeeff9u, 0x17b7be43u, 0x60b08ed5u, 0xd6d6a3e8u, 0xa1d1937eu,
0x38d8c2c4u, 0x4fdff252u, 0xd1bb67f1u, 0xa6bc5767u, 0x3fb506ddu, 0x48b2364bu,
0xd80d2bdau, 0xaf0a1b4cu, 0x36034af6u, 0x41047a60u, 0xdf60efc3u, 0xa867df55u,
0x316e8eefu, 0x4669be79u, 0xcb61b38cu, 0xbc66831au, 0x256fd2a0u, 0x5268e236u,
0xcc0c7795u, 0xbb0b4703u, 0x220216b9u, 0x5505262fu, 0xc5ba3bbeu, 0xb2bd0b28u,
0x2bb45a92u, 0x5cb36a04u, 0xc2d7ffa7u, 0xb5d0cf31u, 0x2cd99e8bu, 0x5bdeae1du,
0x9b64c2b0u, 0xec63f226u, 0x756aa39cu, 0x026d930au, 0x9c0906a9u, 0xeb0e363fu,
0x72076785u, 0x05005713u, 0x95bf4a82u, 0xe2b87a14u, 0x7bb12baeu, 0x0cb61b38u,
0x92d28e9bu, 0xe5d5be0du, 0x7cdcefb7u, 0x0bdbdf21u, 0x86d3d2d4u, 0xf1d4e242u,
0x68ddb3f8u, 0x1fda836eu, 0x81be16cdu, 0xf6b9265bu, 0x6fb077e1u, 0x18b74777u,
0x88085ae6u, 0xff0f6a70u, 0x66063bcau, 0x11010b5cu, 0x8f659effu, 0xf862ae69u,
0x616bffd3u, 0x166ccf45u, 0xa00ae278u, 0xd70dd2eeu, 0x4e048354u, 0x3903b3c2u,
0xa7672661u, 0xd06016f7u, 0x4969474du, 0x3e6e77dbu, 0xaed16a4au, 0xd9d65adcu,
0x40df0b66u, 0x37d83bf0u, 0xa9bcae53u, 0xdebb9ec5u, 0x47b2cf7fu, 0x30b5ffe9u,
0xbdbdf21cu, 0xcabac28au, 0x53b39330u, 0x24b4a3a6u, 0xbad03605u, 0xcdd70693u,
0x54de5729u, 0x23d967bfu, 0xb3667a2eu, 0xc4614ab8u, 0x5d681b02u, 0x2a6f2b94u,
0xb40bbe37u, 0xc30c8ea1u, 0x5a05df1bu, 0x2d02ef8du
};

// The buffers are shared by the codecs under different roles: window holds output for unzip and
// unpack, input for zip and the suffix table for unlzw. One GzState can therefore serve one
// operation at a time. The extra room in inbuf lets unlzw keep unread bytes in front of a full
// read.
GzState::GzState()
    : inbuf(INBUFSIZ + INBUF_EXTRA),
      outbuf(OUTBUFSIZ + OUTBUF_EXTRA),
      window(2 * WSIZE),
      prev(65536),
      d_buf(65536) {
  ifname[0] = '\0';
  ofname[0] = '\0';
}

// Puts the scalar state back to its defaults. The buffers keep their old contents, and an open
// descriptor is forgotten without being closed.
void GzState::reset() {
  ifname[0] = ofname[0] = '\0';
  inptr = insize = outcnt = 0;
  bytes_in = bytes_out = 0;
  ifd = ofd = -1;
  level = 6;
  method = DEFLATED;
  work = nullptr;
  maxbits = 16;
  block_mode = 128;
  no_time = no_name = -1;
  save_orig_name = decompress = 0;
  time_stamp = 0;
  part_nb = last_member = exit_code = 0;
  quiet = verbose = force = to_stdout = test = list = 0;
  crc = 0xffffffffu;
  pkzip = ext_header = decrypt = 0;
  // A negative value means no limit on the input still to be read or on the output size.
  in_left = out_limit = -1;
  ofd_closed = false;
}

// Drops buffered data and the byte counts, but keeps the options, the limits and the running CRC.
void GzState::clear_bufs() {
  outcnt = 0;
  inptr = insize = 0;
  bytes_in = bytes_out = 0;
}

// Reads at most in_left bytes when a limit is set, so the end of the permitted range looks like
// the end of the file. With in_left 100 a request for 4096 reads up to 100, and once those are
// used up the result is 0. A failure gives -1 with errno left for read_error.
long GzState::read_in(unsigned char* buf, unsigned long size) {
  if (in_left >= 0 && static_cast<int64_t>(size) > in_left) size = static_cast<unsigned long>(in_left);
  if (size == 0) return 0;
  long n;
  do {
    n = ::read(ifd, buf, size);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && in_left >= 0) in_left -= n;
  return n;
}

// Fills inbuf as far as the input allows, then returns its first byte and counts that byte as
// consumed by setting inptr to 1. With nothing read it returns -1 if eof_ok is set, and otherwise
// ends the operation.
int GzState::fill_inbuf(int eof_ok) {
  insize = 0;
  // read_error tells an early end from a failed read by errno, so a stale value must not remain.
  errno = 0;
  do {
    long len = read_in(inbuf.data() + insize, INBUFSIZ - insize);
    // A failure after some bytes still hands those bytes out.
    if (len == 0 || len == -1) break;
    insize += static_cast<unsigned>(len);
  } while (insize < INBUFSIZ);
  if (insize == 0) {
    if (eof_ok) return -1;
    read_error();
  }
  bytes_in += insize;
  inptr = 1;
  return inbuf[0];
}

// The reading side of zip: the CRC and bytes_in that go into the trailer are built up here, so the
// CRC has to be restarted before the first call.
int GzState::file_read(unsigned char* buf, unsigned size) {
  long len = read_in(buf, size);
  if (len == 0 || len == -1) return static_cast<int>(len);
  updcrc(buf, static_cast<unsigned>(len));
  bytes_in += len;
  return static_cast<int>(len);
}

// Returns once all cnt bytes are written; a short write goes on from where it stopped, so 10000 of
// 16384 taken leaves 6384 for the next turn.
void GzState::write_buf(int fd, const void* buf, unsigned cnt) {
  const char* p = static_cast<const char*>(buf);
  while (cnt > 0) {
    ssize_t n = ::write(fd, p, cnt);
    if (n < 0 && errno == EINTR) continue;
    if (n == -1) write_error();
    if (n == 0) {  // a device that takes nothing would loop for ever
      errno = ENOSPC;
      write_error();
    }
    cnt -= static_cast<unsigned>(n);
    p += n;
  }
}

// Writes compressed output, which enters neither the CRC nor the out_limit check.
void GzState::flush_outbuf() {
  if (outcnt == 0) return;
  write_buf(ofd, outbuf.data(), outcnt);
  bytes_out += outcnt;
  outcnt = 0;
}

// Called before the bytes are written, so output over the limit never reaches the file. With a
// limit of 1000 and 900 bytes out, 100 more pass and 101 end the operation.
void GzState::count_out(unsigned cnt) {
  if (out_limit >= 0 && bytes_out + static_cast<int64_t>(cnt) > out_limit)
    error("invalid compressed data--length error");
}

// Hands on the decoded bytes in window. The limit comes first and bytes_out last, because
// count_out adds the pending bytes itself. In test mode the CRC and count still advance, so the
// trailer can be checked without writing.
void GzState::flush_window() {
  if (outcnt == 0) return;
  count_out(outcnt);
  updcrc(window.data(), outcnt);
  if (!test) write_buf(ofd, window.data(), outcnt);
  bytes_out += outcnt;
  outcnt = 0;
}

// crc holds the register before its final inversion, so calls can be chained over successive
// blocks; the returned value is inverted. With no bytes taken in, the result is 0.
uint32_t GzState::updcrc(const unsigned char* s, unsigned n) {
  if (s == nullptr) {
    crc = 0xffffffffu;
    return 0;
  }
  uint32_t c = crc;
  while (n--) c = crc_32_tab[(c ^ *s++) & 0xff] ^ (c >> 8);
  crc = c;
  return c ^ 0xffffffffu;
}

// ofd keeps its number after the close, so ofd_closed is what stops a second close from hitting a
// descriptor that has since been reused.
void GzState::close_output() {
  if (ofd_closed || ofd < 0) return;
  ::close(ofd);
  ofd_closed = true;
}

// Does not return: abort_gzip ends the operation with an exception, and callers rely on this by
// going on without a check.
void GzState::error(const char* text) {
  msprintf("\n%s: %s: %s\n", progname, ifname, text);
  abort_gzip();
}

void GzState::read_error() {
  // Saved because printing the prefix may change errno before perror uses it.
  int err = errno;
  msprintf("\n%s: ", progname);
  if (err != 0) {
    errno = err;
    std::perror(ifname);
  } else {
    msprintf("%s: unexpected end of file\n", ifname);
  }
  abort_gzip();
}

void GzState::write_error() {
  int err = errno;
  msprintf("\n%s: ", progname);
  errno = err;
  std::perror(ofname);
  abort_gzip();
}

// Archive operations never remove a partly written output, and the command
// line front end is not built, so nothing is left to release here.
void GzState::abort_gzip() { throwexit(1); }

// Returns a pointer into name, not a copy: "a/b.txt" gives "b.txt", and a name ending in a slash
// gives an empty string.
const char* msbasename(const char* name) {
  const char* p = std::strrchr(name, '/');
  return p != nullptr ? p + 1 : name;
}

}  // namespace gz
