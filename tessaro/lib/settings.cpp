/*
 * Turns the INI file at configPath into the values the application runs with. The Settings methods
 * read the parsed document on demand: the port, the virtual directory sections, and the content
 * types, which are a built-in table overlaid with the file's own entries.
 * Application::load_settings builds a fresh Settings object and copies its keys into fields of
 * Application, filling in defaults and bringing out-of-range numbers back into range. Its order
 * matters: an old key is moved before the new one is read, and the WebSocket switch is settled
 * before the polling time-out that depends on it.
 */
#include "lib/settings.h"

#include <sys/socket.h>

#include <algorithm>

#include "lib/application.h"
#include "lib/module_log.h"
#include "lib/program_ledger.h"
#include "tsk/lnx_socket.h"
#include "utils/path.h"
#include "utils/string.h"

namespace {

// Extension to content type: one "ext = type" line per entry, CR LF between.
const char* const kContentTypes =
    "json = text/plain;charset=utf-8\r\n"
    "wsdl = text/xml;charset=utf-8\r\n"
    "xsd = text/xml;charset=utf-8\r\n"
    "xml = text/xml;charset=utf-8\r\n"
    "dtd = application/xml-dtd\r\n"
    "xop = application/xop+xml\r\n"
    "gzip = application/gzip\r\n"
    "evy = application/envoy\r\n"
    "fif = application/fractals\r\n"
    "spl = application/futuresplash\r\n"
    "hta = application/hta\r\n"
    "acx = application/internet-property-stream\r\n"
    "hqx = application/mac-binhex40\r\n"
    "doc = application/msword\r\n"
    "docx = application/msword\r\n"
    "dot = application/msword\r\n"
    "bin = application/octet-stream\r\n"
    "class = application/octet-stream\r\n"
    "dms = application/octet-stream\r\n"
    "exe = application/octet-stream\r\n"
    "lha = application/octet-stream\r\n"
    "lzh = application/octet-stream\r\n"
    "oda = application/oda\r\n"
    "axs = application/olescript\r\n"
    "pdf = application/pdf\r\n"
    "prf = application/pics-rules\r\n"
    "p10 = application/pkcs10\r\n"
    "crl = application/pkix-crl\r\n"
    "ai = application/postscript\r\n"
    "eps = application/postscript\r\n"
    "ps = application/postscript\r\n"
    "rtf = application/rtf\r\n"
    "setpay = application/set-payment-initiation\r\n"
    "setreg = application/set-registration-initiation\r\n"
    "xla = application/vnd.ms-excel\r\n"
    "xlc = application/vnd.ms-excel\r\n"
    "xlm = application/vnd.ms-excel\r\n"
    "xls = application/vnd.ms-excel\r\n"
    "xlt = application/vnd.ms-excel\r\n"
    "xlw = application/vnd.ms-excel\r\n"
    "msg = application/vnd.ms-outlook\r\n"
    "sst = application/vnd.ms-pkicertstore\r\n"
    "cat = application/vnd.ms-pkiseccat\r\n"
    "stl = application/vnd.ms-pkistl\r\n"
    "pot = application/vnd.ms-powerpoint\r\n"
    "pps = application/vnd.ms-powerpoint\r\n"
    "ppt = application/vnd.ms-powerpoint\r\n"
    "pptx = application/vnd.ms-powerpoint\r\n"
    "mpp = application/vnd.ms-project\r\n"
    "wcm = application/vnd.ms-works\r\n"
    "wdb = application/vnd.ms-works\r\n"
    "wks = application/vnd.ms-works\r\n"
    "wps = application/vnd.ms-works\r\n"
    "hlp = application/winhlp\r\n"
    "bcpio = application/x-bcpio\r\n"
    "z = application/x-compress\r\n"
    "tgz = application/x-compressed\r\n"
    "cpio = application/x-cpio\r\n"
    "csh = application/x-csh\r\n"
    "dcr = application/x-director\r\n"
    "dir = application/x-director\r\n"
    "dxr = application/x-director\r\n"
    "dvi = application/x-dvi\r\n"
    "gtar = application/x-gtar\r\n"
    "gz = application/x-gzip\r\n"
    "hdf = application/x-hdf\r\n"
    "ins = application/x-internet-signup\r\n"
    "isp = application/x-internet-signup\r\n"
    "iii = application/x-iphone\r\n"
    "js = application/x-javascript;charset=utf-8\r\n"
    "latex = application/x-latex\r\n"
    "mdb = application/x-msaccess\r\n"
    "crd = application/x-mscardfile\r\n"
    "clp = application/x-msclip\r\n"
    "dll = application/x-msdownload\r\n"
    "m13 = application/x-msmediaview\r\n"
    "m14 = application/x-msmediaview\r\n"
    "mvb = application/x-msmediaview\r\n"
    "wmf = application/x-msmetafile\r\n"
    "mny = application/x-msmoney\r\n"
    "pub = application/x-mspublisher\r\n"
    "scd = application/x-msschedule\r\n"
    "trm = application/x-msterminal\r\n"
    "wri = application/x-mswrite\r\n"
    "cdf = application/x-netcdf\r\n"
    "nc = application/x-netcdf\r\n"
    "pma = application/x-perfmon\r\n"
    "pmc = application/x-perfmon\r\n"
    "pml = application/x-perfmon\r\n"
    "pmr = application/x-perfmon\r\n"
    "pmw = application/x-perfmon\r\n"
    "p12 = application/x-pkcs12\r\n"
    "pfx = application/x-pkcs12\r\n"
    "p7b = application/x-pkcs7-certificates\r\n"
    "spc = application/x-pkcs7-certificates\r\n"
    "p7r = application/x-pkcs7-certreqresp\r\n"
    "p7c = application/x-pkcs7-mime\r\n"
    "p7m = application/x-pkcs7-mime\r\n"
    "p7s = application/x-pkcs7-signature\r\n"
    "sh = application/x-sh\r\n"
    "shar = application/x-shar\r\n"
    "swf = application/x-shockwave-flash\r\n"
    "sit = application/x-stuffit\r\n"
    "sv4cpio = application/x-sv4cpio\r\n"
    "sv4crc = application/x-sv4crc\r\n"
    "tar = application/x-tar\r\n"
    "tcl = application/x-tcl\r\n"
    "tex = application/x-tex\r\n"
    "texi = application/x-texinfo\r\n"
    "texinfo = application/x-texinfo\r\n"
    "roff = application/x-troff\r\n"
    "t = application/x-troff\r\n"
    "tr = application/x-troff\r\n"
    "man = application/x-troff-man\r\n"
    "me = application/x-troff-me\r\n"
    "ms = application/x-troff-ms\r\n"
    "ustar = application/x-ustar\r\n"
    "src = application/x-wais-source\r\n"
    "cer = application/x-x509-ca-cert\r\n"
    "crt = application/x-x509-ca-cert\r\n"
    "der = application/x-x509-ca-cert\r\n"
    "pko = application/vnd.ms-pkipko\r\n"
    "zip = application/zip\r\n"
    "au = audio/basic\r\n"
    "snd = audio/basic\r\n"
    "mid = audio/mid\r\n"
    "rmi = audio/mid\r\n"
    "mp3 = audio/mpeg\r\n"
    "aif = audio/x-aiff\r\n"
    "aifc = audio/x-aiff\r\n"
    "aiff = audio/x-aiff\r\n"
    "m3u = audio/x-mpegurl\r\n"
    "ra = audio/x-pn-realaudio\r\n"
    "ram = audio/x-pn-realaudio\r\n"
    "wav = audio/x-wav\r\n"
    "bmp = image/bmp\r\n"
    "cod = image/cis-cod\r\n"
    "gif = image/gif\r\n"
    "ief = image/ief\r\n"
    "jpe = image/jpeg\r\n"
    "jpeg = image/jpeg\r\n"
    "jpg = image/jpeg\r\n"
    "jfif = image/pipeg\r\n"
    "svg = image/svg+xml\r\n"
    "tif = image/tiff\r\n"
    "tiff = image/tiff\r\n"
    "ras = image/x-cmu-raster\r\n"
    "cmx = image/x-cmx\r\n"
    "ico = image/x-icon\r\n"
    "png = image/png\r\n"
    "pnm = image/x-portable-anymap\r\n"
    "pbm = image/x-portable-bitmap\r\n"
    "pgm = image/x-portable-graymap\r\n"
    "ppm = image/x-portable-pixmap\r\n"
    "rgb = image/x-rgb\r\n"
    "xbm = image/x-xbitmap\r\n"
    "xpm = image/x-xpixmap\r\n"
    "xwd = image/x-xwindowdump\r\n"
    "mht = message/rfc822\r\n"
    "mhtml = message/rfc822\r\n"
    "nws = message/rfc822\r\n"
    "css = text/css;charset=utf-8\r\n"
    "323 = text/h323\r\n"
    "htm = text/html;charset=utf-8\r\n"
    "html = text/html;charset=utf-8\r\n"
    "stm = text/html;charset=utf-8\r\n"
    "uls = text/iuls\r\n"
    "bas = text/plain;charset=utf-8\r\n"
    "c = text/plain;charset=utf-8\r\n"
    "h = text/plain;charset=utf-8\r\n"
    "txt = text/plain;charset=utf-8\r\n"
    "log = text/plain;charset=utf-8\r\n"
    "ini = text/plain;charset=utf-8\r\n"
    "rtx = text/richtext\r\n"
    "sct = text/scriptlet\r\n"
    "tsv = text/tab-separated-values\r\n"
    "htt = text/webviewhtml\r\n"
    "htc = text/x-component\r\n"
    "etx = text/x-setext\r\n"
    "vcf = text/x-vcard\r\n"
    "wmv = video/x-ms-wmv\r\n"
    "flv = video/x-flv\r\n"
    "mp2 = video/mpeg\r\n"
    "mp4 = video/mp4\r\n"
    "mpa = video/mpeg\r\n"
    "mpe = video/mpeg\r\n"
    "mpeg = video/mpeg\r\n"
    "mpg = video/mpeg\r\n"
    "mpv2 = video/mpeg\r\n"
    "mov = video/quicktime\r\n"
    "qt = video/quicktime\r\n"
    "lsf = video/x-la-asf\r\n"
    "lsx = video/x-la-asf\r\n"
    "asf = video/x-ms-asf\r\n"
    "asr = video/x-ms-asf\r\n"
    "asx = video/x-ms-asf\r\n"
    "avi = video/x-msvideo\r\n"
    "movie = video/x-sgi-movie\r\n"
    "flr = x-world/x-vrml\r\n"
    "vrml = x-world/x-vrml\r\n"
    "wrl = x-world/x-vrml\r\n"
    "wrz = x-world/x-vrml\r\n"
    "xaf = x-world/x-vrml\r\n"
    "xof = x-world/x-vrml\r\n"
    "* = application/octet-stream";

// Kept in upper case because section names are converted to upper case before they are compared
// with it.
const char* const kVirtualDirPrefix = "TESSARO/";

}  // namespace

