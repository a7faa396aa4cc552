// Status table, string lists, site configuration, content types and the
// no-compression list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsk/http_cors.h"
#include "tsk/http_sites.h"
#include "tsk/http_status.h"
#include "tsk/string_v.h"

using namespace Tessaro;

namespace {

// Checks the server's settings, from single texts up to the complete parameter set. String lists
// are the common part: they hold methods, default pages and path segments, and each kind has its
// own separator, order and wildcard rules. Sites normalise their paths and carry dynamic requests
// and CORS entries, whose methods are narrowed to those the server knows. The lookups for status
// codes, content types and dynamic paths each prefer the exact entry and then fall back. This
// helper copies a list into a vector so that content and order are compared together.
std::vector<std::string> elems(const STRING_V& v) { return std::vector<std::string>(v.begin(), v.end()); }
using Strings = std::vector<std::string>;

}  // namespace

// What an "AllowedOrigins" entry or a "ServerNames" entry may be: one that
// would never match a browser's Origin or Host is told at start-up.
TEST(OriginSettings, OriginsAndHostNames) {
  // An origin is a scheme, a host and an optional port, nothing more: a path, a user part or a
  // wildcard makes it false. An empty port after the colon passes, while 123456 does not.
  const struct {
    const char* text;
    bool origin;
  } origins[] = {
      {"https://portal.example", true},       {"http://Tools.Example:8443/", true},
      {"http://[::1]:8080", true},             {"chrome-extension://abcdef", true},
      {"http://127.0.0.1", true},              {"*", false},
      {"http://*.x.test", false},              {"portal.example", false},
      {"https://portal.example/app", false},   {"https://portal.example:", true},
      {"https://portal.example:123456", false}, {"http://[zz]:80", false},
      {"1http://a", false},                    {"://a", false},
      {"https://user@portal.example", false},
  };
  for (const auto& k : origins) EXPECT_EQ(isOriginText(k.text), k.origin) << k.text;
  // Underscores and a closing dot are accepted in a host name; a port, a slash, a star or an empty
  // text is not.
  const struct {
    const char* text;
    bool name;
  } names[] = {{"gw.example", true}, {"GW-1.example.", true}, {"host_name", true}, {"", false},
               {"gw.example:8080", false}, {"bad/name", false}, {"*.example", false}};
  for (const auto& k : names) EXPECT_EQ(isHostNameText(k.text), k.name) << k.text;
}

TEST(HttpStatus, LooksUpCodesAndFallsBackToTheDefault) {
  HTTP_Status_t table;
  EXPECT_EQ(table.size(), 79u);
  EXPECT_EQ(table.begin()->first, 100);
  EXPECT_EQ(table.rbegin()->first, 599);
  EXPECT_STREQ(table.get(200)->reason, "OK");
  EXPECT_EQ(table.get(200)->reasonLength, 2u);
  EXPECT_STREQ(table.get(418)->reason, "I'm a teapot");
  EXPECT_STREQ(table.get(418)->description,
               "The server cannot meet the requirements of the Expect request-header field.");
  EXPECT_STREQ(table.get(417)->reason, "Expectation Failed");
  EXPECT_EQ(table.get(417)->descriptionLength, 0u);
  // A gap inside the table, a code above it and a negative one all get the same default entry,
  // never a null pointer, so callers can read the result unchecked.
  for (int code : {299, 600, -1}) {
    EXPECT_STREQ(table.get(code)->reason, "Unknow status");
    EXPECT_EQ(table.get(code)->reasonLength, 13u);
    EXPECT_EQ(table.get(code)->descriptionLength, 21u);
  }
  // Adding a code that exists replaces its texts and recomputes the lengths ("elsewhere" has 9
  // characters); the table stays at 79 entries.
  table.add(404, "Gone Fishing", "elsewhere");
  EXPECT_STREQ(table.get(404)->reason, "Gone Fishing");
  EXPECT_EQ(table.get(404)->descriptionLength, 9u);
  EXPECT_EQ(table.size(), 79u);
}

