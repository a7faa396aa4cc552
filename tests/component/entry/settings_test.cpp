// Configuration keys with their defaults, fallbacks and migration, as the
// host sees them: in "settings.json", in the start-up lines and in the file.
#include "module_fixture.h"

namespace entry {
namespace {

namespace fs = std::filesystem;

// The whole text is compared, so the order of the fields, the tabs and the absence of a field are
// all part of what is checked.
TEST_F(EntryTest, SettingsJsonDefaultsPerMode) {
  struct Case {
    const char* main;
    const char* json;
  };
  const Case cases[] = {
      {"",
       "{\n\t\"websocket\":\ttrue,\n\t\"httpPingInterval\":\t90,\n\t\"ack\":\ttrue,\n\t\"environments\":\t[],\n"
       "\t\"programs\":\t[],\n\t\"osName\":\t\"Linux\",\n\t\"architecture_build\":\t\"64\"\n}"},
      {"DisableWebSocket=1\nobfuscate_protocol=0",
       "{\n\t\"obfuscateJSON\":\tfalse,\n\t\"environments\":\t[],\n\t\"programs\":\t[],\n"
       "\t\"osName\":\t\"Linux\",\n\t\"architecture_build\":\t\"64\"\n}"},
      {"DisableWebSocket=7",
       "{\n\t\"obfuscateJSON\":\ttrue,\n\t\"environments\":\t[],\n\t\"programs\":\t[],\n"
       "\t\"osName\":\t\"Linux\",\n\t\"architecture_build\":\t\"64\"\n}"},
      // A word reads as 0; an empty value as the default.
      {"MessageAck=true\nHttpPingInterval=15",
       "{\n\t\"websocket\":\ttrue,\n\t\"httpPingInterval\":\t15,\n\t\"environments\":\t[],\n"
       "\t\"programs\":\t[],\n\t\"osName\":\t\"Linux\",\n\t\"architecture_build\":\t\"64\"\n}"},
      {"MessageAck=\nLanguage=5",
       "{\n\t\"websocket\":\ttrue,\n\t\"httpPingInterval\":\t90,\n\t\"ack\":\ttrue,\n\t\"environments\":\t[],\n"
       "\t\"programs\":\t[],\n\t\"osName\":\t\"Linux\",\n\t\"architecture_build\":\t\"64\"\n}"},
      {"HideParamsForm=1\nENVSERVER=env1,env2\nLASTMAINPROG=prog\ninterface=classic\nLanguage=4\n"
       "ShowCommunication=1\nThreadCookie=tc\nMessageAck=0",
       "{\n\t\"websocket\":\ttrue,\n\t\"httpPingInterval\":\t90,\n\t\"hideParamsForm\":\ttrue,\n"
       "\t\"environments\":\t[\"env1\", \"env2\"],\n\t\"programs\":\t[\"prog\"],\n\t\"interface\":\t\"classic\",\n"
       "\t\"language\":\t\"ru_ru\",\n\t\"communication\":\ttrue,\n\t\"threadCookie\":\t\"tc\",\n"
       "\t\"osName\":\t\"Linux\",\n\t\"architecture_build\":\t\"64\"\n}"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(initialize(c.main), 1) << c.main;
    EXPECT_EQ(settingsJson(), c.json) << c.main;
    // Stopping between the rows makes each one begin without an application.
    m.Stop();
  }
}

TEST_F(EntryTest, AgentPortComesFromTheAgentSectionFirst) {
  // A port of 0 in the agent section counts as not set, so 7000 from the main section is used;
  // below, 6000 is set and wins.
  ASSERT_EQ(initialize("AgentPort=7000", "[WEBAGENT]\nport=0\ndisableIncompatibleSO=1\n"), 1);
  EXPECT_NE(settingsJson().find("\t\"disabledAgent\":\t1,\n\t\"agentPort\":\t7000\n}"), std::string::npos);
  m.Stop();
  ASSERT_EQ(initialize("AgentPort=7000", "[WEBAGENT]\nport=6000\n"), 1);
  EXPECT_NE(settingsJson().find("\"agentPort\":\t6000"), std::string::npos);
}

TEST_F(EntryTest, AgentFilesFoundAreCopiedAndDescribed) {
  const fs::path installer = dir() / "agent-linux.deb";
  // The content is fixed so that its hash is known in advance and can be written into the expected
  // text.
  writeText(installer, "abc");  // MD5 900150983cd24fb0d6963f7d28e17f72
  ASSERT_EQ(initialize("", "[WEBAGENT]\nversion=1.2.3\nlinux_x64_deb=" + installer.string() + "\n"), 1);
  // The installer is copied into the web root under its own file name, and the same name appears
  // in the description.
  EXPECT_EQ(readText(webRoot() + "agent-linux.deb"), "abc");
  EXPECT_NE(settingsJson().find("\t\"agent\":\t{\n\t\t\"version\":\t\"1.2.3\",\n\t\t\"files\":\t{\n"
                                "\t\t\t\"linux_x64_deb\":\t{\n\t\t\t\t\"name\":\t\"agent-linux.deb\",\n"
                                "\t\t\t\t\"hash\":\t\"900150983cd24fb0d6963f7d28e17f72\"\n\t\t\t}\n\t\t}\n\t}\n}"),
            std::string::npos)
      << settingsJson();
  int installerWarnings = 0;
  int extrasWarnings = 0;
  for (const std::string& t : Printed::get().texts()) {
    // rfind with position 0 matches only at the start of the message.
    if (t.rfind("[WARN] [WEBAGENT] Installer File not found (", 0) == 0) installerWarnings++;
    if (t.rfind("[WARN] [WEBAGENT] Extras file not found (", 0) == 0) extrasWarnings++;
  }
  // One warning for each installer key without a file: the twelfth, linux_x64_deb, was found. None
  // of the four extras keys is set.
  EXPECT_EQ(installerWarnings, 11);
  EXPECT_EQ(extrasWarnings, 4);
  EXPECT_TRUE(Printed::get().has("[INFO] [WEBAGENT] Found linux_x64_deb installer file (" + installer.string() + ")\n"));
}

// Three problems in turn: text that is no JSON, a description with one bad entry, and a missing
// file. Only the first is checked to leave out the agent altogether; the bad entry costs just
// itself.
TEST_F(EntryTest, AgentDescriptionFileProblemsLeaveTheAgentOut) {
  const fs::path description = dir() / "agent.json";
  writeText(description, "{not json");
  ASSERT_EQ(initialize("agentJsonUpdate=" + description.string()), 1);
  EXPECT_TRUE(Printed::get().has("[WARN] [WEBAGENT] Could not PARSE agentJsonUpdate File (" + description.string() + ")\n"));
  // The plain word is searched, so no field with "agent" in its name may appear, including the
  // port.
  EXPECT_EQ(settingsJson().find("agent"), std::string::npos);
  m.Stop();

  const fs::path extras = dir() / "extras.zip";
  writeText(extras, "");
  // The extras file exists but is empty, which is enough to be listed. The number given for
  // windows_x64 is no path, so it is reported as not found with nothing after the colon.
  writeText(description, "{\"version\": \"9\", \"linux_x64_extras\": \"" + extras.string() + "\", \"windows_x64\": 5}");
  ASSERT_EQ(initialize("agentJsonUpdate=" + description.string()), 1);
  EXPECT_TRUE(Printed::get().has("[WARN] [WEBAGENT] Installer file not found (windows_x64): \n"));
  EXPECT_NE(settingsJson().find("\"agent\":\t{\n\t\t\"version\":\t\"9\",\n\t\t\"extras\":\t{\n\t\t\t\"linux_x64_extras\""),
            std::string::npos)
      << settingsJson();
  m.Stop();

  fs::remove(description);
  ASSERT_EQ(initialize("agentJsonUpdate=" + description.string()), 1);
  EXPECT_TRUE(Printed::get().has("[WARN] [WEBAGENT] Could not find agentJsonUpdatefile (" + description.string() + ")\n"));
}

TEST_F(EntryTest, DeprecatedWebSocketKeyOnlyWarns) {
  ASSERT_EQ(initialize("WebSocket=yes"), 1);
  // The message repeats the value as written in the file.
  const int at = Printed::get().indexOf("[WARN] Configuration [TESSARO] WebSocket = yes is deprecated and will be ignored.\n");
  // This fails both for a missing warning (-1) and for one that is the very first message.
  ASSERT_GT(at, 0);
  // The blank lines asked for around it are not written: no entry of the log is blank.
  for (const std::string& text : Printed::get().texts())
    EXPECT_NE(text.find_first_not_of(" \r\n"), std::string::npos) << "a blank entry";
  // The default stays in force, so the old key has no effect on the setting.
  EXPECT_NE(settingsJson().find("\"websocket\":\ttrue"), std::string::npos);
}

// The value 30 moves to HttpPingInterval and the old key is set to 20. A second run finds nothing
// left to move, so the file must stay identical to the byte.
TEST_F(EntryTest, PingIntervalMigrationRewritesTheFileOnce) {
  ASSERT_EQ(initialize("WsPingInterval=30"), 1);
  const std::string migrated = readText(dir() / "tessaro.ini");
  EXPECT_NE(migrated.find("HttpPingInterval=30"), std::string::npos) << migrated;
  EXPECT_NE(migrated.find("WsPingInterval=20"), std::string::npos) << migrated;
  EXPECT_EQ(migrated.find("WsPingInterval=30"), std::string::npos) << migrated;
  EXPECT_NE(settingsJson().find("\"httpPingInterval\":\t30"), std::string::npos);

  // The helper would write a fresh configuration and undo the migration, so the module is called
  // directly.
  ASSERT_EQ(m.Initialize_v2(5050, (dir() / "tessaro.ini").c_str(), &Printed::print), 1);
  EXPECT_EQ(readText(dir() / "tessaro.ini"), migrated);
}

TEST_F(EntryTest, PollingTimeoutIsLoweredToTheSessionTimeout) {
  struct Case {
    const char* main;
    int lowered;  // -1: no line
  };
  // With web sockets, a session timeout alone changes nothing, but an explicit polling timeout of
  // 300 is lowered to 60. With web sockets disabled, the session timeout of 60 is enough to lower
  // the polling timeout without naming it.
  const Case cases[] = {
      {"session_timeout=60", -1},
      {"session_timeout=60\npolling_timeout=300", 60},
      {"DisableWebSocket=1\nsession_timeout=60", 60},
      {"DisableWebSocket=1", -1},
  };
  for (const Case& c : cases) {
    // indexOf finds the first match, so messages of the previous row must be gone.
    Printed::get().clear();
    ASSERT_EQ(initialize(c.main), 1);
    // The root path line serves as an anchor: a polling line, when there is one, stands directly
    // before it. This lets the rows without one be checked by looking at that single place.
    const int root = Printed::get().indexOf("[INFO] Root Path is \"" + webRoot() + "\".\n");
    ASSERT_GE(root, 0) << c.main;
    const int line = Printed::get().indexOf("[INFO] Polling timeout was updated to " + std::to_string(c.lowered) + "\n");
    if (c.lowered < 0) {
      EXPECT_EQ(Printed::get().texts()[root - 1].find("Polling"), std::string::npos) << c.main;
    } else {
      EXPECT_EQ(line, root - 1) << c.main;
    }
    m.Stop();
  }
}

// A relative root starts at the executable's directory, although the working directory is the
// test's own at this point.
TEST_F(EntryTest, WebRootIsResolvedAgainstTheExecutable) {
  const std::string exe = executableDir().string() + "/";
  struct Case {
    std::string value;
    std::string root;
  };
  // The process number keeps two test programs running at once from sharing a directory beside the
  // executable.
  const std::string unique = "web-" + std::to_string(getpid());
  // Dot segments and doubled slashes are resolved and a single slash ends the path:
  // "./web-7/x/..//" becomes the executable's directory followed by "web-7/".
  const Case cases[] = {
      {"./" + unique, exe + unique + "/"},
      {"./" + unique + "/x/..//", exe + unique + "/"},
      {webRoot() + "a/../", webRoot()},
  };
  for (const Case& c : cases) {
    // Written by hand because the helper always sets root_dir to the test's web root. The
    // lower-case section name is accepted as well.
    writeText(dir() / "root.ini", "[tessaro]\nroot_dir=" + c.value + "\nPort=-1\n");
    ASSERT_EQ(m.Initialize_v2(5050, (dir() / "root.ini").c_str(), &Printed::print), 1);
    EXPECT_TRUE(Printed::get().has("[INFO] Root Path is \"" + c.root + "\".\n")) << c.value;
    m.Stop();
  }
  // This directory lies outside the test's own, so TearDown would not remove it.
  fs::remove_all(exe + unique);
}

// Each key falls back by itself, so both spellings may be mixed. The second configuration mixes
// them but names no key file, and without all three values the application is not secure.
TEST_F(EntryTest, SslKeysFallBackToTheirLowerCaseNames) {
  ASSERT_EQ(initialize("ssl_method=TLSv1.2\nssl_certificate=/x/cert.pem\nssl_key=/x/key.pem"), 1);
  EXPECT_EQ(m.IsSecure(), 1);
  m.Stop();
  ASSERT_EQ(initialize("SSLMethod=TLSv1.2\nssl_certificate=/x/cert.pem"), 1);
  EXPECT_EQ(m.IsSecure(), 0);
}

}  // namespace
}  // namespace entry
