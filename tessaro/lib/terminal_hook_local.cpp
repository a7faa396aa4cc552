// The root hook's local answers: the questions the desktop client would
// answer on its own machine (paths, addresses, versions, colours, font
// metrics, small capability questions), the messages changed on their way to
// the browser, the browser's method calls that the module serves itself, and
// the key exchange that protects field values.
#include <cJSON.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "lib/codec/json_reader.h"
#include "lib/hooks/object_hook.h"
#include "lib/orvelle_command_parser.h"
#include "lib/terminal.h"
#include "lib/terminal_connection.h"
#include "lib/terminal_hook.h"
#include "lib/terminal_store_access.h"
#include "lib/terminal_thread.h"
#include "lib_base/services.h"
#include "remote/connection.h"
#include "remote/messages.h"
#include "security/libcrypto.h"
#include "utils/client_log.h"
#include "utils/json.h"
#include "utils/string.h"

namespace {

// The answer to MS_GETRMTVERSION, sent word for word and not put together from anything else at
// run time.
constexpr const char* kModuleVersion = "10.1.4";
// The fixed first part of the build text; buildText adds "-" and the compile date, or returns this
// part alone when it gets no usable date.
constexpr const char* kBuildPrefix = "7.00.240223P";
constexpr const char* kRemoteIni = "x:\\orvelle.ini";
// Put in front of the store's directory in the answers of MS_GETTEMPPATH and MS_GETTEMPPATHWEB.
// Without a store the directory is empty and the answer is just "L:/".
constexpr const char* kTempPrefix = "L:/";
// MS_WINEXEC's answer: the value a started program gives.
constexpr int32_t kWinExecStarted = 13;
// The terminal's method ids towards the browser.
constexpr int32_t kMethodExecInServer = 3;
// The browser's method ids served here.
constexpr int32_t kMethodWindowResize = 198;
constexpr int32_t kMethodFileClose = 33111;
constexpr int32_t kMethodFileCreate = 33113;
constexpr int32_t kMethodFileWrite = 33124;
constexpr int32_t kMethodCacheFontPixSizes = 33700;
constexpr int32_t kMethodGetPublicIP = 41577;

// The browser answers these itself.
constexpr uint16_t kForwarded[] = {
    MS_GETPROFILEINT, MS_GETSECTIONSINIFILE, MS_GETSETACENTO, MS_REFRESH, MS_SETCENTURYON, MS_SETDATEFORMAT,
    MS_SETEPOCH, MS_SETFLATCONTROLS, MS_SETPULSETIMEOUT, MS_GETFONTLIST, MS_SAVERMT, MS_DELETERMT, MS_CLEARRMT,
    MS_SETSTYLE2, MS_USERCLSID, MS_USERLOGED, MS_COMPUTERNAME, MS_SETDEFAULTFONT, MS_GETRMTINFO, MS_HTTPCPOST,
    MS_HTTPCGET, MS_GETUSERFROMSID, MS_GETSCREENRES, MS_SETSERVERVERSION, MS_SENDDLEXTLIST, MS_GETWEBAGENTINFO,
    MS_CALCULATOR, MS_GETPROFILESTR, MS_GETRMTDATE, MS_PTMENUITEMS, MS_TONE, MS_WRITEPROFILESTR, MS_CURSORARROW,
    MS_CURSORWAIT, MS_SHOWHELPCPO, MS_GETRMTTIME, MS_SETPICTUREFORMAT, MS_SHELLEXECUTE, MS_CREATESESSION,
    MS_RUNINSESSION, MS_KILLSESSION, MS_GETREMOTEERRORLOG, MS_RUNINSESSION_WITHOUT_RETURN, MS_LOADRMT, MS_LISTRMT,
    MS_PASTEFROMCLIPBOARD};
// Nothing to do on a browser; a reply goes back with its initial values.
constexpr uint16_t kConsumed[] = {
    MS_SETBMPOVL, MS_SETDEFAULTWINDOWCAPTION, MS_SETCORRETOR, MS_VVSPEAK, MS_INTEROPAGENT, MS_APPBRINGTOFRONT,
    MS_GETSENHAP, MS_APPLICATION_FOREGROUND, MS_SETREGEX};

// The cast is not checked at run time, so the message code must already have settled the type: in
// execLocal through the table key, in beforeRespondLocal through the switch. A handler entered
// under the wrong code would read another message's memory.
template <class M>
M* as(TReceiveMessage* m) {
  return static_cast<M*>(m);
}
// The same unchecked cast for messages from the browser. methodCall and cacheFontPixSizes do not
// look at msgCode themselves, so their caller must hand them an MS_SRVMETHODCALL; afterSendLocal
// tests the code first.
template <class M>
M* as(TSendMessage* m) {
  return static_cast<M*>(m);
}

// Copies by the stored length instead of stopping at the first zero byte.
std::string text(const tString& s) { return std::string(s.c_str(), size_t(s.Length())); }

// The three makers below set the type letter before the value and return a new object. Nothing
// here deletes it: each call hands the result straight to a list's Add.
tVariant* numberVariant(double v) {
  auto* x = new tVariant();
  x->ValueType('N');
  x->value.n = v;
  return x;
}
tVariant* logicalVariant(bool v) {
  auto* x = new tVariant();
  x->ValueType('L');
  x->value.l = v ? 1 : 0;
  return x;
}
tVariant* textVariant(const std::string& v) {
  auto* x = new tVariant();
  x->ValueType('C');
  x->String() = v.c_str();
  return x;
}

// A parameter of a browser method call: its bounds are checked by the list.
int32_t intParam(tVariantList& params, int32_t i) { return static_cast<int32_t>(params.Get(i)->Numeric()); }
// A parameter of another type than 'C' gives an empty string, so a wrong type from the browser
// reads like a missing text.
std::string textParam(tVariantList& params, int32_t i) {
  tVariant* v = params.Get(i);
  return v->Type() == 'C' ? text(v->String()) : std::string();
}

// The answer of MS_GETPUBLICIP: the public address when the terminal knows
// one, else its client address.
void answerPublicIP(Tessaro_Terminal* t, MESSAGE_MS_GETPUBLICIP* m) {
  // Without a terminal the message keeps the values it was made with, and the caller still sends
  // it as the answer.
  if (t == nullptr) return;
  const std::string pub = t->getPublicIP();
  if (!pub.empty()) {
    m->bHasIP = 1;
    m->sPublicIP = pub.c_str();
  } else {
    // The client address still goes into sPublicIP, so bHasIP is the one sign that tells it from a
    // real public address.
    m->bHasIP = 0;
    m->sPublicIP = t->getClientIP().c_str();
  }
}

}  // namespace

