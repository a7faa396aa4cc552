/*
 * Turns error numbers into readable text and writes diagnostic lines to stderr. OS_FormatError
 * picks the text by number range: framework numbers come from a fixed table, 200001 to 200209 from
 * the resolver, and other numbers from the system. OS_PrintError formats through it into a stack
 * buffer, while tskStderrLine works alone with printf-style arguments.
 */
#include "tsk/os_error.h"

#include <netdb.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tsk/clock.h"

namespace Tessaro {

std::atomic<int> toskel_errno{0};

namespace {

// Indexed by error number minus kFirst, so the order is binding: a text inserted or moved shifts
// the meaning of those after it.
const char* const kErrorTexts[] = {
    "Erro na criacao do epoll",
    "Erro ao fechar o epoll",
    "Erro nao especificado na conexao",
    "Conexao abortada pelo outro lado",
    "Conexao fechada pelo outro lado",
    "Existem dados urgentes para leitura",
    "Erro no accept",
    "Erro no connect",
    "Erro no conect ao adicionar no epoll",
    "Erro no send",
    "Erro no receive",
    "Erro no removeFD",
    "Erro no onaccept",
    "Nao tem mais clientes disponiveis",
    "Erro ao fazer o open do client",
    "Erro ao fazer o accept do client",
    "Erro no onconnect",
    "Erro no onsend",
    "Erro no onsend, nao tem dados para envio",
    "Erro no onsend, enviou zero bytes",
    "Erro no onreceive",
    "Erro no onreceive, nao tem dados para receber",
    "Erro no onreceive, recebeu zero bytes",
    "Erro ao adicionar o Passive Client ao Epoll",
    "Erro no wait de eventos do epoll (pegar o errno)",
    "Erro no wait de eventos do epoll (timeout/sem eventos)",
    "Erro ao inserir uma nova thread",
    "Erro na criacao da thread",
    "Erro na criacao da thread (detach)",
    "Erro ao remover uma thread",
    "Erro ao fechar a Thread",
    "Erro ao fechar a Treahd no join",
    "Evento invalido",
    "Estado invalido de evento",
    "Erro ao obter uma mensagem",
    "Erro na criacao do socket",
    "Erro ao adicionar um cliente",
    "Erro devolver a mensagem para posted",
    "INVALIDO",
};
constexpr int kFirst = TSK_ERR_EPOLL_CREATE;
constexpr int kCount = sizeof kErrorTexts / sizeof kErrorTexts[0];
// Catches a changed text count at build time, but not two texts swapped.
static_assert(kFirst + kCount - 1 == TSK_ERR_INVALID, "one text per framework number");

// Copies src into dst (room bytes), always terminating it.
void appendCut(char* dst, size_t room, const char* src) {
  // With no room, room - 1 below would wrap to a huge size.
  if (room == 0) return;
  size_t n = strlen(src);
  if (n >= room) n = room - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// Returns a static string the caller must not free, or null for a number outside the table.
const char* tskErrorText(int n) {
  if (n < kFirst || n >= kFirst + kCount) return nullptr;
  return kErrorTexts[n - kFirst];
}

void OS_FormatError(char* out, unsigned size, int n, const char* file, int line, const char* note) {
  if (out == nullptr || size == 0) return;
  time_t now = clock().seconds();
  char timeText[64] = {};
  ctime_r(&now, timeText);
  size_t tl = strlen(timeText);
  // ctime_r ends its text with a newline, which would split the message over two lines.
  if (tl > 0 && timeText[tl - 1] == '\n') timeText[tl - 1] = '\0';

  char buf[512];
  // The prefix takes at most 31 characters, so room stays positive. A negative n is sign-extended
  // and prints as a huge unsigned number.
  int head = snprintf(buf, sizeof buf, "(ERROR = %zu) ", static_cast<size_t>(static_cast<int64_t>(n)));
  char* rest = buf + head;
  size_t room = sizeof buf - static_cast<size_t>(head);
  if (n >= kFirst && n < TSK_ERR_INVALID) {
    appendCut(rest, room, kErrorTexts[n - kFirst]);
  } else if (n >= 200001 && n <= 200209) {
    // Resolver codes are negative and travel shifted: 200002 becomes 200000 - 200002 = -2.
    appendCut(rest, room, gai_strerror(200000 - n));
  } else {
    char sys[1024];
    // This strerror_r returns the text's address, which need not be sys, so the result is used.
    appendCut(rest, room, strerror_r(n, sys, sizeof sys));
  }

  if (note != nullptr) {
    snprintf(out, size, "%s, %s. %s; [%s:%d]", timeText, buf, note, file != nullptr ? file : "", line);
  } else {
    snprintf(out, size, "%s, %s [%s:%d]", timeText, buf, file != nullptr ? file : "", line);
  }
}

void OS_PrintError(int n, const char* file, int line, const char* note) {
  char out[2048];
  OS_FormatError(out, sizeof out, n, file, line, note);
  fprintf(stderr, "%s\n", out);
}

void tskStderrLine(const char* tag, int line, const char* fmt, ...) {
  time_t now = clock().seconds();
  tm t{};
  localtime_r(&now, &t);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2401.
  fprintf(stderr, "%02d%02d%02d-%02d%02d%02d %s%04d %010lu| %s\n", t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
          t.tm_min, t.tm_sec, tag, line, static_cast<unsigned long>(pthread_self()), text);
}

}  // namespace Tessaro
