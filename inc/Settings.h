#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velora {

// Path of the settings file read at start when VELORA_SETTINGS is not set (fixed at build time).
extern const char* const kSettingsFilePath;

// Build-time defaults of every key, in the order they are documented.
const std::vector<std::pair<std::string, std::string>>& buildDefaults();

/**
 * The one place every module asks for a configured value.
 *
 * Values start at the build-time defaults. `load()` then reads the settings file:
 * the file named by $VELORA_SETTINGS if set (it must exist), otherwise the build-time
 * path (a missing file is fine). The file holds `key = value` lines; `#` starts a
 * comment line, blank lines are skipped. Unknown keys and bad values are errors.
 */
class Settings {
 public:
  static Settings& global();

  // Resets to the build-time defaults, then applies the settings file. Returns false and
  // sets *error to one line naming the file, the line and the key on any problem; the
  // values are then left at what they were before the call.
  bool load(std::string* error);
  bool loadFile(const std::string& path, bool mustExist, std::string* error);

  const std::string& get(const std::string& key) const;
  // Replaces one value after validating it; false (and *error) for an unknown key or bad value.
  bool set(const std::string& key, const std::string& value, std::string* error = nullptr);
  void resetToDefaults();

  // "key = value" lines for diagnostics; secrets are shown as "***".
  std::vector<std::string> describe() const;

  static bool isKnownKey(const std::string& key);
  static bool isSecret(const std::string& key);
  // Empty string when the value is acceptable for the key, otherwise the reason.
  static std::string validate(const std::string& key, const std::string& value);

 private:
  Settings();
  std::vector<std::pair<std::string, std::string>> values;
};

// Shorthand for Settings::global().get(key).
const std::string& setting(const std::string& key);

}  // namespace velora