// ---- Font metrics ----

std::string TerminalMessageHook::fontKey(const char* name, int32_t size, const char* unit, bool bold, bool italic,
                                         bool underline) {
  // Arial, 12, "pt" and bold alone give "Arial,12pt,true,false,false". Storing and looking up both
  // go through this function, since a cached value is found only under exactly the same text. A
  // null name counts as empty, but unit must not be null.
  return std::string(name != nullptr ? name : "") + "," + std::to_string(size) + unit + "," + utils::string::msboolean_to_string(bold) + "," +
         utils::string::msboolean_to_string(italic) + "," + utils::string::msboolean_to_string(underline);
}

// ---- Build text ----

std::string TerminalMessageHook::buildText(const char* date) {
  // The order matters: the index plus one is the month number.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string d = date != nullptr ? date : "";
  // The pieces below are cut at fixed positions of "Mmm dd yyyy", which is 11 characters long. A
  // null or shorter date gives the prefix alone, and substr can then not start past the end.
  if (d.size() < 11) return kBuildPrefix;
  int month = 13;
  for (int i = 0; i < 12; ++i) {
    if (strncasecmp(d.c_str(), kMonths[i], 3) == 0) {
      month = i + 1;
      break;
    }
  }
  // The compiler pads a one-digit day with a space: "Sep  5 2025" gives " 5" here, which becomes
  // "05", so that the date part keeps its eight digits.
  std::string day = d.substr(4, 2);
  std::replace(day.begin(), day.end(), ' ', '0');
  // Twelve bytes hold the longest 32-bit number with its sign and the closing zero.
  char mm[12];
  snprintf(mm, sizeof mm, "%.2d", month);
  // Year, month and day in that order: "Sep  5 2025" ends as "7.00.240223P-20250905".
  return std::string(kBuildPrefix) + "-" + d.substr(7, 4) + mm + day;
}

