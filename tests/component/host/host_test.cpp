// The host started from another folder than the one of its web root: it runs
// where the web root lies, so the front-end it unpacks is the one it serves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The host as a child process started in folder, its output read through a pipe.
class HostProcess {
 public:
  HostProcess(const std::string& folder, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      if (chdir(folder.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(TESSARO_HOST_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TESSARO_HOST_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~HostProcess() {
    stop();
    if (fd_ >= 0) close(fd_);
  }

  // The port the host prints once it serves; 0 when it ends first.
  int port() {
    const std::regex serving("serving on port ([0-9]+)");
    for (;;) {
      std::smatch m;
      if (std::regex_search(output_, m, serving)) return std::stoi(m[1]);
      pollfd p{fd_, POLLIN, 0};
      // A sanitizer build on a loaded machine may take long to unpack and start.
      if (poll(&p, 1, 120000) <= 0) return 0;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return 0;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }
  // The exit status after SIGTERM (or of the host that ended by itself).
  int stop() {
    status_ = support::terminateAndReap(pid_, status_);
    return status_;
  }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string output_;
};

// Status line and body of one GET that closes its connection.
std::string fetch(int port, const std::string& path) {
  support::LoopbackSocket s(port);
  if (!s.connected()) return "";
  s.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string head;
  if (!s.readHead(&head)) return "";
  const std::string lower = [&] {
    std::string l = head;
    for (char& c : l) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  const size_t at = lower.find("content-length: ");
  const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  return head.substr(0, head.find("\r\n")) + "\n" + s.readBytes(length);
}

// The same web root written in the ways the module reads it: any case for
// the section and key, with or without the closing slash.
TEST(Host, ServesTheFrontEndItUnpacksWhenStartedElsewhere) {
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    const char* tail;
  };
  const Case cases[] = {
      {"as documented", "TESSARO", "root_dir", "/"},
      {"lower-case section, upper-case key, no slash", "tessaro", "ROOT_DIR", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string root = t.path() + "/site/tessaro";
    const std::string config = t.write("conf/host.ini", std::string("[other]\nroot_dir=/nowhere/tessaro/\n[") +
                                                            c.section + "]\nPort=-1\n" + c.key + " = " + root +
                                                            c.tail + "\n");
    fs::create_directories(t / "elsewhere");
    HostProcess host(t / "elsewhere", {"--config", config, "--appserver-port", "9"});
    const int port = host.port();
    ASSERT_GT(port, 0) << host.output();
    for (const char* path : {"/", "/index.html", "/resources/tessaro.js"}) {
      const std::string answer = fetch(port, path);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << answer.substr(0, answer.find('\n'));
    }
    EXPECT_NE(fetch(port, "/").find("resources/tessaro.js"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(root + "/index.html"));
    EXPECT_FALSE(fs::exists(t / "elsewhere/tessaro"));
    EXPECT_FALSE(fs::exists(t / "conf/tessaro"));
    EXPECT_EQ(host.stop(), 0) << host.output();
  }
}

// Each file below a folder with its bytes, for comparing the whole tree.
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// A second host that would empty the folder a running host serves refuses
// to start, naming that folder, and the first one keeps every file; once the
// first has ended, the folder is free again.
TEST(Host, ASecondHostOfTheSameFolderLeavesTheFirstItsFiles) {
  TempDir t;
  const std::string root = t.path() + "/site/tessaro";
  const std::string config = t.write("host.ini", "[TESSARO]\nPort=-1\nroot_dir=" + root + "/\n");
  auto first = std::make_unique<HostProcess>(t.path(), std::vector<std::string>{"--config", config, "--appserver-port", "9"});
  const int port = first->port();
  ASSERT_GT(port, 0) << first->output();
  ASSERT_TRUE(fs::is_regular_file(root + "/settings.json"));
  // What the first host's users and programs wrote meanwhile.
  t.write("site/tessaro/user/0123/report.txt", "a user's file");
  t.write("site/tessaro/cache/tcp/logo.png", "a cached image");
  const auto before = Tree(root);

  HostProcess second(t.path(), {"--config", config, "--appserver-port", "9"});
  EXPECT_EQ(second.port(), 0) << second.output();
  EXPECT_NE(second.stop(), 0) << second.output();
  EXPECT_NE(second.output().find(root + "/ is in use by another running host"), std::string::npos)
      << second.output();
  EXPECT_EQ(Tree(root), before);
  EXPECT_EQ(fetch(port, "/settings.json").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(fetch(port, "/index.html").rfind("HTTP/1.1 200", 0), 0u);

  EXPECT_EQ(first->stop(), 0) << first->output();
  first.reset();
  HostProcess third(t.path(), {"--config", config, "--appserver-port", "9"});
  const int again = third.port();
  ASSERT_GT(again, 0) << third.output();
  EXPECT_EQ(fetch(again, "/index.html").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(third.stop(), 0) << third.output();
}

// The lock against a second host is the host's own: another account that can
// only read the folder takes no lock that keeps the host from starting; the
// lock file only the host's account opens, it is never served, and a second
// host reaching the folder by another spelling of its path is refused with
// the first one's pid.
TEST(Host, TheWebRootsLockIsTheHostsOwn) {
  TempDir t;
  const std::string root = t.path() + "/site/tessaro";
  fs::create_directories(root);
  fs::create_directory_symlink(t.path() + "/site", t.path() + "/link");
  // What any account that may read the folder can do.
  const int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX | LOCK_NB), 0);

  const std::string config = t.write("host.ini", "[TESSARO]\nPort=-1\nroot_dir=" + root + "/\n");
  HostProcess first(t.path(), {"--config", config, "--appserver-port", "9"});
  const int port = first.port();
  close(folder);
  ASSERT_GT(port, 0) << first.output();

  const std::string lock = root + "/.host.lock";
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  if (geteuid() == 0) {
    // Another account cannot even open it.
    const pid_t child = fork();
    if (child == 0) _exit(setuid(65534) == 0 && open(lock.c_str(), O_RDONLY) < 0 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    std::printf("Not run as root (uid %u): whether another account can open the lock file is not checked\n",
                static_cast<unsigned>(geteuid()));
    std::fflush(stdout);
  }
  for (const char* path : {"/.host.lock", "/./.host.lock", "//.host.lock", "/tessaro/.host.lock", "/.HOST.LOCK"}) {
    const std::string answer = fetch(port, path);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << path << ": " << answer;
    EXPECT_EQ(answer.find(std::to_string(first.pid())), std::string::npos) << path;
  }

  const std::string inUse = "is in use by another running host (pid " + std::to_string(first.pid()) + ")";
  for (const std::string& spelling : {t.path() + "/site//tessaro", t.path() + "/site/./tessaro",
                                      t.path() + "/site/../site/tessaro", t.path() + "/link/tessaro"}) {
    SCOPED_TRACE(spelling);
    const std::string other = t.write("other.ini", "[TESSARO]\nPort=-1\nroot_dir=" + spelling + "/\n");
    HostProcess second(t.path(), {"--config", other, "--appserver-port", "9"});
    EXPECT_EQ(second.port(), 0) << second.output();
    EXPECT_NE(second.stop(), 0) << second.output();
    EXPECT_NE(second.output().find(inUse), std::string::npos) << second.output();
  }
  EXPECT_EQ(fetch(port, "/index.html").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(first.stop(), 0) << first.output();
}

// What lies at the lock file's place before the host starts: only a plain
// file of the host's own account is taken (made 0600 when others could open
// it); another account's file, a symbolic link (even to a file of the
// host's) or a FIFO keep the host from starting, the lock file named.
TEST(Host, OnlyALockFileOfTheHostsOwnAccountIsTaken) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const std::string& elsewhere)> make;
    const char* refusal;  // nullptr: the host starts
  };
  const auto ownFile = [](mode_t mode) {
    return [mode](const std::string& lock, const std::string&) {
      std::ofstream(lock) << "1\n";
      ASSERT_EQ(chmod(lock.c_str(), mode), 0);
    };
  };
  const Case cases[] = {
      {"the host's own, 0600", ownFile(0600), nullptr},
      {"the host's own, readable by its group", ownFile(0640), nullptr},
      {"the host's own, readable by others", ownFile(0604), nullptr},
      {"another account's",
       [](const std::string& lock, const std::string&) {
         std::ofstream(lock) << "1\n";
         ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
         ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
       },
       "cannot be opened: Operation not permitted"},
      {"a symbolic link to a file of the host's",
       [](const std::string& lock, const std::string& elsewhere) {
         std::ofstream(elsewhere) << "1\n";
         ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);
         fs::create_symlink(elsewhere, lock);
       },
       "cannot be opened: Too many levels of symbolic links"},
      {"a FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
       "cannot be opened: Invalid argument"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Only root can give a file to another account: said in the output, so
    // that a run not as root does not pass the row over in silence.
    if (std::string(k.name) == "another account's" && geteuid() != 0) {
      std::printf("Not run as root (uid %u): the row \"%s\" is skipped, only root can give a file to another account\n",
                  static_cast<unsigned>(geteuid()), k.name);
      std::fflush(stdout);
      RecordProperty("skipped_row", k.name);
      continue;
    }
    TempDir t;
    const std::string root = t.path() + "/site/tessaro";
    fs::create_directories(root);
    const std::string lock = root + "/.host.lock";
    k.make(lock, t.path() + "/elsewhere");
    const std::string config = t.write("host.ini", "[TESSARO]\nPort=-1\nroot_dir=" + root + "/\n");
    HostProcess host(t.path(), {"--config", config, "--appserver-port", "9"});
    const int port = host.port();
    if (k.refusal == nullptr) {
      ASSERT_GT(port, 0) << host.output();
      struct stat st {};
      ASSERT_EQ(lstat(lock.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(host.stop(), 0) << host.output();
    } else {
      EXPECT_EQ(port, 0) << host.output();
      EXPECT_NE(host.stop(), 0) << host.output();
      EXPECT_NE(host.output().find(root + "/.host.lock " + k.refusal), std::string::npos) << host.output();
      // Nothing was unpacked into the folder.
      EXPECT_FALSE(fs::exists(root + "/index.html"));
    }
  }
}

// A web root the host would not serve (the module unpacks into a folder named
// "tessaro" and serves only that) is refused before anything is unpacked.
TEST(Host, AWebRootNotNamedTessaroIsRefused) {
  TempDir t;
  const std::string exeDir = fs::path(TESSARO_HOST_PATH).parent_path().string();
  const bool hadFolder = fs::exists(exeDir + "/tessaro");
  for (const std::string& root : {t.path() + "/www/", t.path() + "/tessaro/www", std::string("site/tessaro/"),
                                 std::string("www"), std::string("/")}) {
    SCOPED_TRACE(root);
    const std::string config = t.write("host.ini", "[TESSARO]\nPort=-1\nroot_dir=" + root + "\n");
    HostProcess host(t.path(), {"--config", config, "--appserver-port", "9"});
    EXPECT_EQ(host.port(), 0) << host.output();
    EXPECT_EQ(host.stop(), 1) << host.output();
    EXPECT_NE(host.output().find("tessaro-host: root_dir " + root + " is not served"), std::string::npos)
        << host.output();
  }
  EXPECT_FALSE(fs::exists(t.path() + "/tessaro"));
  EXPECT_FALSE(fs::exists(t.path() + "/www"));
  EXPECT_EQ(fs::exists(exeDir + "/tessaro"), hadFolder);
}

// The option that unpacked in one place while the module served another is gone.
TEST(Host, WorkdirOptionIsRefused) {
  TempDir t;
  HostProcess host(t.path(), {"--workdir", t.path()});
  EXPECT_EQ(host.port(), 0);
  EXPECT_EQ(host.stop(), 2) << host.output();
  EXPECT_NE(host.output().find("usage: tessaro-host"), std::string::npos) << host.output();
}

}  // namespace
