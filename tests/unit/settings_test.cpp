/*
 * Checks how settings are validated, loaded from key = value files and printed without revealing
 * the client secret. Texts are written to the test temp directory and read back through loadFile
 * or load, so parsing, validation and error wording are exercised together. The tests share the
 * one Settings::global() object, so each ends by putting the defaults back; otherwise a changed
 * value would carry over into the next test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Settings.h"

using velora::Settings;

namespace {
// The stream is a temporary destroyed at the end of its statement, so the text is flushed and the
// file closed before the path reaches a reader. Opening truncates, so reusing a name replaces the
// earlier contents.
std::string writeFile(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}
const std::string kId = "0123456789abcdef0123456789abcdef";
}  // namespace

TEST(Settings, DefaultsAreValidAndSecretIsMasked) {
  Settings& s = Settings::global();
  s.resetToDefaults();
  EXPECT_EQ(s.get("device_name"), "Velora_Speaker");
  for (const auto& kv : velora::buildDefaults()) {
    EXPECT_EQ(Settings::validate(kv.first, kv.second), "") << kv.first;
  }
  ASSERT_TRUE(s.set("client_secret", kId));
  // Without this flag the loop would also pass if describe() left the secret's key out altogether.
  bool sawSecret = false;
  for (const auto& line : s.describe()) {
    EXPECT_EQ(line.find(kId), std::string::npos) << line;
    if (line == "client_secret = ***") sawSecret = true;
  }
  EXPECT_TRUE(sawSecret);
  s.resetToDefaults();
}

TEST(Settings, FilesGoodAndBad) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* errorPart;  // expected in the error line
  };
  const Case cases[] = {
      {"comments and blanks", "# comment\n\n  device_name = Kitchen Speaker  \nclient_id=" + kId + "\n", true, ""},
      {"all URL keys", "ap_resolver_url = https://127.0.0.1:4000\ntoken_url = http://localhost:81/x\n", true, ""},
      {"empty client id allowed", "client_id =\n", true, ""},
      {"iv upper-case hex", "content_iv = 72E067FBDDCBCF77EBE8BC643F630D93\n", true, ""},
      {"no equals sign", "device_name Kitchen\n", false, "line 1"},
      {"unknown key", "# first\ncolour = blue\n", false, "line 2 key 'colour'"},
      {"short client id", "client_id = abc\n", false, "key 'client_id'"},
      {"upper-case client secret", "client_secret = 0123456789ABCDEF0123456789ABCDEF\n", false, "key 'client_secret'"},
      {"non-hex device id", "login_device_id = " + std::string(40, 'g') + "\n", false, "key 'login_device_id'"},
      {"iv too long", "content_iv = " + std::string(34, 'a') + "\n", false, "key 'content_iv'"},
      {"url without scheme", "token_url = accounts.example\n", false, "key 'token_url'"},
      {"url with bad port", "web_api_url = https://host:http\n", false, "key 'web_api_url'"},
      {"url without host", "image_url = https://:443\n", false, "key 'image_url'"},
      {"empty device name", "device_name =\n", false, "key 'device_name'"},
      {"log levels", "log_level = info\nlog_level = error\nlog_level = debug\n", true, ""},
      {"unknown log level", "log_level = warning\n", false, "key 'log_level'"},
      {"empty log level", "log_level =\n", false, "key 'log_level'"},
      {"hub user by id, by name, any", "hub_uid = 0\nhub_uid = velora\nhub_uid = hub-user_2\nhub_uid =\n", true, ""},
      {"hub user id too large", "hub_uid = 4294967295\n", false, "key 'hub_uid'"},
      {"hub user with a space", "hub_uid = two words\n", false, "key 'hub_uid'"},
      {"hub user starting with a digit", "hub_uid = 1abc\n", false, "key 'hub_uid'"},
  };
  for (const auto& c : cases) {
    Settings& s = Settings::global();
    // Accepted cases leave their values behind, such as the device name Kitchen Speaker from the
    // first one, which would break the unchanged-name check of a later rejected case.
    s.resetToDefaults();
    std::string path = writeFile("settings_case.conf", c.text);
    std::string error;
    bool ok = s.loadFile(path, true, &error);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
      // The message has to stay on a single line although the file texts end in newlines.
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
      EXPECT_EQ(s.get("device_name"), "Velora_Speaker") << c.name << ": a bad file changes nothing";
    }
  }
  Settings::global().resetToDefaults();
}

TEST(Settings, EnvironmentFileMustExistDefaultFileMayNot) {
  Settings& s = Settings::global();
  std::string error;
  // The second argument says whether the file must exist: the same absent path is a success with
  // false and an error with true.
  EXPECT_TRUE(s.loadFile("/nonexistent/velora.conf", false, &error));
  EXPECT_FALSE(s.loadFile("/nonexistent/velora.conf", true, &error));

  std::string path = writeFile("settings_env.conf", "device_name = Env Speaker\n");
  setenv("VELORA_SETTINGS", path.c_str(), 1);
  EXPECT_TRUE(s.load(&error)) << error;
  EXPECT_EQ(velora::setting("device_name"), "Env Speaker");
  // A path named by the variable is required, so load() fails here instead of quietly keeping the
  // defaults.
  setenv("VELORA_SETTINGS", "/nonexistent/other.conf", 1);
  EXPECT_FALSE(s.load(&error));
  EXPECT_NE(error.find("/nonexistent/other.conf"), std::string::npos);
  // The environment belongs to the whole process, so a variable left set would redirect later
  // load() calls.
  unsetenv("VELORA_SETTINGS");
  s.resetToDefaults();
}
