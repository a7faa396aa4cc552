// The terminal's resource store: its directories and URLs, the mapping of the
// server's file names into them (and the refusal of names that would leave
// them), the image cache and lookup, and the user directory's lifetime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/hooks/resource_manager.h"
#include "lib_base/stringz.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs ResourceManager against real directories below a temporary folder and compares the paths,
// URLs and file bytes that result. A Store builds a web root, then gives the manager its cache
// directory and its user directory; the tests pass server names in and check both the returned
// text and what appeared on disk. Tests about shared sessions or an empty root build managers
// directly, since they need several on one root or none. The static helpers, which judge cache
// values and image signatures, are checked through tables without a store.
const char kSession[] = "0123456789abcdef0123456789abcdef";

// A store below a fresh web root, set up as the root hook does.
struct Store {
  // Members are initialised in the order they are declared, so tmp exists before root is derived
  // from it. The web root lies one level below the temporary folder, which lets a test list that
  // folder and notice anything made beside the root. Root ends in a slash because the tests join
  // paths by plain concatenation.
  explicit Store(const std::string& site = "/app", const std::string& env = "Env#1", const std::string& comm = "TCP",
                 const std::string& session = kSession)
      : root(tmp.path() + "/web/") {
    fs::create_directories(root);
    rm = std::make_unique<ResourceManager>(nullptr, root, &theme);
    rm->setCacheDirectory(site, env, comm);
    rm->setUserDirectory(site, session);
  }
  TempDir tmp;
  std::string root;
  // The manager gets the address of this string, so a test switches the theme by assigning to it.
  // It is declared before rm and therefore outlives it: members are destroyed in reverse order.
  std::string theme;
  std::unique_ptr<ResourceManager> rm;
};

// Eight signature bytes followed by three bytes of filler. This is no complete image, but the type
// is told from the leading bytes alone, and the filler lets a test notice a shortened copy.
const std::vector<unsigned char> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};