// ---- Protected values ----

void TerminalMessageHook::decryptProtectedValue(TBinaryBuffer& value) {
  LibCrypto* c = getCrypto();
  if (c == nullptr) return;
  const long long n = value.length;
  // Decryption writes to a buffer of its own, so a failure halfway leaves value untouched. The
  // extra byte gives the buffer storage even when the computed length is 0.
  std::vector<unsigned char> plain(size_t(c->symmDecryptLength(n)) + 1);
  const long long m = c->symmDecrypt(value.data, n, plain.data(), static_cast<long long>(plain.size()));
  // Only a negative result is a failure; 0 is a valid empty text and empties the value below.
  if (m < 0) {
    msprintf("[ERROR][LIB_CRYPTO] Decrypt method fail.\n");
    return;
  }
  // The plain text can differ in length from the encrypted one, so the value is resized before the
  // copy. Its old content is no longer needed, because the result lies in plain.
  value.SetLength(uint32_t(m));
  if (m > 0) memcpy(value.data, plain.data(), size_t(m));
}

// Works like decryptProtectedValue in the other direction: the result is built in a separate
// buffer and replaces the value only when encryption succeeded.
void TerminalMessageHook::encryptProtectedValue(TBinaryBuffer& value) {
  LibCrypto* c = getCrypto();
  if (c == nullptr) return;
  const long long n = value.length;
  std::vector<unsigned char> cipher(size_t(c->symmEncryptLength(n)));
  const long long m = c->symmEncrypt(value.data, n, cipher.data(), static_cast<long long>(cipher.size()));
  if (m < 0) {
    msprintf("[ERROR][LIB_CRYPTO] Encrypt method fail.\n");
    return;
  }
  // The encrypted form can be longer than the value was, so the room must be made before the bytes
  // are copied in.
  value.SetLength(uint32_t(m));
  if (m > 0) memcpy(value.data, cipher.data(), size_t(m));
}

// ---- Key exchange ----

int TerminalMessageHook::exchangeKeys(TReceiveMessage* msg) {
  auto* m = as<MESSAGE_MS_EXCHANGE_CRYPTO_KEYS2>(msg);
  // Set first, so that a return before the key is wrapped reports a failure to the server without
  // further work.
  m->bSuccess = 0;
  LibCrypto* c = getCrypto();
  if (c == nullptr) {
    // Made at the first exchange and used again by later ones; this method never replaces it. The
    // release store pairs with the acquire load in getCrypto: a thread that sees the pointer also
    // sees the finished object.
    c = new LibCrypto();
    crypto_.store(c, std::memory_order_release);
  }
  // The steps build on each other and stop at the first that fails: the context, then the server's
  // public key, then the new symmetric key.
  if (!c->createContext() || !c->setRemotePublicKey(m->bbPubKey.data, m->bbPubKey.length) ||
      c->generateSymmetricKey() != 1) {
    // The server learns of the failure from bSuccess; the terminal goes on.
    msprintf("[ERROR][LIB_CRYPTO] Key exchange failed: %s\n", c->errorText().c_str());
    return 0;
  }
  // The symmetric key travels encrypted with the server's public key, so only the holder of the
  // matching private key can read it. The buffer is sized from the length of the key to be
  // wrapped.
  const long long size = c->asymEncryptLength(c->symmKeyLen());
  std::vector<unsigned char> wrapped(size > 0 ? size_t(size) : 0);
  const long long r = c->asymEncryptSymmKey(wrapped.data(), size);
  if (r >= 0) {
    m->bSuccess = 1;
    // Names the cipher to the server along with the key, so both ends use the same one for the
    // protected values.
    m->rAlgorithm = lib_crypto::s_algorithms[lib_crypto::kAes];
    m->bbKey.SetLength(uint32_t(size));
    memcpy(m->bbKey.data, wrapped.data(), size_t(size));
  } else {
    msprintf("[ERROR][LIB_CRYPTO] Key exchange failed: %s\n", c->errorText().c_str());
  }
  // The front-end learns that the exchange took place.
  auto* notice = new ORH_MESSAGE_MS_METHODCALL(kTerminalHandle);
  // The notice carries the message code itself as its method id, unlike the other calls here,
  // which use a kMethod number.
  notice->methodId = MS_EXCHANGE_CRYPTO_KEYS2;
  appendToBrowser(notice, true);
  delete notice;
  return 0;
}

