// The gzip-family codec: one gzip member writer and the decoders of the five
// formats an archive member may hold (gzip, the first entry of a PKZIP
// archive, pack, compress LZW, LZH). Every failure prints its message and
// ends the operation by throwing an int (throwexit).
//
// All buffers, counters and settings of one operation live in a GzState that
// the caller owns, so two operations never share anything; the archive code
// still runs each under waitZip.
#pragma once

#include <cstdint>
#include <vector>

namespace gz {

constexpr unsigned INBUFSIZ = 0x8000;
constexpr unsigned INBUF_EXTRA = 64;
constexpr unsigned OUTBUFSIZ = 16384;
constexpr unsigned OUTBUF_EXTRA = 2048;
constexpr unsigned WSIZE = 0x8000;
constexpr unsigned NAME_SIZE = 1024;

// Methods.
constexpr int STORED = 0;
constexpr int COMPRESSED = 1;  // LZW
constexpr int PACKED = 2;
constexpr int LZHED = 3;
constexpr int DEFLATED = 8;

// The program name the messages begin with; nothing in the module sets another.
extern const char* const progname;

struct GzState;
using WorkFn = int (*)(GzState& st, int in, int out);

struct GzState {
  GzState();
  GzState(const GzState&) = delete;
  GzState& operator=(const GzState&) = delete;
  // Every counter and setting back to its value at construction; the
  // buffers stay as they are.
  void reset();

  std::vector<unsigned char> inbuf;   // INBUFSIZ + INBUF_EXTRA
  std::vector<unsigned char> outbuf;  // OUTBUFSIZ + OUTBUF_EXTRA
  std::vector<unsigned char> window;  // 2 * WSIZE
  std::vector<uint16_t> prev;         // 65536 entries: LZW prefixes
  std::vector<unsigned char> d_buf;   // 65536 bytes: LZW output stack
  char ifname[NAME_SIZE];
  char ofname[NAME_SIZE];

  unsigned inptr = 0;
  unsigned insize = 0;
  unsigned outcnt = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int ifd = -1;
  int ofd = -1;

  int level = 6;
  int method = DEFLATED;
  WorkFn work = nullptr;
  int maxbits = 16;
  int block_mode = 128;
  int no_time = -1;
  int no_name = -1;
  int save_orig_name = 0;
  int decompress = 0;
  int64_t time_stamp = 0;
  int part_nb = 0;
  int last_member = 0;
  int exit_code = 0;
  int quiet = 0, verbose = 0, force = 0, to_stdout = 0, test = 0, list = 0;
  uint32_t crc = 0xffffffffu;

  // PKZIP member: set by check_zipfile.
  int pkzip = 0;
  int ext_header = 0;
  int decrypt = 0;

  // Bounds of one member. in_left: bytes that may still be read from ifd
  // (-1: up to the end of the file). out_limit: the most output the member
  // may produce (-1: no bound); more is a length error.
  int64_t in_left = -1;
  int64_t out_limit = -1;
  // Set once the decoder closed ofd itself (before its CRC and length aborts).
  bool ofd_closed = false;

  // ---- Input, output and messages ----
  void clear_bufs();
  int fill_inbuf(int eof_ok);
  int get_byte() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(0); }
  int try_byte() { return inptr < insize ? inbuf[inptr++] : fill_inbuf(1); }
  // The compressor's input routine: reads from ifd, counts and checksums.
  int file_read(unsigned char* buf, unsigned size);
  // Reads from ifd within in_left; the read's result.
  long read_in(unsigned char* buf, unsigned long size);
  void write_buf(int fd, const void* buf, unsigned cnt);
  void flush_outbuf();
  void flush_window();
  // Output of a decoder that does not pass through window: the bound first.
  void count_out(unsigned cnt);
  uint32_t updcrc(const unsigned char* s, unsigned n);
  // Closes ofd once, for the aborts after which the output stays as written.
  void close_output();

  [[noreturn]] void error(const char* text);
  [[noreturn]] void read_error();
  [[noreturn]] void write_error();
  [[noreturn]] void abort_gzip();
};

// The standard CRC-32 table (reflected polynomial 0xEDB88320).
extern const uint32_t crc_32_tab[256];

// Writes one gzip member from `in` to `out`: the header with the stored name
// (ifname's base name) and time stamp, a deflate body, CRC-32 and length.
int zip(GzState& st, int in, int out);

// Identifies the member at the input position: the method, with st.work set
// to its decoder; -1 refused (message printed); -2 a later part that is no member.
int get_method(GzState& st, int in);
int unzip(GzState& st, int in, int out);
int unpack(GzState& st, int in, int out);
int unlzw(GzState& st, int in, int out);
int unlzh(GzState& st, int in, int out);
// Inflates one raw deflate stream into window: 0 done, 1 format error, 3 out of memory.
int msinflate(GzState& st);
// Checks a PKZIP local header at the start of inbuf: 0 accepted, 1 refused.
int check_zipfile(GzState& st, int in);

// The text after the last "/", or the whole name.
const char* msbasename(const char* name);

}  // namespace gz