TEST(StringLists, AssignmentFollowsEachKindsOptions) {
  METHODS_V methods;
  methods = HTTP_SERVER_METHODS;
  EXPECT_EQ(elems(methods),
            (Strings{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "PLACE", "POST", "PUT", "TRACE"}));
  // Each assignment replaces the former content. This kind sorts, and "*" comes before the
  // letters, so it moves to the front.
  methods = "POST, *, GET";
  EXPECT_EQ(elems(methods), (Strings{"*", "GET", "POST"}));
  methods = "";
  EXPECT_TRUE(methods.empty());

  DEFPAGE_V pages;
  pages = " a , b ,, c ";
  EXPECT_EQ(elems(pages), (Strings{"a", "b", "c"}));

  URL_V url;
  // One slash at each end is dropped without making an element, but the empty segment between two
  // inner slashes is kept. "/" therefore leaves nothing at all.
  url = "/a//b/";
  EXPECT_EQ(elems(url), (Strings{"a", "", "b"}));
  url = "/";
  EXPECT_TRUE(url.empty());
  url = "x";
  EXPECT_EQ(elems(url), (Strings{"x"}));
}

TEST(StringLists, MatchHonoursWildcardsAndOrder) {
  METHODS_V server, star, star2;
  server = HTTP_SERVER_METHODS;
  star = "*";
  star2 = "*";
  std::vector<std::string> out;
  // A wildcard on one side yields the other side's elements; only when both sides have it is the
  // result "*" itself.
  EXPECT_EQ(server.match(star, out), elems(server));
  out.clear();
  EXPECT_EQ(star.match(star2, out), (Strings{"*"}));
  out.clear();
  EXPECT_EQ(star.match(server, out), elems(server));

  METHODS_V sorted;
  sorted = "POST, GET";
  DEFPAGE_V unsorted;  // an unsorted comma list
  // A sorted list meets an unsorted one here, so the match cannot rely on both being in the same
  // order. The result follows the left list.
  unsorted = "POST, GET, PUT";
  out.clear();
  EXPECT_EQ(sorted.match(unsorted, out), (Strings{"GET", "POST"}));

  METHODS_V a, b;
  a = "GET, FOO, POST";
  b = "POST, GET, PUT";
  EXPECT_EQ(elems(a & b), (Strings{"GET", "POST"}));
  a &= b;
  EXPECT_EQ(elems(a), (Strings{"GET", "POST"}));

  METHODS_V empty;
  // An empty list stays empty when narrowed: having no entries does not mean allowing everything.
  empty &= server;
  EXPECT_TRUE(empty.empty());
}

// Narrowing in place keeps exactly what match gives, in this list's order.
TEST(StringLists, NarrowingInPlaceKeepsWhatMatchGives) {
  struct Case {
    const char* left;
    bool leftSorted;
    const char* right;
    bool rightSorted;
  };
  const Case cases[] = {
      {"GET, HEAD, POST", true, "HEAD, PUT", true},   {"GET, HEAD, POST", true, "*", true},
      {"*", true, "GET, POST", true},                 {"PUT", true, "GET, POST", true},
      {"b, a, c, a", false, "a, c", false},           {"b, a, c", false, "c, x, b", true},
      {"GET, GET, POST", true, "GET, POST", true},    {"a, b", false, "", false},
  };
  for (const Case& c : cases) {
    auto list = [](const char* text, bool sorted) {
      STRING_V v(',', '*', sorted, true, true, true);
      v = text;
      return v;
    };
    STRING_V left = list(c.left, c.leftSorted);
    const STRING_V right = list(c.right, c.rightSorted);
    std::vector<std::string> expected;
    // match has to run first, because &= overwrites left. For "b, a, c" against "c, x, b" both
    // must give b, c, in the left list's order.
    left.match(right, expected);
    left &= right;
    EXPECT_EQ(elems(left), expected) << c.left << " & " << c.right;
  }
}

TEST(StringLists, ExistsAddAndToString) {
  METHODS_V m;
  EXPECT_FALSE(m.exists("GET"));  // empty list with a wildcard holds nothing
  m = "*";
  // With "*" in the list every name asked for counts as present; without it the comparison is
  // exact, including case.
  EXPECT_TRUE(m.exists("ANYTHING"));
  m = "GET, POST";
  EXPECT_TRUE(m.exists("POST"));
  EXPECT_FALSE(m.exists("post"));
  EXPECT_FALSE(m.exists(static_cast<const char*>(nullptr)));
  EXPECT_EQ(m.toString(), "GET, POST");

  METHODS_V added;
  added.add("POST");
  added.add("*");
  added.add("GET");
  EXPECT_EQ(elems(added), (Strings{"*", "GET", "POST"}));

  // The options of this list turn text to upper case both when it is added and when it is looked
  // up, so "get" is stored as "GET" and "Get" finds it.
  STRING_V upper(',', 0, false, true, true, true, true);
  upper.add("get");
  EXPECT_EQ(upper.front(), "GET");
  EXPECT_TRUE(upper.exists("Get"));

  // With 0 as separator toString puts nothing between the elements.
  STRING_V joined(0, 0, false, false, false, false);
  joined.add("a");
  joined.add("b");
  EXPECT_EQ(joined.toString(), "ab");
}