Settings::Settings(const std::string& path) : config(path) {}

// Read from the document at each call and not kept in a field; 8080 applies when the key is
// absent.
int Settings::httpPort() const { return config.getIntegerValue(section, "Port", 8080); }

// Changes the value held by config and does not call Save itself, unlike the key move in
// load_settings.
void Settings::setHttpPort(int port) { config.setIntegerValue(section, "Port", port); }

// Finds the sections whose name starts with the prefix in any mix of cases, and returns them in
// the order getSections gives.
std::vector<std::string> Settings::getVirtualDirSections() const {
  std::vector<std::string> out;
  const size_t prefix = std::char_traits<char>::length(kVirtualDirPrefix);
  for (const std::string& name : config.getSections()) {
    std::string upper = name;
    utils::string::to_upper(upper);
    // The size test is strict, so a bare "TESSARO/" with nothing after the slash is left out:
    // "Tessaro/docs" has 12 characters against the prefix's 8 and passes. The name goes out as the
    // file spells it, not in its upper-case copy.
    if (upper.size() > prefix && upper.compare(0, prefix, kVirtualDirPrefix) == 0) out.push_back(name);
  }
  return out;
}

// Splits the built-in table into extension and type, then lays the [ContentTypes] entries of the
// file over it. The map is filled in that order so that the file wins over the table. The "*" row
// is stored under "*" like any other key.
std::map<std::string, std::string> Settings::getContentTypes() const {
  std::map<std::string, std::string> types;
  const std::string table(kContentTypes);
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find("\r\n", start);
    // The last row has no CR LF after it, so its end is the end of the table; without this the "*"
    // row would not be cut correctly.
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    // The separator is searched with its blanks, so the bare "=" inside "charset=utf-8" is not
    // taken for it. For "json = text/plain;charset=utf-8" eq is 4: the key is the first 4
    // characters and the value starts at 7, past the three of " = ".
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos) {
      types[utils::string::trim(line.substr(0, eq))] = utils::string::trim(line.substr(eq + 3));
    }
    // Steps over the two characters of CR LF. After the last row start becomes table.size() + 2,
    // which ends the loop before another substr.
    start = end + 2;
  }
  // Assignment replaces a built-in type or adds a new one. Keys are compared with their case, so
  // "PNG" in the file makes a second entry beside "png" and does not replace it.
  for (const auto& entry : getEntries("ContentTypes")) types[entry.first] = entry.second;
  return types;
}