// ---- The handle-1 table ----

int TerminalMessageHook::exec(MESSAGE_MS_SYSREFRESH*) {
  Tessaro_Terminal* t = getTerminal();
  // Either switch is enough: the one MS_SETVERSIONLIB sets on this hook or the one in the
  // terminal's settings. The terminal may already be detached, hence the null test before its
  // settings are read.
  const bool debug = vtdebug != 0 || (t != nullptr && t->settings().vtdebug);
  if (debug) {
    // One turn of the thread's loop now, so that what the browser queued
    // meanwhile goes out before the refresh.
    if (TerminalThread* th = getThread()) th->processMessage(false);
  }
  // The refresh goes on to the browser with or without the extra turn.
  return 1;
}

// Looks the code up in one table and runs its handler, whose return value becomes *result: 1
// forwards to the browser, 0 means handled here. For an unknown code it returns false and leaves
// *result as it was, so the caller must not read it then.
bool TerminalMessageHook::execLocal(TReceiveMessage* msg, int* result) {
  using H = TerminalMessageHook;
  using R = TReceiveMessage;
  using Handler = int (*)(H&, R*);
  // The handlers capture nothing, which lets them be plain function pointers; the hook they work
  // on comes in as the first argument.
  static const Handler forward = [](H&, R*) { return 1; };
  static const Handler consume = [](H&, R*) { return 0; };
  // Built once, at the first call, and shared by the hooks of all terminals, so a handler must
  // keep no terminal's state in it. A code entered twice keeps the later handler.
  static const std::unordered_map<uint16_t, Handler> table = [] {
    std::unordered_map<uint16_t, Handler> t;
    for (uint16_t code : kForwarded) t[code] = forward;
    for (uint16_t code : kConsumed) t[code] = consume;

    // Answered here.
    t[MS_WINEXEC] = [](H&, R* m) { return as<MESSAGE_MS_WINEXEC>(m)->retorno = kWinExecStarted, 0; };
    // In these short handlers the comma operator stores the answer first and then yields 0 as the
    // return value.
    t[MS_DOCKONNOSHAPE] = [](H&, R* m) { return as<MESSAGE_MS_DOCKONNOSHAPE>(m)->bResult = 0, 0; };
    t[MS_HASVVSPEAK] = [](H&, R* m) { return as<MESSAGE_MS_HASVVSPEAK>(m)->lRet = 0, 0; };
    t[MS_CHECKFORUPDATE] = [](H&, R* m) { return as<MESSAGE_MS_CHECKFORUPDATE>(m)->bNeedRestart = 0, 0; };
    t[MS_ISRMT64] = [](H&, R* m) { return as<MESSAGE_MS_ISRMT64>(m)->bIsRmt64 = 1, 0; };
    t[MS_ADUSERVALID] = [](H&, R* m) { return as<MESSAGE_MS_ADUSERVALID>(m)->lValid = 0, 0; };
    t[MS_GETREMOTEINTERFACE] = [](H&, R* m) { return as<MESSAGE_MS_GETREMOTEINTERFACE>(m)->interfaceType = 2, 0; };
    t[MS_GETCLIENTDIR] = [](H&, R* m) { return as<MESSAGE_MS_GETCLIENTDIR>(m)->path = "", 0; };
    t[MS_GETCLIENTIP] = [](H&, R* m) { return as<MESSAGE_MS_GETCLIENTIP>(m)->sClientIp = "", 0; };
    t[MS_GETREMOTEINIFILE] = [](H&, R* m) { return as<MESSAGE_MS_GETREMOTEINIFILE>(m)->iniName = kRemoteIni, 0; };
    t[MS_GETRMTVERSION] = [](H&, R* m) { return as<MESSAGE_MS_GETRMTVERSION>(m)->sRmtVersion = kModuleVersion, 0; };
    t[MS_GETTEMPPATH] = [](H& h, R* m) {
      const std::string dir = h.store != nullptr ? h.store->user_dir() : std::string();
      as<MESSAGE_MS_GETTEMPPATH>(m)->path = (kTempPrefix + dir).c_str();
      return 0;
    };
    t[MS_GETTEMPPATHWEB] = [](H& h, R* m) {
      auto* q = as<MESSAGE_MS_GETTEMPPATHWEB>(m);
      std::string dir;
      // lClient picks between the terminal's own user directory and the image cache.
      if (h.store != nullptr) dir = q->lClient ? h.store->user_dir() : h.store->cache_dir();
      q->sPath = (kTempPrefix + dir).c_str();
      return 0;
    };
    t[MS_GETTEMPPATHWEB2] = [](H& h, R* m) {
      auto* q = as<MESSAGE_MS_GETTEMPPATHWEB2>(m);
      std::string url;
      if (h.store != nullptr) url = q->lClient ? h.store->user_url() : h.store->cache_url();
      // Unlike the two path answers above, this one keeps the text the server sent in sPath and
      // appends the store's URL to it. Without a store the text goes back unchanged.
      q->sPath = (text(q->sPath) + url).c_str();
      return 0;
    };
    t[MS_GETENDPOINTIP] = [](H& h, R* m) {
      auto* q = as<MESSAGE_MS_GETENDPOINTIP>(m);
      q->sIP = h.endpointAddress.c_str();
      q->iPort = -1;
      q->bBroker = h.endpointBroker;
      return 0;
    };
    t[MS_GETPUBLICIP] = [](H& h, R* m) {
      answerPublicIP(h.getTerminal(), as<MESSAGE_MS_GETPUBLICIP>(m));
      return 0;
    };
    t[MS_COLOR2RGB] = [](H&, R* m) {
      auto* q = as<MESSAGE_MS_COLOR2RGB>(m);
      // Made unsigned so that the shifts fill with zeros when the colour is negative. The lowest
      // byte comes first and a zero top byte counts as opaque: 0x000000FF gives 255, 0, 0, 255 and
      // 0x80FF0000 gives 0, 0, 255, 128.
      const auto c = static_cast<uint32_t>(q->nMsColor);
      const uint32_t alpha = c >> 24;
      for (uint32_t part : {c & 0xFFu, (c >> 8) & 0xFFu, (c >> 16) & 0xFFu, alpha != 0 ? alpha : 255u})
        q->aRGBColor.Add(numberVariant(part));
      return 0;
    };
    t[MS_EXECINCLIENT] = [](H&, R* m) {
      auto* q = as<MESSAGE_MS_EXECINCLIENT>(m);
      // The reply holds only what is added here; codes other than 203 and 500 go back with an
      // empty list.
      q->retList.ClearList();
      if (q->execCode == 203) q->retList.AddString("Caixa de Dialogo do Navegador");
      if (q->execCode == 500) q->retList.AddString("0");
      return 0;
    };
    t[MS_GETORVELLEBUILD] = [](H&, R* m) {
      // __DATE__ is the day this source was compiled, so the build text changes only when this
      // file is compiled again.
      as<MESSAGE_MS_GETORVELLEBUILD>(m)->orBuild = H::buildText(__DATE__).c_str();
      return 0;
    };
    t[MS_PROGLANGUAGE] = [](H& h, R* m) {
      if (Tessaro_Terminal* term = h.getTerminal()) term->setProgLanguage(as<MESSAGE_MS_PROGLANGUAGE>(m)->language);
      return 0;
    };
    t[MS_EXCHANGE_CRYPTO_KEYS2] = [](H& h, R* m) { return h.exchangeKeys(m); };
    t[MS_GETFONTPIXHEIGHT] = [](H& h, R* m) {
      auto* q = as<MESSAGE_MS_GETFONTPIXHEIGHT>(m);
      const int32_t size = q->nSize > 0 ? q->nSize : 12;
      // On a cache miss the handler returns 1 and the browser measures the font. Its answer passes
      // beforeRespondLocal, which stores the height, so a later question with the same key is
      // answered here.
      int32_t height = 0;
      if (!h.getFontHeight(fontKey(q->cFontName.c_str(), size, "pt", q->lBold, q->lItalic, q->lUnderLine), &height))
        return 1;
      q->nRet = height;
      return 0;
    };
    t[MS_GETFONTPIXSIZES] = [](H& h, R* m) {
      auto* q = as<MESSAGE_MS_GETFONTPIXSIZES>(m);
      // A negative size counts as 12. beforeRespondLocal applies the same rule and the same "pt"
      // when it stores the widths; if one side changed alone, the stored entry would not be found.
      const int32_t size = q->nSize < 0 ? 12 : q->nSize;
      return h.getFontWidths(fontKey(q->cFontName.c_str(), size, "pt", q->lBold, q->lItalic, q->lUnderLine), &q->aSizes)
                 ? 0
                 : 1;
    };

    // Changed, or with a side effect, on the way to the browser.
    t[MS_SYSREFRESH] = [](H& h, R* m) { return h.exec(as<MESSAGE_MS_SYSREFRESH>(m)); };
    t[MS_SETLANGUAGE] = [](H& h, R* m) {
      Tessaro_Terminal* term = h.getTerminal();
      // With no terminal to take the character set, the message stops here instead of going to the
      // browser.
      if (term == nullptr) return 0;
      const char l = as<MESSAGE_MS_SETLANGUAGE>(m)->language;
      // The codes 'R', 'r' and '4' select the Cyrillic code page; every other value falls back to
      // Latin-1.
      term->setCharset(l == 'R' || l == 'r' || l == '4' ? "CP1251" : "ISO-8859-1");
      return 1;
    };
    t[MS_SETTHEME] = [](H& h, R* m) {
      h.theme = text(as<MESSAGE_MS_SETTHEME>(m)->theme);
      return 1;
    };
    t[MS_SETVERSIONLIB] = [](H& h, R* m) {
      // The version text doubles as a switch: any text other than "VTDEBUG" turns the debug mode
      // off again.
      h.vtdebug = as<MESSAGE_MS_SETVERSIONLIB>(m)->cVersion == "VTDEBUG" ? 1 : 0;
      return 1;
    };
    t[MS_SETIMGDICT] = [](H& h, R* m) {
      // The name is changed inside the message, so the browser receives the adjusted one.
      if (h.store != nullptr) h.store->adjust_image_name(as<MESSAGE_MS_SETIMGDICT>(m)->cTarget);
      return 1;
    };
    t[MS_SETCSS] = [](H&, R* m) {
      // The browser reads CSS, not the desktop toolkit's style sheets.
      auto* q = as<MESSAGE_MS_SETCSS>(m);
      std::string css = text(q->cCSS);
      utils::string::css::fix(&css);
      q->cCSS = css.c_str();
      return 1;
    };
    t[MS_CALCFIELDSIZE] = [](H&, R* m) {
      auto* q = as<MESSAGE_MS_CALCFIELDSIZE>(m);
      // The browser gets a positive size: -40 becomes 40. INT32_MIN has no positive counterpart
      // and std::abs on it is undefined, so it becomes the largest value instead.
      q->size = q->size == INT32_MIN ? INT32_MAX : std::abs(q->size);
      return 1;
    };
    t[MS_LATENCYCHECK] = [](H& h, R* m) {
      if (Tessaro_Terminal* term = h.getTerminal())
        as<MESSAGE_MS_LATENCYCHECK>(m)->clientIP = term->getPublicIP().c_str();
      return 1;
    };

    // Into the browser's next batch; the server's reply goes at once.
    t[MS_4GLSETFOLDERKEY] = t[MS_SETINACTIVETIMEOUT] = [](H& h, R* m) {
      // The message joins the batch here, so 0 is returned; a 1 would forward it a second time.
      h.appendToBrowser(m, true);
      return 0;
    };

    // The server ends the program: the link stops, the browser is told,
    // and the terminal thread ends with status 5.
    t[MS_QUIT] = [](H& h, R* m) -> int {
      if (TToskelConnectionSocket* c = h.connection()) {
        // The connection is marked as quitting before the browser is told. Without a connection
        // both steps are skipped and only the exception ends the thread.
        c->setDoQuit(true);
        h.sendToBrowser(m);
      }
      // Leaves execLocal by the exception, so *result is not set on this path and no code after
      // the handler call runs.
      throw TQuitException();
    };
    return t;
  }();
  auto it = table.find(msg->msgCode);
  if (it == table.end()) return false;
  *result = it->second(*this, msg);
  return true;
}

