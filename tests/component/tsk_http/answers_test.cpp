// OPTIONS and preflights, uploads in slices, files still being written and
// request cookies.
#include <algorithm>
#include <vector>

#include "http_fixture.h"
#include "support/eventually.h"

namespace {

using namespace httptest;

std::string slice(const std::string& name, const std::string& body, int slices, size_t size) {
  return "POST /up HTTP/1.1\r\nHost: h\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: " + name +
         "\r\nfile-size: " + std::to_string(size) + "\r\nslices: " + std::to_string(slices) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(HttpServer, OptionsAndPreflights) {
  site_->addCORS("http://other", "GET,POST");
  app_->methods = "GET,POST";
  start();
  Response plain = get("OPTIONS /app/index.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(200, plain.status);
  EXPECT_EQ("GET, OPTIONS, POST", plain.header("Allow"));
  EXPECT_EQ("0", plain.header("Content-Length"));
  Response pre = get("OPTIONS /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://other\r\n"
                     "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: Authorization, Content-Type\r\n\r\n");
  EXPECT_EQ(200, pre.status);
  EXPECT_EQ("OPTIONS, POST", pre.header("Access-Control-Allow-Methods"));
  EXPECT_EQ("Authorization, Content-Type", pre.header("Access-Control-Allow-Headers"));
  EXPECT_EQ("true", pre.header("Access-Control-Allow-Credentials"));
  EXPECT_EQ("600", pre.header("Access-Control-Max-Age"));
  EXPECT_EQ("http://other", pre.header("Access-Control-Allow-Origin"));
  Response defaults = get("OPTIONS /hello.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://other\r\n"
                          "Access-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ("content-type, x-requested-with, origin, accept", defaults.header("Access-Control-Allow-Headers"));
  EXPECT_FALSE(defaults.has("Access-Control-Allow-Credentials"));
  parms_.optionsAllowed = 0;
  Client refused(port_);
  refused.send("OPTIONS /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(refused.closedByPeer());
}

TEST_F(HttpServer, UploadInThreeSlicesAndItsRefusals) {
  std::filesystem::create_directories(root_ + "/www/upload");
  start();
  Client c(port_);
  const std::string parts[3] = {"first-", "second-", "third"};
  const std::string statuses[3] = {"{status:0, filename:'up.bin', slice:1, slices:3, percentage:33, bytes:6, filesize:18}",
                                   "{status:0, filename:'up.bin', slice:2, slices:3, percentage:66, bytes:13, filesize:18}",
                                   "{status:9, filename:'up.bin', slice:3, slices:3, percentage:100, bytes:18, filesize:18}"};
  for (int i = 0; i < 3; ++i) {
    c.send(slice("up.bin", parts[i], 3, 18));
    Response r = c.read();
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(statuses[i], r.body);
  }
  EXPECT_EQ("first-second-third", readAll(root_ + "/www/upload/up.bin"));
  // A second upload with another name starts its own file; the first one,
  // given up half way, leaves nothing.
  c.send(slice("a.bin", "aaa", 2, 6));
  c.read();
  c.send(slice("b.bin", "bbb", 1, 3));
  EXPECT_EQ(0u, c.read().body.find("{status:9, filename:'b.bin'"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/www/upload/a.bin"));
  EXPECT_EQ("bbb", readAll(root_ + "/www/upload/b.bin"));
  c.send(slice("none.bin", "x", 0, 1));
  EXPECT_EQ("{status:1, message:'error the file must have at least one slice, file none.bin'}", c.read().body);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/www/upload/none.bin"));
  for (const char* name : {"../escape.bin", "sub/escape.bin"}) {
    Client e(port_);
    e.send(slice(name, "x", 1, 1));
    EXPECT_EQ(404, e.read().status) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/www/escape.bin"));
}

// Every name the upload folder takes is stored and served back, up to the
// file system's 255 bytes: the upload's own file has a short name of its own.
TEST_F(HttpServer, UploadsOfEveryNameLengthAreStored) {
  std::filesystem::create_directories(root_ + "/www/upload");
  start();
  for (const size_t length : {100, 200, 241, 245, 250, 255}) {
    const std::string name = std::string(length - 4, static_cast<char>('a' + length % 26)) + ".bin";
    Client c(port_);
    c.send(slice(name, "whole", 1, 5));
    EXPECT_EQ(0u, c.read().body.find("{status:9, filename:'" + name + "'")) << length;
    EXPECT_EQ("whole", readAll(root_ + "/www/upload/" + name)) << length;
    const Response back = get("GET /upload/" + name + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(200, back.status) << length;
    EXPECT_EQ("whole", back.body) << length;
  }
  EXPECT_EQ(6u, std::distance(std::filesystem::directory_iterator(root_ + "/www/upload"),
                              std::filesystem::directory_iterator()));
}

// The names in the upload folder, sorted.
std::vector<std::string> uploadFolder(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/www/upload"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An upload is written to a file of its own and takes its name only when
// exactly its announced size has come: uploads of one name never mix, and a
// cut, short or long one leaves nothing, not even its part.
TEST_F(HttpServer, UploadsTakeTheirNameOnlyWhole) {
  std::filesystem::create_directories(root_ + "/www/upload");
  start();
  // Two uploads of one name, their slices alternating: the last one done wins whole.
  Client a(port_), b(port_);
  a.send(slice("same.bin", std::string(10, 'a'), 2, 20));
  EXPECT_EQ(0u, a.read().body.find("{status:0"));
  b.send(slice("same.bin", std::string(6, 'b'), 2, 12));
  EXPECT_EQ(0u, b.read().body.find("{status:0"));
  // Nothing is under the name yet, and the parts are not served.
  const std::vector<std::string> parts = uploadFolder(root_);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(404, get("GET /upload/same.bin HTTP/1.1\r\nHost: h\r\n\r\n").status);
  for (const std::string& part : parts)
    EXPECT_EQ(404, get("GET /upload/" + part + " HTTP/1.1\r\nHost: h\r\n\r\n").status) << part;
  a.send(slice("same.bin", std::string(10, 'a'), 2, 20));
  EXPECT_EQ(0u, a.read().body.find("{status:9"));
  EXPECT_EQ(std::string(20, 'a'), readAll(root_ + "/www/upload/same.bin"));
  b.send(slice("same.bin", std::string(6, 'b'), 2, 12));
  EXPECT_EQ(0u, b.read().body.find("{status:9"));
  EXPECT_EQ(std::string(12, 'b'), readAll(root_ + "/www/upload/same.bin"));
  EXPECT_EQ(std::vector<std::string>{"same.bin"}, uploadFolder(root_));
  // A connection cut in its second slice leaves neither the name nor its part.
  {
    Client cut(port_);
    cut.send(slice("cut.bin", "0123456789", 2, 20));
    EXPECT_EQ(0u, cut.read().body.find("{status:0"));
    const std::string second = slice("cut.bin", "0123456789", 2, 20);
    ASSERT_EQ(2u, uploadFolder(root_).size());
    cut.send(second.substr(0, second.size() - 4));
  }
  EXPECT_TRUE(support::eventually([&] { return uploadFolder(root_) == std::vector<std::string>{"same.bin"}; }));
  EXPECT_EQ(404, get("GET /upload/cut.bin HTTP/1.1\r\nHost: h\r\n\r\n").status);
  // Ten bytes against sizes that are not ten: refused, nothing kept.
  struct Case {
    const char* size;
    const char* answer;
  } cases[] = {
      {"10", "{status:9, filename:'ten.bin', slice:1, slices:1, percentage:100, bytes:10, filesize:10}"},
      {"5", "{status:1, message:'error the bytes received differ from the file size, file ten.bin, bytes received: 10, "
            "file size: 5'}"},
      {"20", "{status:1, message:'error the bytes received differ from the file size, file ten.bin, bytes received: 10, "
             "file size: 20'}"},
      {"4294967306", "{status:1, message:'error the bytes received differ from the file size, file ten.bin, bytes "
                     "received: 10, file size: 4294967306'}"},
      {"-5", "{status:1, message:'error the parameter file size is invalid, file ten.bin'}"},
      {"ten", "{status:1, message:'error the parameter file size is invalid, file ten.bin'}"},
      {"10x", "{status:1, message:'error the parameter file size is invalid, file ten.bin'}"},
      {"18446744073709551626", "{status:1, message:'error the parameter file size is invalid, file ten.bin'}"},
  };
  for (const Case& k : cases) {
    std::filesystem::remove(root_ + "/www/upload/ten.bin");
    std::string request = slice("ten.bin", "0123456789", 1, 0);
    request.replace(request.find("file-size: 0"), 12, std::string("file-size: ") + k.size);
    Client c(port_);
    c.send(request);
    EXPECT_EQ(k.answer, c.read().body) << k.size;
    const bool whole = k.answer[8] == '9';
    EXPECT_EQ(whole, std::filesystem::exists(root_ + "/www/upload/ten.bin")) << k.size;
    EXPECT_EQ(whole ? 2u : 1u, uploadFolder(root_).size()) << k.size;
  }
  // The name of a part is no upload's name.
  Client named(port_);
  named.send(slice(parts[0], "x", 1, 1));
  EXPECT_EQ(404, named.read().status);
}

// Whatever an upload holds, it comes back as a download that a browser
// neither shows nor runs: no server page, no type of its own, no sniffing.
TEST_F(HttpServer, UploadedFilesAreServedOnlyAsDownloads) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ + "/www/upload");
  fs::create_directories(root_ + "/app/files/incoming");
  fs::create_symlink(root_ + "/app/files/incoming", root_ + "/app/upload");
  parms_.srvPageExt = "html";
  site_->defaultPages = "index.html";
  start();
  const std::string page = "<html><script>alert(document.cookie)</script></html>";
  const auto upload = [&](const std::string& path, const std::string& name, const std::string& body) {
    Client c(port_);
    std::string request = slice(name, body, 1, body.size());
    request.replace(5, 3, path);  // "POST /up" names the site
    c.send(request);
    return c.read().body;
  };
  EXPECT_EQ(0u, upload("/up", "evil.html", page).find("{status:9"));
  EXPECT_EQ(0u, upload("/up", "index.html", page).find("{status:9"));
  EXPECT_EQ(0u, upload("/up", "x\"y.js", "alert(1)").find("{status:9"));
  // The "/app" site's upload folder is a link to a folder of another name.
  EXPECT_EQ(0u, upload("/app/up", "evil.html", page).find("{status:9"));
  ASSERT_EQ(page, readAll(root_ + "/app/files/incoming/evil.html"));
  struct Row {
    const char* path;
    const char* filename;
    std::string body;
  } rows[] = {
      {"/upload/evil.html", "evil.html", page},
      {"/upload/", "index.html", page},
      {"/upload/x%22y.js", "x\\\"y.js", "alert(1)"},
      {"/upload/evil.html?download=1", "evil.html", page},
      {"/app/files/incoming/evil.html", "evil.html", page},
      {"/app/upload/evil.html", "evil.html", page},
  };
  for (int round = 0; round < 2; ++round) {  // read from disk, then from the kept copies
    for (const Row& row : rows) {
      Client c(port_);
      c.send(std::string("GET ") + row.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
      Response r = c.read();
      EXPECT_EQ(200, r.status) << row.path;
      EXPECT_EQ("application/octet-stream", r.header("Content-Type")) << row.path;
      EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = 0; (at = r.head.find("Content-Type:", at)) != std::string::npos; ++at) ++n;
        return n;
      }()) << row.path;
      EXPECT_EQ(std::string("attachment; filename=\"") + row.filename + "\"", r.header("Content-Disposition"))
          << row.path;
      EXPECT_EQ(r.head.find("Content-Disposition:"), r.head.rfind("Content-Disposition:")) << row.path;
      EXPECT_EQ("nosniff", r.header("X-Content-Type-Options")) << row.path;
      EXPECT_EQ(row.body, r.body) << row.path;
    }
  }
  EXPECT_EQ(0, seen_.serverPages.load());
  // Files the site itself holds keep their own type and are shown.
  writeFile("www/page.html", page);
  Response own = get("GET /hello.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("text/plain", own.header("Content-Type"));
  EXPECT_FALSE(own.has("Content-Disposition"));
  EXPECT_FALSE(own.has("X-Content-Type-Options"));
  get("GET /page.html HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(1, seen_.serverPages.load());
}

// A file the module is still writing lies beside its place under a hidden
// temporary name: never served, while names merely like it are.
TEST_F(HttpServer, FilesTheModuleIsStillWritingAreNotServed) {
  const struct {
    const char* name;
    int status;
  } rows[] = {
      {".0123456789abcdef.part", 404},
      {".a1b2c3d4e5f60718.part", 404},
      {"0123456789abcdef.part", 200},
      {".0123456789abcdeg.part", 200},
      {".0123456789abcdef.partial", 200},
      {".report.txt.4242-7.part", 200},
  };
  std::filesystem::create_directories(root_ + "/www/cache");
  for (const auto& row : rows) {
    std::ofstream(root_ + "/www/" + row.name) << "half";
    std::ofstream(root_ + "/www/cache/" + row.name) << "half";
  }
  start();
  for (const auto& row : rows) {
    for (const std::string folder : {"/", "/cache/"}) {
      const Response r = get("GET " + folder + row.name + " HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(row.status, r.status) << folder << row.name;
      if (row.status == 200) {
        EXPECT_EQ("half", r.body) << folder << row.name;
      }
    }
  }
}

TEST_F(HttpServer, BadCookiesGet400AndGoodOnesPass) {
  start();
  EXPECT_EQ(200, get("GET /hello.txt HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\n\r\n").status);
  Client c(port_);
  c.send("GET /hello.txt HTTP/1.1\r\nHost: h\r\nCookie: a=1; garbage\r\n\r\n");
  Response r = c.read();
  EXPECT_EQ(400, r.status);
  EXPECT_NE(std::string::npos, r.body.find("Bad request 400, "));
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace

namespace {

using namespace httptest;

// Links inside the web root are followed only while they lead to a place
// inside it, for files, folders, default pages and uploads.
TEST_F(HttpServer, LinksLeadingOutOfTheRootAreRefused) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ + "/outside");
  writeFile("outside/index.txt", "outside index");
  writeFile("outside/victim.bin", "untouched");
  fs::create_symlink(root_ + "/secret.txt", root_ + "/www/link.txt");
  fs::create_symlink(root_ + "/secret.txt", root_ + "/www/link.html");
  fs::create_symlink(root_ + "/outside", root_ + "/www/linkdir");
  fs::create_symlink(root_ + "/www/hello.txt", root_ + "/www/inner.txt");
  fs::create_directories(root_ + "/www/upload");
  fs::create_symlink(root_ + "/outside/victim.bin", root_ + "/www/upload/planted.bin");
  parms_.srvPageExt = "html";
  start();
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/link.txt", 404}, {"/link.html", 404}, {"/linkdir/", 404}, {"/linkdir/index.txt", 404},
      {"/inner.txt", 200}, {"/hello.txt", 200},
  };
  for (const Case& c : cases) {
    Response r = get(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.status, r.status) << c.path;
    EXPECT_EQ(std::string::npos, r.body.find("outside")) << c.path;
  }
  EXPECT_EQ(0, seen_.serverPages.load());
  {
    Client c(port_);
    c.send(slice("planted.bin", "overwritten", 1, 11));
    Response r = c.read();
    EXPECT_NE(std::string::npos, r.body.find("status:1")) << r.body;
  }
  EXPECT_EQ("untouched", readAll(root_ + "/outside/victim.bin"));
  // An upload folder that is itself a link out of the root.
  fs::remove_all(root_ + "/www/upload");
  fs::create_symlink(root_ + "/outside", root_ + "/www/upload");
  {
    Client c(port_);
    c.send(slice("new.bin", "x", 1, 1));
    EXPECT_EQ(404, c.read().status);
  }
  EXPECT_FALSE(fs::exists(root_ + "/outside/new.bin"));
}

// A file kept in memory after a request of one site is still proven inside
// the root of every other site that names the same file.
TEST_F(HttpServer, AKeptFileIsProvenInsideEachSitesRoot) {
  namespace fs = std::filesystem;
  fs::create_symlink(root_ + "/www/hello.txt", root_ + "/www/dir/up.txt");
  parms_.sites.add("/inner", root_ + "/www/dir", "index.txt", nullptr);
  start();
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/dir/up.txt", 200}, {"/inner/up.txt", 404}, {"/dir/up.txt", 200}, {"/inner/up.txt", 404},
               {"/inner/index.txt", 200}};
  for (const Case& c : cases) {
    Response r = get(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.status, r.status) << c.path;
    const char* body = c.path[1] == 'd' ? "hello world" : "dir index";
    if (c.status == 200) {
      EXPECT_NE(std::string::npos, r.body.find(body)) << c.path;
    }
  }
}

}  // namespace
