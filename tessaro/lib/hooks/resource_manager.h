// The resource store of one terminal: its place on the module's disk below the
// web root, and the URLs under which the browser fetches what lies there.
//  - the user directory, one per browser session (root + "user/" + a random
//    token of that session, never its id: the id resumes the session),
//    removed with the last terminal of that session;
//  - the image cache, shared by every terminal with the same communication
//    and environment values (root + "cache/" + ...), made when a file is
//    first written there, removed by the session sweep (sweepCache) once no
//    store uses it;
//  - the front-end's own images (root + "resources/images/"), read only.
// Every name the application server or the browser sends is confined to the
// directory it is mapped into: it is taken apart into whole path components,
// "." and ".." resolved, and a name that would leave the directory (by "..",
// by an absolute path or through a link on the disk) is refused: the mapping
// answers an empty text and nothing is read, written or removed for it.
// The store also keeps the terminal's table of open files (FileWrapper).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class FileWrapper;
class TerminalMessageHook;
class tString;

class ResourceManager {
 public:
  // rootDir is the web root with its trailing "/"; an empty one keeps nothing
  // on the disk (a terminal made without an application). theme, when given,
  // is the owner's current theme text, read by the image lookup.
  ResourceManager(TerminalMessageHook* hook, std::string rootDir, const std::string* theme = nullptr);
  virtual ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // What the browser may name as a cache directory (the connect's
  // communication and environment): at most kMaxCacheValueLength bytes in at
  // most kMaxCacheValueDepth directories, none of them "." or ".." (parted by
  // "/" or a backslash), no control characters. A connect naming anything else is
  // refused before a terminal is made.
  static constexpr size_t kMaxCacheValueLength = 255;
  static constexpr size_t kMaxCacheValueDepth = 16;
  static bool acceptedCacheValue(const std::string& value);
  // Empty when both values are accepted; otherwise the error text for the
  // browser.
  static std::string refusedCacheValues(const std::string& communication, const std::string& environment);

  // Set-up, once each, in this order.
  void setCacheDirectory(const std::string& site, const std::string& environment, const std::string& communication);
  void setUserDirectory(const std::string& site, const std::string& sessionId);
  // cache_dir, its directories made on the disk by the time it returns.
  const std::string& madeCacheDirectory();

  // Containment. The lower flag lower-cases both sides of the comparison.
  bool isInDirectory(const std::string& path, const std::string& dir, bool lower) const;
  bool isInUserDirectory(const std::string& path, bool lower) const;
  bool isInUserDirectory(const tString& path, bool lower) const;
  bool isInUserDirectory(const char* path, bool lower) const;
  // Against the cache root (root + "cache/"), not this terminal's cache_dir.
  bool isInCacheRootDirectory(const std::string& path, bool lower) const;
  // Inside the user directory and not the directory itself: a name the
  // program may remove, rename or overwrite.
  bool isBelowUserDirectory(const std::string& path) const;

  // Name mapping.
  std::string get_filename(const std::string& path) const;
  // The disk path for a name the server sends: a path inside the cache root
  // or the user directory stays there, any other name becomes the user
  // directory plus its last element. Empty for a refused name.
  std::string adjust_disk_filename(const std::string& name) const;
  // The same for a name the browser sends: the user directory alone, a path
  // of the cache taken as any other name.
  std::string adjust_user_filename(const std::string& name) const;
  // The URL of a file of the user directory (lower-cased); empty when refused.
  std::string adjust_web_filename(std::string path) const;
  void adjust_web_filename(tString& path) const;
  std::string findFileInUserDirectory(const tString& name) const;
  std::string findFileInUserDirectory(const std::string& name, bool lower, bool withDir) const;
  // The disk path of a URL below user_url; empty for any other.
  std::string diskPathOfUserUrl(const std::string& url) const;

  // Images. getImageType reads at most len bytes: the row of the signature
  // table, or -1.
  static int getImageType(const unsigned char* data, size_t len);
  // Stores an image the server sent into the cache and answers its URL; with
  // len 0 the image is looked up by name instead.
  std::string write_cache(const unsigned char* data, uint64_t len, std::string name);
  bool file_exists_in_cache(const std::string& name, uint32_t size) const;
  std::string findResourceName(std::string name);
  void adjust_image_name(tString& name);