// ---- Browser method calls ----

void TerminalMessageHook::cacheFontPixSizes(TSendMessage* call) {
  Tessaro_Terminal* t = getTerminal();
  if (t == nullptr) return;
  tVariantList& params = as<MESSAGE_MS_SRVMETHODCALL>(call)->params;
  // The first parameter is the unit shared by all fonts of the call; each one after it is the JSON
  // text of one font. A text that is too large or does not parse is skipped and the rest are still
  // stored.
  const std::string unit = textParam(params, 0);
  const std::string charset = t->getCharset();
  const bool language = t->isProgLanguage2();
  for (int32_t i = 1; i < params.Count(); ++i) {
    const std::string json = textParam(params, i);
    // Bounded as the command that carried it: a text of many small items
    // would make a tree tens of times its size.
    if (!utils::json::shapeOf(json.data(), json.size(), Orvelle_CommandParser::kMaxCommandItems,
                              Orvelle_CommandParser::kMaxCommandDepth)
             .within) {
      utils::client_log::print("font text beyond bounds", "Skipping font widths of more than %zu items (%zu bytes)\n",
                               Orvelle_CommandParser::kMaxCommandItems, json.size());
      continue;
    }
    cJSON* doc = cJSON_Parse(json.c_str());
    if (doc == nullptr) {
      // cJSON's error pointer points into the parsed text, so it is read right after the parse and
      // used while json still exists.
      const char* at = cJSON_GetErrorPtr();
      utils::client_log::print("font text does not parse", "Error on parse: '%s'\n\n%s\n\n",
                               utils::client_log::quote(at).c_str(), utils::client_log::quote(json).c_str());
      continue;
    }
    JSON_Reader reader(doc, charset, language);
    TBinaryBuffer sizes;
    tString name;
    int32_t size = 0;
    unsigned char bold = 0, italic = 0, underline = 0;
    reader.read_tbinarybuffer("aSizes", sizes);
    reader.read_tstring("cFontName", name);
    reader.read_msint("nSize", size);
    reader.read_msboolean("lBold", bold);
    reader.read_msboolean("lItalic", italic);
    reader.read_msboolean("lUnderLine", underline);
    // The reader works on this tree, so no read may come after this line. The tree is freed in
    // each round, before the next text is parsed.
    cJSON_Delete(doc);
    // The unit comes from the browser, and the size is used as sent. Widths sent with "pt" share
    // their keys with those MS_GETFONTPIXSIZES looks up, which can spare the server's question the
    // way to the browser.
    setFontWidths(fontKey(name.c_str(), size, unit.c_str(), bold, italic, underline), sizes);
  }
}