// Returns the pairs of a section in the order of its keys; a section that does not exist gives an
// empty list, the same as one without entries. Being a vector it keeps repeated keys, and in
// getContentTypes the later one then wins.
std::vector<std::pair<std::string, std::string>> Settings::getEntries(const std::string& name) const {
  std::vector<std::pair<std::string, std::string>> out;
  const CIniFileA::CIniSectionA* sec = config.document()->GetSection(name);
  if (sec == nullptr) return out;
  for (const auto* key : sec->GetKeys()) {
    // The section keeps comment lines among its keys; they are no settings and must not reach the
    // callers.
    if (key->IsComment()) continue;
    out.emplace_back(utils::string::trim(key->GetKeyName()), utils::string::trim(key->GetValue()));
  }
  return out;
}

int Application::load_settings() {
  msprintf_srv("[INFO] Loading settings...\n");
  // Each load replaces the whole object, so pointers or references into the previous Settings are
  // invalid from here on. The aliases ini and s below are therefore bound only after the new
  // object exists.
  delete settings;
  settings = new Settings(configPath);
  utils::ini::IniFile& ini = settings->config;
  const std::string& s = settings->section;

  // The ping interval of the front-end used to be called WsPingInterval.
  if (ini.existKey(s, "WsPingInterval") && !ini.existKey(s, "HttpPingInterval")) {
    // The old value must be copied before its key is removed, and the old name is then used again
    // with 20. A file with WsPingInterval = 45 ends with HttpPingInterval = 45 and WsPingInterval
    // = 20. At the next load HttpPingInterval exists, so the move is not repeated; without that
    // test the 20 would overwrite the 45.
    ini.setIntegerValue(s, "HttpPingInterval", ini.getIntegerValue(s, "WsPingInterval", 0));
    ini.removeKey(s, "WsPingInterval");
    ini.setIntegerValue(s, "WsPingInterval", 20);
    ini.Save();
  }

  // Has to come before polling_timeout is read, whose default depends on websocketType_. A zero or
  // absent key leaves the type as it was.
  if (ini.getIntegerValue(s, "DisableWebSocket", 0) != 0) websocketType_ = 0;

  charset = ini.getStringValue(s, "charset", "UTF-8");
  // The default is the rootDir already set, so a missing key keeps it. An empty result becomes
  // "tessaro/" beside the executable, and one that starts with a dot is joined to executableDir;
  // anything else goes to normalize unchanged. The joins add no separator, so executableDir has to
  // end in a slash: "/opt/app/" and "./web" give "/opt/app/./web" before normalizing.
  std::string root = ini.getStringValue(s, "root_dir", rootDir);
  if (root.empty()) {
    root = executableDir + "tessaro" + "/";
  } else if (root[0] == '.') {
    root = executableDir + root;
  }
  rootDir = utils::path::normalize(root);

  defaultPage = ini.getStringValue(s, "default_page", "index.html");
  appServerPort = ini.getIntegerValue(s, "appserver_port", 0);
  appServerAddress = ini.getStringValue(s, "appserver_address", "127.0.0.1");

  // Each of the three SSL settings has two spellings. The first is preferred, and since the test
  // is for an empty string, a key present without a value also falls through to the second.
  sslMethod = ini.getStringValue(s, "SSLMethod", "");
  if (sslMethod.empty()) sslMethod = ini.getStringValue(s, "ssl_method", "");
  sslCertificate = ini.getStringValue(s, "SSLCertificate", "");
  if (sslCertificate.empty()) sslCertificate = ini.getStringValue(s, "ssl_certificate", "");
  sslKey = ini.getStringValue(s, "SSLKey", "");
  if (sslKey.empty()) sslKey = ini.getStringValue(s, "ssl_key", "");

  expeditiousSessions = ini.getIntegerValue(s, "expeditious_sessions", 0);
  // Negative time-outs become very large: the values are kept unsigned.
  sessionTimeout = static_cast<uint64_t>(static_cast<int64_t>(ini.getIntegerValue(s, "session_timeout", 180)));
  // Without a key the polling time-out is 10 when websocketType_ is 1, and 120 otherwise.
  pollingTimeout = static_cast<uint64_t>(
      static_cast<int64_t>(ini.getIntegerValue(s, "polling_timeout", websocketType_ == 1 ? 10 : 120)));
  // Polling may not outlast the session, and pollingLowered records that the value was cut. With
  // session_timeout = 60 and the default of 120, polling becomes 60. The comparison is unsigned: a
  // polling_timeout of -1 is huge and is lowered to the session's value, while a session_timeout
  // of -1 lowers nothing.
  if (sessionTimeout < pollingTimeout) {
    pollingTimeout = sessionTimeout;
    pollingLowered = true;
  }
  garbageTimeout = static_cast<uint64_t>(static_cast<int64_t>(ini.getIntegerValue(s, "garbage_timeout", 60)));
  logMessages = ini.getBooleanValue(s, "log_messages", false);
  httpPingInterval = ini.getIntegerValue(s, "HttpPingInterval", 90);
  webSocketPing = ini.getIntegerValue(s, "WebSocketPing", 20);
  messageAck = ini.getBooleanValue(s, "MessageAck", true);
  debug = ini.getBooleanValue(s, "VTDEBUG", false);
  // Negative numbers in this group of bounds are raised to 0, either by a test like the next one
  // or by std::max.
  bounds.maxProgramsPerSession = ini.getIntegerValue(s, "MaxProgramsPerSession", 32);
  if (bounds.maxProgramsPerSession < 0) bounds.maxProgramsPerSession = 0;
  bounds.maxProgramsPerClient = std::max(0, ini.getIntegerValue(s, "MaxProgramsPerClient", 64));
  // The default is worked out from the process's limits at every load, even when the key is set,
  // because it is passed as an argument. ProgramLedger::take reads 0 as no bound, so a negative
  // value lifts the limit too.
  bounds.maxPrograms = std::max(0, ini.getIntegerValue(s, "MaxPrograms", DefaultMaxPrograms()));
  // Counted in bytes, unlike the bounds whose names end in MB: 32 << 20 is 33,554,432. The value
  // is an int, so a bound of 2 GiB or more does not fit.
  bounds.maxQueuedBytesPerSession = ini.getIntegerValue(s, "MaxQueuedBytesPerSession", 32 << 20);
  if (bounds.maxQueuedBytesPerSession < 0) bounds.maxQueuedBytesPerSession = 0;
  bounds.maxQueuedBytesPerClient = std::max(0, ini.getIntegerValue(s, "MaxQueuedBytesPerClient", 64 << 20));
  bounds.allowedServers = ini.getStringValue(s, "AllowedServers", "");
  bounds.maxPendingAnswerMB = ini.getIntegerValue(s, "MaxPendingAnswerMB", 64);
  if (bounds.maxPendingAnswerMB < 0) bounds.maxPendingAnswerMB = 0;
  bounds.maxUserFolderMB = std::max(0, ini.getIntegerValue(s, "MaxUserFolderMB", 256));
  obfuscateProtocol = ini.getBooleanValue(s, "obfuscate_protocol", true);
  // What one client may hold is counted by its address: X-Forwarded-For is
  // believed from these proxies only.
  bounds.trustedProxies = ini.getStringValue(s, "TrustedProxies", "");
  // Sessions the host, and one client address, may hold at once (0: no bound).
  bounds.maxSessions = std::max(0, ini.getIntegerValue(s, "MaxSessions", 20000));
  bounds.maxSessionsPerClient = std::max(0, ini.getIntegerValue(s, "MaxSessionsPerClient", 2000));
  bounds.maxConnectionsPerClient = std::max(0, ini.getIntegerValue(s, "MaxConnectionsPerClient", 1024));

  if (ini.getBooleanValue("general", "SocketsDefaultIPV6", false)) {
    Tessaro::SocketSetFamilyServer(AF_INET6);
    Tessaro::SocketSetFamilyClient(AF_UNSPEC);
    msprintf("[INFO] %s\n", "*** DEFAULT SOCKET BIND IS IPV6 WITH DUAL STACK ");
  } else {
    msprintf("[INFO] %s\n", "*** DEFAULT SOCKET BIND IS IPV4 ");
  }

  // Done after normalizing, so that file names can be appended to rootDir directly. The empty test
  // guards back(), which is undefined on an empty string, and keeps an empty root from turning
  // into "/", the root of the file system.
  if (!rootDir.empty() && rootDir.back() != '/') rootDir += '/';
  return 1;
}