TEST(SiteConfiguration, VerifyPathNormalises) {
  // A path is lowered, gets a leading slash and loses one closing slash, not all of them: "/a/b//"
  // becomes "/a/b/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"}, {"/", "/"}, {"ABC/", "/abc"}, {"/A/B/", "/a/b"}, {"/a/b//", "/a/b/"}};
  for (const auto& c : cases) EXPECT_EQ(HTTP_Site::verifyPath(c.first), c.second) << c.first;
}

TEST(SiteConfiguration, SitesKeepRootsLevelsAndTheFirstOfTwo) {
  HTTP_Sites sites;
  HTTP_Site* root = sites.add("/", "/srv/www", "index.html, default.html", nullptr);
  EXPECT_EQ(root->rootPath, "/srv/www/");
  EXPECT_EQ(elems(root->defaultPages), (Strings{"index.html", "default.html"}));
  EXPECT_EQ(sites.levels, 2u);
  HTTP_Site* win = sites.add("/Win", "C:\\web\\root", "", nullptr);
  EXPECT_EQ(win->rootPath, "C:/web/root/");
  EXPECT_EQ(sites.add("/t", "/srv/", "", nullptr)->rootPath, "/srv//");
  sites.add("/a/b", "/x", "", nullptr);
  // The two segments of "/a/b" raise the level count from 2 to 3; it covers all sites, not one.
  EXPECT_EQ(sites.levels, 3u);
  int marker = 0;
  // "/WIN/" normalises to "/win", which is taken. The caller still gets a new object, but lookups
  // by path go on finding the first.
  HTTP_Site* second = sites.add("/WIN/", "/other", "", &marker);
  EXPECT_NE(second, win);
  EXPECT_EQ(sites.at("/win"), win);  // the first stays entered
}

TEST(SiteConfiguration, DynamicRequestsAndCors) {
  HTTP_Sites sites;
  HTTP_Site* site = sites.add("/tessaro", "/r", "", nullptr);
  site->addDynReq("/START", nullptr);
  ASSERT_EQ(site->dynReqs.size(), 1u);
  // The request path is lowered and prefixed with the site's own path, and the segments are split
  // from the joined result. With no methods given it accepts all ten of the server's.
  EXPECT_EQ(site->dynReqs[0]->path, "/tessaro/start");
  EXPECT_EQ(elems(site->dynReqs[0]->segments), (Strings{"tessaro", "start"}));
  EXPECT_EQ(site->dynReqs[0]->methods.size(), 10u);

  site->addCORS("*", "GET, POST");
  EXPECT_EQ(elems(site->cors[0]->methods), (Strings{"GET", "POST"}));
  site->addCORS("B", "GET, FOO");
  site->addCORS("A", "*");
  // Entries keep the order they were added in, except that "*" stays last although it came first.
  // FOO is dropped because the server does not know it, and "*" as method list becomes all ten.
  ASSERT_EQ(site->cors.size(), 3u);
  EXPECT_EQ(site->cors[0]->origin, "B");
  EXPECT_EQ(elems(site->cors[0]->methods), (Strings{"GET"}));
  EXPECT_EQ(site->cors[1]->origin, "A");
  EXPECT_EQ(site->cors[1]->methods.size(), 10u);
  EXPECT_EQ(site->cors[2]->origin, "*");
}