int TerminalMessageHook::methodCall(TSendMessage* msg) {
  auto* call = as<MESSAGE_MS_SRVMETHODCALL>(msg);
  switch (call->methodID) {
    case kMethodWindowResize:
      // Height comes first, then width. Both are stored before the windows are maximized again, so
      // that the new area is the one in place by then.
      viewportHeight = intParam(call->params, 0);
      viewportWidth = intParam(call->params, 1);
      remaximizeWindows();
      flush(true);
      return 0;
    case kMethodFileClose:
    case kMethodFileCreate:
    case kMethodFileWrite:
      // The terminal's resource store serves the file calls.
      return store != nullptr ? store->fileMethodCall(*this, call) : 1;
    case kMethodCacheFontPixSizes:
      cacheFontPixSizes(msg);
      return 0;
    case kMethodGetPublicIP: {
      // A message made only to be filled, so that the browser and the server get their public
      // address by the same rule.
      MESSAGE_MS_GETPUBLICIP question(kTerminalHandle);
      question.receiveFlags.fetch_or(TReceiveMessage::replyExpected);
      answerPublicIP(getTerminal(), &question);
      // Goes back to the component that made the call, under the same method id, with two
      // parameters: whether there is a public address, then the address text.
      auto* reply = new ORH_MESSAGE_MS_METHODCALL(msg->comp);
      reply->methodId = call->methodID;
      reply->params.Add(logicalVariant(question.bHasIP != 0));
      reply->params.Add(textVariant(text(question.sPublicIP)));
      sendToBrowser(reply);
      delete reply;
      return 0;
    }
    default:
      return 1;
  }
}