  // File handles (numbered from 1, never given twice by one store).
  int32_t prepare_file(const std::string& name);
  int32_t create_file(const std::string& name, int32_t mode);
  // create_file for the browser's own file calls: the name is mapped by
  // adjust_user_filename.
  int32_t create_user_file(const std::string& name);
  // write_file and close_file for the browser's own file calls: only on a
  // handle that create_user_file gave, never one of the application
  // server's (which may be writing into the shared cache): -1 and 0 as for
  // a handle not there.
  int32_t write_user_file(const char* buffer, int32_t count, int32_t handle);
  int32_t close_user_file(int32_t handle);
  int32_t add_file(const std::string& name);
  int32_t open_file(std::string& name);
  FileWrapper* find_file(const std::string& path);
  int32_t read_file(char* buffer, int32_t count, int32_t handle);
  int32_t write_file(const char* buffer, int32_t count, int32_t handle);
  int32_t seek_file(int32_t handle, int32_t origin, int32_t offset);
  int32_t close_file(int32_t handle);
  int32_t delete_file(const char* path);
  void set_file_zip(bool on) { zipFlag.store(on); }
  bool get_file_zip() const { return zipFlag.load(); }

  // The lookup steps of findResourceName.
  std::string tryFindResourceName(const std::string& name) const;
  std::string tryFindResourceExtension(const std::string& name, const std::string& base) const;
  std::string check_file(const std::string& base, const std::string& name, const std::string& ext) const;
  static bool exist_file(const std::string& path);

  // What the files of the session's user directory may take (bytes; 0: no
  // bound). A write past it, or into the disk's reserve, fails as on a full
  // disk. Set once, before files are written.
  void setUserFolderBound(uint64_t bytes) { userFolderBound_ = bytes; }
  // Removes what lies below rootDir + "cache/" and no living store uses as
  // its cache directory (nor lies on the way to one): how many entries went.
  static size_t sweepCache(const std::string& rootDir);

  // Disk steps.
  static int mkdir(const std::string& path);
  static void mktree(std::string base, std::string sub);
  static void rmdir(const std::string& path);

  std::string user_dir;
  std::string user_url;
  std::string cache_url;
  std::string cache_dir;
  std::string resource_dir;
  std::string resource_url;
  std::atomic<bool> zipFlag{false};
  TerminalMessageHook* hook;

  const std::string& rootDir() const { return root_dir_; }

 private:
  // The path made of dir and a name below it, when it stays inside dir on
  // the disk as well as in its text; empty otherwise.
  std::string confined(const std::string& dir, const std::string& rel) const;
  // The textual test alone: the path's first characters name the directory.
  static bool beginsWith(const std::string& path, const std::string& dir, bool lower);
  FileWrapper* wrapper(int32_t handle);
  int32_t enter(const std::string& name, bool append);
  int32_t enterPath(const std::string& path, bool append);
  std::string diskFilename(const std::string& name, bool cacheToo) const;
  // Whether bytes more may be written to path: the user directory's bound
  // (for a path there) and the disk's reserve.
  bool roomFor(const std::string& path, uint64_t bytes);

  std::string root_dir_;
  const std::string* theme_;
  // cache_dir below the root: made by the first file written there.
  std::string cacheTree_;
  // The session whose user directory this store shares.
  std::string sessionId_;
  // Set when this store holds a share of its session's user directory.
  bool userDirShared_ = false;
  uint64_t userFolderBound_ = 256ull << 20;
  bool userFolderTold_ = false;  // its first refusal is logged
  // cache_dir below the cache root, counted as in use while this store lives.
  std::string cacheUse_;
  bool cacheUsed_ = false;

  // The handle table is reached by the terminal thread (the server's file
  // messages) and by the browser's thread (its file methods).
  std::mutex filesLock_;
  std::map<int32_t, std::unique_ptr<FileWrapper>> files;
  std::set<int32_t> userHandles_;  // those the browser's own calls opened
  std::mutex namesLock_;
  std::map<std::string, std::string> resource_names;
};