TEST(DynamicPaths, MatchAndScore) {
  HTTP_Sites sites;
  HTTP_Site* root = sites.add("/", "/r", "", nullptr);
  EXPECT_EQ(root->dynReqs.isDynamicReq("/app/start"), nullptr);  // empty list
  root->addDynReq("/app/*", nullptr);
  root->addDynReq("/app/start", nullptr);
  root->addDynReq("/*/start", nullptr);
  root->addDynReq("/x/*", nullptr);
  // The value 1 only marks this entry as the second of two equal ones; the pointer is not followed
  // here.
  root->addDynReq("/x/*", reinterpret_cast<void*>(1));
  root->addDynReq("/", nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/app/start", "/app/start"}, {"/app/other", "/app/*"}, {"/app", ""},     {"/app/start/x", ""},
      {"/x/start", "/x/*"},         {"/y/start", "/*/start"}, {"/x/start/", "/x/*"}, {"/", "/"},
      {"//app/start", "/app/start"}, {"app/start", "/app/start"}, {"/x//", "/x/*"},   {"/app//start", ""},
      {"", "/"}};
  for (const auto& c : cases) {
    HTTP_DYN_REQ* r = root->dynReqs.isDynamicReq(c.first);
    EXPECT_EQ(r != nullptr ? r->path : std::string(), c.second) << c.first;
  }
  EXPECT_EQ(root->dynReqs.isDynamicReq("/x/y")->userData, nullptr);  // the first of two equal entries
  // Deeper paths than most: an exact segment still outranks "*" however deep it lies.
  for (const size_t depth : {63u, 64u, 65u, 70u}) {
    std::string path, wild;
    for (size_t i = 0; i < depth; ++i) {
      path += "/s" + std::to_string(i);
      wild += i == 0 ? "/s0" : "/*";
    }
    const std::string exactLast = wild.substr(0, wild.size() - 2) + "/s" + std::to_string(depth - 1);
    root->addDynReq(wild, nullptr);
    root->addDynReq(exactLast, nullptr);
    HTTP_DYN_REQ* r = root->dynReqs.isDynamicReq(path);
    EXPECT_EQ(r != nullptr ? r->path : std::string(), exactLast) << depth;
    // The depths must rise: were the entries for 64 already there, the path of 63 segments plus
    // "/more" would match their wildcard form.
    EXPECT_EQ(root->dynReqs.isDynamicReq(path + "/more"), nullptr) << depth;
  }
}

TEST(ContentTypes, ExactThenStarThenDefault) {
  Content_Types_s types;
  EXPECT_EQ(types.get("bin"), "application/octet-stream");
  types["html"] = "text/html";
  EXPECT_EQ(types.get("html"), "text/html");
  EXPECT_EQ(types.get("HTML"), "application/octet-stream");
  // An entry under "*" takes the place of the built-in default for extensions that are not listed.
  types["*"] = "text/plain";
  EXPECT_EQ(types.get("bin"), "text/plain");
}

TEST(DontZip, HoldsTheListedExtensionsOnce) {
  DONT_ZIP_FILES_s set;
  EXPECT_EQ(set.size(), 192u);
  EXPECT_TRUE(set.contains("z"));
  EXPECT_FALSE(set.contains("Z"));
  EXPECT_TRUE(set.contains("woff2"));
  EXPECT_FALSE(set.contains("html"));
}

TEST(Redirections, ExactAndLongestPrefix) {
  HTTP_REDIRECTIONS table;
  EXPECT_EQ(table.search("/a"), nullptr);
  // In these entries kind 0 matches the whole path and kind 1 a leading part of it, with levels
  // bounding how many candidates are tried. The query is ignored, a missing leading slash is
  // accepted, and of "/docs" and "/docs/v1" the longer match wins.
  auto add = [&](const std::string& path, int kind, uint64_t levels) {
    HTTP_Redirection* r = new HTTP_Redirection();
    r->kind = kind;
    r->levels = levels;
    r->path = path;
    table[path] = r;
    return r;
  };
  HTTP_Redirection* exact = add("/old", 0, 0);
  HTTP_Redirection* shallow = add("/docs", 1, 5);
  HTTP_Redirection* deep = add("/docs/v1", 1, 5);
  HTTP_Redirection* limited = add("/lim/a", 1, 2);
  EXPECT_EQ(table.search("/old?x=1"), exact);
  EXPECT_EQ(table.search("/docs/v1/page"), deep);
  EXPECT_EQ(table.search("docs/v2/"), shallow);
  EXPECT_EQ(table.search("/lim/a/b"), nullptr);  // "/lim/a" is the third candidate
  EXPECT_EQ(table.search("/nothing"), nullptr);
  (void)limited;
}

TEST(HttpParms, Defaults) {
  // Fresh parameters already hold a status table and all ten methods, but no site: those have to
  // be added.
  HTTP_Parms parms;
  EXPECT_EQ(parms.serverName, "broker");
  EXPECT_EQ(parms.methods.size(), 10u);
  ASSERT_NE(parms.status, nullptr);
  EXPECT_EQ(parms.contentTypes.defaultType, "application/octet-stream");
  EXPECT_EQ(parms.eTags, 1);
  EXPECT_EQ(parms.optionsAllowed, 1);
  EXPECT_EQ(parms.maxHeaderSize, 0);
  EXPECT_TRUE(parms.sites.empty());
}