// ---- Steps after the server took a browser message ----

void TerminalMessageHook::afterSendLocal(TSendMessage* msg) {
  // Every other message passes unchanged.
  if (msg->msgCode != MS_EXECINSERVER) return;
  auto* m = as<MESSAGE_MS_EXECINSERVER>(msg);
  std::string command = text(m->cCommand);
  // Upper case makes the two searches below independent of how the command was typed. The changed
  // text is also written back into the message and is what the browser receives.
  utils::string::to_upper(command);
  m->cCommand = command.c_str();
  // Commands containing either word, at any position, are not reported to the browser.
  if (command.find("MDICLOSE") != std::string::npos || command.find("APPDELTAB") != std::string::npos) return;
  auto* call = new ORH_MESSAGE_MS_METHODCALL(kTerminalHandle);
  call->methodId = kMethodExecInServer;
  call->params.Add(textVariant(command));
  // The command is the first parameter and the returned values follow in their order, so two
  // values make a call with three parameters.
  for (int32_t i = 0; i < m->lReturn.GetCount(); ++i) call->params.Add(textVariant(m->lReturn.GetString(i)));
  sendToBrowser(call);
  delete call;
}

// ---- The browser's answers ----

int TerminalMessageHook::beforeRespondLocal(TReceiveMessage* msg) {
  switch (msg->msgCode) {
    case MS_GETFONTPIXHEIGHT: {
      auto* q = as<MESSAGE_MS_GETFONTPIXHEIGHT>(msg);
      const int32_t size = q->nSize < 0 ? 12 : q->nSize;
      // This fills the cache that the MS_GETFONTPIXHEIGHT handler in execLocal reads. The first
      // height stored under a key stays.
      setFontHeight(fontKey(q->cFontName.c_str(), size, "pt", q->lBold, q->lItalic, q->lUnderLine), q->nRet);
      return 1;
    }
    case MS_GETFONTPIXSIZES: {
      auto* q = as<MESSAGE_MS_GETFONTPIXSIZES>(msg);
      const int32_t size = q->nSize < 0 ? 12 : q->nSize;
      setFontWidths(fontKey(q->cFontName.c_str(), size, "pt", q->lBold, q->lItalic, q->lUnderLine), q->aSizes);
      return 1;
    }
    case MS_EXECUTEGETFILE: {
      auto* q = as<MESSAGE_MS_EXECUTEGETFILE>(msg);
      // The mapping comes first because it works on the name as the browser sent it; the
      // confirmation flag and the backslashes are settled on its result.
      if (strstr(q->cFileName.c_str(), "LOCAL: ") != nullptr && store != nullptr) store->mapChosenFiles(q);
      // A chosen name is a choice; a cancel (no name, not confirmed) stays a
      // cancel rather than reaching the server as a confirmed empty name.
      if (q->cFileName.Length() > 0) q->lOk = 1;
      // Turns each doubled backslash into a single one: C:\\tmp becomes C:\tmp.
      utils::string::replace_all(q->cFileName, "\\\\", "\\");
      return 1;
    }
    case MS_MOBILETAKEPICTURE: {
      auto* q = as<MESSAGE_MS_MOBILETAKEPICTURE>(msg);
      // An empty address goes on to the server as it came, with nothing mapped.
      if (q->fileAddress.Length() > 0 && store != nullptr) store->mapPicture(q);
      return 1;
    }
    // find_hook gives null for a handle that is not registered, and deleting null does nothing, so
    // an answer for a form already gone just passes on. Pointers to the form's hook must not be
    // used after this case.
    case MS_FORMACTIVATE: {
      // The form is over once the browser answered: its hook goes, leaving
      // the root hook's maps and lists itself.
      delete find_hook(msg->comp);
      return 1;
    }
    default:
      return 1;
  }
}