TEST(ResourceStore, DirectoriesAndUrlsFollowSiteCommunicationAndEnvironment) {
  // The communication comes before the environment, both in lower case, and an empty value adds no
  // level. Only the URL is percent-encoded: TCP with Env#1 gives the directory cache/tcp/env#1/
  // but the URL cache/tcp/env%231/. A slash inside a value parts directories and stays a slash in
  // the URL. The site keeps its case in the cache URL and loses it in the user URL, as /App shows.
  const struct {
    const char* site;
    const char* env;
    const char* comm;
    const char* cacheRel;
    const char* cacheUrl;
    const char* userUrl;
  } cases[] = {
      {"/app", "Env#1", "TCP", "cache/tcp/env#1/", "/app/cache/tcp/env%231/", "/app/user/"},
      {"/app", "", "", "cache/", "/app/cache/", "/app/user/"},
      {"/App", "##", "", "cache/##/", "/App/cache/%23%23/", "/app/user/"},
      {"", "E", "C", "cache/c/e/", "/cache/c/e/", "/user/"},
      // Each directory of the URL percent-encoded, as the server decodes it.
      {"", "a b+c", "x?%/\xc3\xa9", "cache/x?%/\xc3\xa9/a b+c/", "/cache/x%3F%25/%C3%A9/a%20b%2Bc/", "/user/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.site) + " " + c.env + " " + c.comm);
    Store s(c.site, c.env, c.comm);
    EXPECT_EQ(s.rm->cache_dir, s.root + c.cacheRel);
    EXPECT_EQ(s.rm->cache_url, c.cacheUrl);
    // The user directory is named by a token of the session's own: 32
    // hexadecimal digits that are not its id.
    const std::string token = s.rm->user_dir.substr(std::min(s.rm->user_dir.size(), s.root.size() + 5), 32);
    // The token was cut out after the root and the five characters of "user/". The start is capped
    // at the length of user_dir, because substr throws when it starts past the end; an empty or
    // short directory then fails the size check below instead of ending the test with an
    // exception.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, kSession);
    EXPECT_EQ(s.rm->user_dir, s.root + "user/" + token + "/");
    EXPECT_EQ(s.rm->user_url, c.userUrl + token + "/");
    EXPECT_EQ(s.rm->resource_dir, s.root + "resources/images/");
    // Unlike the cache and user URLs, this one is relative and carries no site in front.
    EXPECT_EQ(s.rm->resource_url, "resources/images/");
    EXPECT_TRUE(fs::is_directory(s.rm->user_dir));
    // The cache directory is made by the first image stored there.
    EXPECT_FALSE(fs::exists(s.rm->cache_dir));
    EXPECT_EQ(s.rm->write_cache(kPng.data(), kPng.size(), "logo"), s.rm->cache_url + "logo.png");
    EXPECT_TRUE(fs::is_regular_file(s.rm->cache_dir + "logo.png"));
  }
}

TEST(ResourceStore, TheUserDirectoryOfASessionIsOneTokenThatNamesNoSession) {
  TempDir tmp;
  const std::string root = tmp.path() + "/";
  // Three managers live on one root at once: two with the same session id, which must meet in one
  // directory, and one with another id, which must stay apart.
  ResourceManager a(nullptr, root), b(nullptr, root), other(nullptr, root);
  a.setUserDirectory("", kSession);
  b.setUserDirectory("", kSession);
  other.setUserDirectory("", "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(a.user_dir, b.user_dir);
  EXPECT_EQ(a.user_url, b.user_url);
  EXPECT_NE(a.user_dir, other.user_dir);
  for (const ResourceManager* rm : {&a, &other}) {
    // The URL is sent out to be fetched, so neither session id may be readable in it. Both ids are
    // looked for in both URLs, which would also catch a mix-up between the sessions.
    EXPECT_EQ(rm->user_url.find(kSession), std::string::npos);
    EXPECT_EQ(rm->user_url.find("fedcba9876543210fedcba9876543210"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root + "user/" + kSession));
}

TEST(ResourceStore, CacheValuesAreBoundedInLengthAndDepthAndFreeOfControlsAndDotPieces) {
  // The limits are tested on both sides: 255 characters pass and 256 do not, sixteen pieces (a to
  // p) pass and seventeen do not. Empty pieces from doubled slashes are accepted. The value with a
  // NUL inside is built with an explicit length, since a string made from the bare literal would
  // end at that NUL and lose the case.
  const struct {
    std::string value;
    bool accepted;
  } cases[] = {
      {"", true},
      {"TCP", true},
      {"Env#1", true},
      {std::string(255, 'e'), true},
      {std::string(256, 'e'), false},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", true},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", false},
      {"//a//b//", true},
      {"back\\slash", true},
      {"tab\there", false},
      {"new\nline", false},
      {std::string("nul\0inside", 11), false},
      {"del\x7f", false},
      {"\x1b[31m", false},
      // Pieces that name no directory of their own, parted by "/" or "\\".
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"a/./b", false},
      {"../user", false},
      {"a/..", false},
      {"..\\..\\x", false},
      {"a\\.\\b", false},
      {"...", true},
      {".hidden/a..b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ResourceManager::acceptedCacheValue(c.value), c.accepted);
    // The value under test stands once as the environment and once as the communication, each time
    // beside a good partner. An empty answer means that nothing was refused, so a check that
    // looked at only one of the two would fail here.
    EXPECT_EQ(ResourceManager::refusedCacheValues("tcp", c.value).empty(), c.accepted);
    EXPECT_EQ(ResourceManager::refusedCacheValues(c.value, "env").empty(), c.accepted);
  }
}

TEST(ResourceStore, HostileCacheValuesAndSessionIdsGiveNoDirectory) {
  // The two directories are decided independently: a bad environment or communication costs only
  // the cache directory, a bad or empty session id only the user directory.
  const struct {
    const char* env;
    const char* comm;
    const char* session;
    bool cache;
    bool user;
  } cases[] = {
      {"../../outside", "tcp", kSession, false, true},
      {"env", "..", kSession, false, true},
      {"a/./b", "tcp", kSession, false, true},
      {"env", "tcp", "..", true, false},
      {"env", "tcp", "../x", true, false},
      {"env", "tcp", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.comm + " " + c.session);
    Store s("/app", c.env, c.comm, c.session);
    EXPECT_EQ(!s.rm->cache_dir.empty(), c.cache);
    EXPECT_EQ(!s.rm->user_dir.empty(), c.user);
    // Nothing was made beside the web root.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(s.tmp.path())) top.push_back(e.path().filename());
    // The temporary folder holds only the web root, so any second entry would be a directory made
    // by a value that climbed out.
    EXPECT_EQ(top, std::vector<std::string>{"web"});
    // Without a directory nothing is inside it, nothing maps into it and no
    // image is stored.
    if (!c.user) {
      // An empty directory text is a prefix of every name, so a bare prefix comparison would
      // answer true here. The missing directory needs its own refusal.
      EXPECT_FALSE(s.rm->isInUserDirectory(s.root + "user/x", false));
      EXPECT_EQ(s.rm->adjust_disk_filename("report.txt"), "");
    }
    if (!c.cache) {
      EXPECT_EQ(s.rm->write_cache(kPng.data(), kPng.size(), "logo"), "");
    }
  }
}

TEST(ResourceStore, MapsServerNamesIntoTheUserDirectoryAndTheCache) {
  Store s;
  const std::string u = s.rm->user_dir;
  const std::string cacheRoot = s.root + "cache/";
  // A name outside the user directory and the cache root keeps only its last element, whether
  // parted by slashes or backslashes, and lands in the user directory. A name already inside one
  // of them keeps its subdirectories, with dot pieces resolved: sub/../a.txt becomes a.txt. The
  // whole cache root counts, so the directory of another environment is accepted too.
  const struct {
    std::string name;
    std::string disk;
  } cases[] = {
      {"C:\\Temp\\Sub\\Report.TXT", u + "Report.TXT"},
      {"/etc/hosts", u + "hosts"},
      {"report.txt", u + "report.txt"},
      {"./report.txt", u + "report.txt"},
      {u + "sub/deeper/a.txt", u + "sub/deeper/a.txt"},
      {u + "sub/../a.txt", u + "a.txt"},
      {cacheRoot + "tcp/env#1/logo.png", cacheRoot + "tcp/env#1/logo.png"},
      {cacheRoot + "other/x.gif", cacheRoot + "other/x.gif"},
      // Percent signs are letters of a file name here: nothing decodes them.
      {"%2e%2e/%2e%2e/passwd", u + "passwd"},
      {u + "%2e%2e/x", u + "%2e%2e/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.rm->adjust_disk_filename(c.name), c.disk);
  }
  // The web form is lower-cased while the disk form keeps its case: Report.TXT stays so on disk
  // and becomes report.txt in the URL.
  EXPECT_EQ(s.rm->adjust_web_filename("C:\\Temp\\Sub\\Report.TXT"), s.rm->user_url + "report.txt");
  EXPECT_EQ(s.rm->adjust_web_filename(u + "pics/Shot.PNG"), s.rm->user_url + "pics/shot.png");
  tString t("D:\\x\\Photo.JPG");
  // This overload rewrites its argument in place instead of returning the URL.
  s.rm->adjust_web_filename(t);
  EXPECT_STREQ(t.c_str(), (s.rm->user_url + "photo.jpg").c_str());

  // The directory's own name without its closing slash is not inside it. The same slash keeps
  // cachex/ from passing as cache/ further down.
  EXPECT_FALSE(s.rm->isInUserDirectory(u.substr(0, u.size() - 1), false));
  EXPECT_TRUE(s.rm->isInUserDirectory(u + "any/name.txt", false));
  EXPECT_TRUE(s.rm->isInUserDirectory(tString((u + "x").c_str()), false));
  EXPECT_FALSE(s.rm->isInUserDirectory(static_cast<const char*>(nullptr), false));
  EXPECT_TRUE(s.rm->isInCacheRootDirectory(cacheRoot + "any/x.png", false));
  EXPECT_FALSE(s.rm->isInCacheRootDirectory(s.root + "cachex/x.png", false));
  // The lower flag lower-cases both sides.
  std::string upper = u + "x";
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_FALSE(s.rm->isInUserDirectory(upper, false));
  EXPECT_TRUE(s.rm->isInUserDirectory(upper, true));
}

TEST(ResourceStore, RefusesNamesThatLeaveTheirDirectory) {
  Store s;
  const std::string u = s.rm->user_dir;
  const std::string cacheRoot = s.root + "cache/";
  fs::create_directories(s.tmp.path() + "/outside");
  fs::create_directories(u + "sub");
  fs::create_symlink(s.tmp.path() + "/outside", u + "out");
  // The link's target does not exist. A check that asks only whether the path exists would take
  // this for a new file, and a write through the link would then create it outside.
  fs::create_symlink(s.tmp.path() + "/outside/nothing-yet", u + "dangling");
  // The cache directory is otherwise not made until an image is stored, and the next link needs
  // its parent cache/tcp to be there.
  s.rm->madeCacheDirectory();
  fs::create_symlink(s.tmp.path() + "/outside", cacheRoot + "tcp/escape");
  fs::create_symlink(u + "sub", u + "inner");
  // The list mixes climbing by slash and by backslash, links that lead out, and names that leave
  // no file name at the end, such as the two directories themselves, "dir/" and the empty string.
  const std::string hostile[] = {
      u + "../other/x.txt",
      u + "sub/../../x.txt",
      u + "../../../etc/passwd",
      u + "..\\..\\x.txt",
      u + "out/x.txt",
      u + "out",
      u + "dangling",
      cacheRoot + "../user/x",
      cacheRoot + "tcp/escape/x.png",
      cacheRoot + "..",
      cacheRoot,
      u,
      "..",
      "a\\..",
      "dir/",
      "",
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.rm->adjust_disk_filename(name), "");
    // A name of the user directory that leaves it has no URL either.
    if (name.compare(0, u.size(), u) == 0 || name.find('/') == std::string::npos) {
      // The condition picks the names below the user directory and those without any slash. Cache
      // names and "dir/" are left out of this check, so nothing is claimed here about their URLs.
      EXPECT_EQ(s.rm->adjust_web_filename(name), "");
    }
    // No handle of such a name reaches a file, and nothing is written.
    const int32_t h = s.rm->create_file(name, 0);
    // create_file hands out a handle even when it could open nothing. The refusal shows only in
    // the write, which answers 0 bytes.
    EXPECT_EQ(s.rm->write_file("x", 1, h), 0);
    std::string mapped = name;
    EXPECT_EQ(s.rm->open_file(mapped), 0);
    EXPECT_EQ(s.rm->delete_file(name.c_str()), -1);
  }
  // A link that stays inside is followed.
  EXPECT_EQ(s.rm->adjust_disk_filename(u + "inner/a.txt"), u + "inner/a.txt");
  EXPECT_TRUE(s.rm->isInUserDirectory(u + "inner/a.txt", false));
  EXPECT_FALSE(s.rm->isInUserDirectory(u + "out/a.txt", false));
  EXPECT_FALSE(s.rm->isInCacheRootDirectory(cacheRoot + "tcp/escape/a.png", false));
  // Had a write followed the dangling link, its target would now lie in this folder.
  EXPECT_TRUE(fs::is_empty(s.tmp.path() + "/outside"));
  // These are the places where the climbing names would land. From user/<token>/ the name
  // ..\..\x.txt reaches the root, and sub/../../x.txt reaches user/.
  EXPECT_FALSE(fs::exists(s.root + "x.txt"));
  EXPECT_FALSE(fs::exists(s.root + "user/x.txt"));
  // The user directory's own path was among the names given to delete_file, and it must have
  // survived that.
  EXPECT_TRUE(fs::is_directory(u));
}

TEST(ResourceStore, FindsFilesOfTheUserDirectoryInItsFourSpellings) {
  Store s;
  // TempDir writes relative to its own folder, so that prefix and the slash after it are cut from
  // the absolute path.
  const std::string u = s.rm->user_dir.substr(s.tmp.path().size() + 1);
  s.tmp.write(u + "Data.CSV", "1");
  s.tmp.write(u + "sub/data.csv", "2");
  s.tmp.write(u + "sub/only.txt", "3");
  // Two files could answer this name. The bare name as spelled, Data.CSV, wins over the whole path
  // in lower case, sub/data.csv.
  EXPECT_EQ(s.rm->findFileInUserDirectory(tString("Sub\\Data.CSV")), s.rm->user_url + "Data.CSV");
  // No file DATA.CSV or data.csv lies directly in the user directory, so the whole path in lower
  // case is what finds it.
  EXPECT_EQ(s.rm->findFileInUserDirectory(tString("SUB\\DATA.CSV")), s.rm->user_url + "sub/data.csv");
  EXPECT_EQ(s.rm->findFileInUserDirectory(tString("sub/only.txt")), s.rm->user_url + "sub/only.txt");
  EXPECT_EQ(s.rm->findFileInUserDirectory(tString("missing.txt")), "");
  EXPECT_EQ(s.rm->findFileInUserDirectory(tString("sub")), "");  // a directory is no file
  EXPECT_EQ(s.rm->findFileInUserDirectory(tString("../../../etc/hosts")), "");
}

TEST(ResourceStore, TellsImageTypesBySignature) {
  // The number is the type's place among the signatures, with -1 for none. Only leading bytes
  // count, so the first entry may carry an extra one, while data shorter than a signature must not
  // match it or be read past its end.
  const struct {
    std::vector<unsigned char> data;
    int type;
  } cases[] = {
      {{'G', 'I', 'F', '8', '7', 'a', 0}, 0},
      {{'G', 'I', 'F', '8', '9', 'a'}, 1},
      {kPng, 2},
      {{'B', 'M'}, 3},
      {{0xFF, 0xD8, 0xFF, 0xE0}, 4},
      {{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20}, 5},
      {{0x0C, 0xED}, 6},
      {{0x49, 0x20, 0x49}, 7},
      {{0x49, 0x49, 0x2A, 0x00}, 8},
      {{0x4D, 0x4D, 0x00, 0x2A}, 9},
      {{0x4D, 0x4D, 0x00, 0x2B}, 10},
      {{'G', 'I', 'F', '8'}, -1},  // shorter than its signature
      {{0x89, 0x50}, -1},
      {{'B'}, -1},
      {{}, -1},
      {{'h', 'e', 'l', 'l', 'o'}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ResourceManager::getImageType(c.data.data(), c.data.size()), c.type);
  }
}

TEST(ResourceStore, WritesImagesIntoTheCacheByteForByte) {
  Store s;
  const std::vector<unsigned char> bmp = {'B', 'M', 0, 1, 2};
  const std::vector<unsigned char> plain = {'x', 'y', 'z'};
  // An extension is added only if the bytes are of a known type and the name has no dot anywhere,
  // not even in a directory: v1.2/icon stays bare. An existing extension is kept even when the
  // bytes disagree, as with logo.bmp. Slashes and backslashes at either end are dropped.
  const struct {
    const std::vector<unsigned char>* data;
    std::string name;
    std::string file;
  } cases[] = {
      {&kPng, "logo", "logo.png"},
      {&kPng, "logo.bmp", "logo.bmp"},
      {&bmp, "pic", "pic.bmp"},
      {&plain, "bare", "bare"},
      {&kPng, "v1.2/icon", "v1.2/icon"},
      {&kPng, "/icons/a.png/", "icons/a.png"},
      {&kPng, "\\deep\\", "deep.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.rm->write_cache(c.data->data(), c.data->size(), c.name), s.rm->cache_url + c.file);
    EXPECT_EQ(readAll(s.rm->cache_dir + c.file), std::string(c.data->begin(), c.data->end()));
    EXPECT_TRUE(s.rm->file_exists_in_cache(c.file, 0));
  }
  EXPECT_FALSE(s.rm->file_exists_in_cache("none.png", 0));
  // Names that leave the cache are not stored.
  for (const char* name : {"../../x.png", "a/../../../y.png", "..", "tcp/../../z"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.rm->write_cache(kPng.data(), kPng.size(), name), "");
  }
  EXPECT_FALSE(fs::exists(s.root + "x.png"));
  // From cache/tcp/env#1/ the name a/../../../y.png drops a, then climbs two levels to
  // cache/y.png. In the same way tcp/../../z would end at cache/tcp/z.
  EXPECT_FALSE(fs::exists(s.root + "cache/y.png"));
  EXPECT_FALSE(fs::exists(s.root + "cache/tcp/z"));
  // A name without data is looked up instead.
  s.tmp.write("web/resources/images/ok.png", "i");
  // The path is cut to its last element, ok, and the lookup supplies the extension.
  EXPECT_EQ(s.rm->write_cache(nullptr, 0, "C:/img/ok"), "resources/images/ok.png");
}

// An image that could not be stored gets no URL, which would only be
// fetched in vain; the place keeps what it held.
TEST(ResourceStore, AnImageThatIsNotStoredHasNoUrl) {
  Store s;
  ASSERT_NE(s.rm->write_cache(kPng.data(), kPng.size(), "first.png"), "");
  // The folder is not empty, so neither writing to that name nor renaming a file over it can
  // succeed.
  fs::create_directories(s.rm->cache_dir + "folder.png/inside");
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"a folder in its place", "folder.png"},
      {"a name longer than the file system takes", std::string(252, 'n') + ".png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.rm->write_cache(kPng.data(), kPng.size(), c.name), "");
    std::error_code ec;
    // The overload with an error code is needed: for the name of 256 characters (252 and ".png")
    // the plain one would throw instead of answering false.
    EXPECT_FALSE(fs::is_regular_file(s.rm->cache_dir + c.name, ec));
  }
  EXPECT_TRUE(fs::is_directory(s.rm->cache_dir + "folder.png/inside"));
  // Only first.png and folder.png remain, so a failed store leaves no partial or temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.rm->cache_dir), fs::directory_iterator()), 2);
}

TEST(ResourceStore, LooksImagesUpByThemeDirectoryAndExtension) {
  Store s;
  s.tmp.write("web/resources/images/ok.png", "r");
  s.tmp.write("web/resources/images/ok.jpg", "r");
  s.tmp.write("web/resources/images/ok_ocean.gif", "r");
  s.tmp.write("web/resources/images/both.png", "r");
  // The same name now exists in the cache and among the resources, and the first lookup below
  // shows that the cache wins.
  s.rm->write_cache(kPng.data(), kPng.size(), "both");
  s.tmp.write(s.rm->user_dir.substr(s.tmp.path().size() + 1) + "mine.bmp", "u");
  s.tmp.write("web/resources/images/plain.png", "r");

  EXPECT_EQ(s.rm->findResourceName("both"), s.rm->cache_url + "both.png");
  EXPECT_EQ(s.rm->findResourceName("mine"), s.rm->user_url + "mine.bmp");
  EXPECT_EQ(s.rm->tryFindResourceExtension("ok.png", s.rm->resource_dir), "ok.png");
  // Both ok.png and ok.jpg exist; png is preferred.
  EXPECT_EQ(s.rm->tryFindResourceExtension("ok", s.rm->resource_dir), "ok.png");
  EXPECT_EQ(s.rm->tryFindResourceExtension("", s.rm->resource_dir), "");

  s.theme = "Ocean";
  // The name is cut to its last element and lower-cased, and the lower-cased theme is added after
  // an underscore. The themed ok_ocean.gif is chosen although a plain ok.png exists.
  EXPECT_EQ(s.rm->findResourceName("C:\\imgs\\OK"), "resources/images/ok_ocean.gif");
  // Remembered: another theme later gives the same answer.
  s.theme = "mdi";
  // Without the remembered answer this would be ok.png, as there is no file for the new theme. The
  // earlier full path and this bare name share one entry, so answers are kept under the reduced
  // name.
  EXPECT_EQ(s.rm->findResourceName("ok"), "resources/images/ok_ocean.gif");
  s.theme = "sunset";
  // No plain_sunset file exists, so the lookup falls back to the name without a theme.
  EXPECT_EQ(s.rm->findResourceName("plain"), "resources/images/plain.png");
  // Not found: empty, and not remembered.
  EXPECT_EQ(s.rm->findResourceName("late"), "");
  s.tmp.write("web/resources/images/late.jpg", "r");
  // If the miss had been remembered, the file added in between would stay invisible.
  EXPECT_EQ(s.rm->findResourceName("late"), "resources/images/late.jpg");
  tString name("unknown");
  s.rm->adjust_image_name(name);
  EXPECT_STREQ(name.c_str(), "");
  // A name that names a directory step finds nothing, and a path elsewhere
  // is looked for by its last element only.
  EXPECT_EQ(s.rm->findResourceName(".."), "");
  EXPECT_EQ(s.rm->findResourceName("../../../etc/plain"), "resources/images/plain.png");
}

TEST(ResourceStore, TheUserDirectoryGoesWithTheLastTerminalOfItsSession) {
  TempDir tmp;
  const std::string root = tmp.path() + "/";
  auto first = std::make_unique<ResourceManager>(nullptr, root);
  first->setCacheDirectory("", "", "");
  first->setUserDirectory("", kSession);
  auto second = std::make_unique<ResourceManager>(nullptr, root);
  second->setCacheDirectory("", "", "");
  second->setUserDirectory("", kSession);
  auto other = std::make_unique<ResourceManager>(nullptr, root);
  other->setCacheDirectory("", "", "");
  other->setUserDirectory("", "fedcba9876543210fedcba9876543210");
  // A copy is needed, since the path is still checked after its manager is gone.
  const std::string dir = second->user_dir;
  const int32_t h = second->create_file("kept.txt", 0);
  EXPECT_EQ(second->write_file("abc", 3, h), 3);
  EXPECT_EQ(second->close_file(h), 1);
  tmp.write("cache/img.png", "i");

  first.reset();
  // The first manager's end must not take the directory from the second one, which has the same
  // session. The next lines show that the file can still be opened and appended to.
  EXPECT_EQ(readAll(second->user_dir + "kept.txt"), "abc");
  const int32_t more = second->add_file("kept.txt");
  EXPECT_EQ(second->write_file("d", 1, more), 1);
  // The handle from add_file is still open at this point, and the directory must go all the same.
  second.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_directory(other->user_dir));
  EXPECT_TRUE(fs::exists(root + "cache/img.png"));
  // A link in the user directory goes with it; its target stays.
  tmp.write("keep/me.txt", "k");
  // Removal must delete the link itself. Following it would empty a folder that does not belong to
  // the session.
  fs::create_symlink(root + "keep", other->user_dir + "link");
  other.reset();
  EXPECT_FALSE(fs::exists(root + "user/fedcba9876543210fedcba9876543210"));
  EXPECT_EQ(readAll(root + "keep/me.txt"), "k");
}

TEST(ResourceStore, AStoreWithoutWebRootKeepsNothingOnDisk) {
  ResourceManager rm(nullptr, "");
  rm.setCacheDirectory("/app", "e", "c");
  rm.setUserDirectory("/app", kSession);
  EXPECT_EQ(rm.cache_dir, "");
  EXPECT_EQ(rm.user_dir, "");
  // The URL is built from the site and the two values alone, so it exists without a root. The
  // directories stay empty, because joining them to an empty root would give paths relative to the
  // working directory.
  EXPECT_EQ(rm.cache_url, "/app/cache/c/e/");
  EXPECT_EQ(rm.adjust_disk_filename("x.txt"), "");
  EXPECT_EQ(rm.write_cache(kPng.data(), kPng.size(), "logo"), "");
}

}  // namespace
