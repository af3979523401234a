/*
 * Keeps settings as key and value pairs: built-in defaults first, then a text file laid over them.
 * A key table gives each known key a kind, and validate uses it to check a value before set or
 * loadFile stores it. loadFile works on a copy and commits it only after the whole file has
 * passed, so a bad line leaves the current values alone. The free function setting reads from one
 * shared instance, which shows defaults until load has run.
 */
#include "Settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "URLParser.h"
#include "log_level.h"

namespace velora {
namespace {

enum class Kind { Text, Url, Hex32Lower, Hex40Lower, Hex32, Path, LogLevel, User };

struct KeySpec {
  const char* key;
  // Selects the check that validate applies to a non-empty value.
  Kind kind;
  // describe prints *** in place of a non-empty value with this flag.
  bool secret;
  // An empty value is judged by this flag alone; the check for the kind is skipped.
  bool mayBeEmpty;
};

// Every key the daemon knows. Client id and secret may stay empty: a build that has no
// registered Web API application still runs, and the daemon says at start what is missing.
const KeySpec kKeys[] = {
    {"device_name", Kind::Text, false, false},
    {"ap_resolver_url", Kind::Url, false, false},
    {"token_url", Kind::Url, false, false},
    {"web_api_url", Kind::Url, false, false},
    {"image_url", Kind::Url, false, false},
    {"client_id", Kind::Hex32Lower, false, true},
    {"client_secret", Kind::Hex32Lower, true, true},
    {"cert_bundle", Kind::Path, false, false},
    {"login_device_id", Kind::Hex40Lower, false, false},
    {"content_iv", Kind::Hex32, false, false},
    {"controller_socket", Kind::Path, false, false},
    {"image_ca_file", Kind::Path, false, true},
    {"log_level", Kind::LogLevel, false, false},
    {"hub_uid", Kind::User, false, true},
};

const KeySpec* findKey(const std::string& key) {
  for (const auto& k : kKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// True for an empty string as well, so callers compare the length separately.
bool isHex(const std::string& s, bool lowerOnly) {
  for (unsigned char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    bool upper = c >= 'A' && c <= 'F';
    if (!(digit || lower || (!lowerOnly && upper))) return false;
  }
  return true;
}

// An endpoint base URL must be one the HTTP client can use: http or https, a host, and a
// numeric port if one is given.
std::string checkUrl(const std::string& v) {
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) return "URL scheme must be http or https";
  for (unsigned char c : v) {
    if (std::isspace(c)) return "URL contains a space";
  }
  try {
    // Only the exception matters here; the parsed parts are thrown away.
    URLParser::parse(v);
  } catch (const std::invalid_argument&) {
    return "Invalid URL";
  }
  return "";
}

// A user id (digits) or a user name as the system's tools accept one.
bool isUser(const std::string& v) {
  // Expects a non-empty value, which validate ensures: an empty one would count as all digits and
  // make stoull throw.
  if (v.size() > 32) return false;
  bool digits = true;
  for (unsigned char c : v) digits = digits && c >= '0' && c <= '9';
  // The length test runs first, so stoull sees at most 10 digits and cannot overflow. 4294967294
  // passes; 4294967295 is refused because as a 32-bit id it equals -1, which system calls use for
  // "no id".
  if (digits) return v.size() <= 10 && std::stoull(v) <= 0xFFFFFFFEull;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    // Digits, '-' and '.' are allowed after the first character, and '$' only as the last of
    // several. So "web-1" and "host$" pass, while "1web" and "-web" fail.
    bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.')) ||
              (i > 0 && i + 1 == v.size() && c == '$') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  // '\r' is stripped too, so files with Windows line ends load the same way.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

Settings::Settings() { resetToDefaults(); }

Settings& Settings::global() {
  // Never destroyed: detached threads may still read settings while the process exits.
  static Settings* instance = new Settings();
  return *instance;
}

void Settings::resetToDefaults() { values = buildDefaults(); }

bool Settings::isKnownKey(const std::string& key) { return findKey(key) != nullptr; }

bool Settings::isSecret(const std::string& key) {
  const KeySpec* k = findKey(key);
  return k != nullptr && k->secret;
}

// Returns an empty string when the value is acceptable, otherwise the reason. The reason leaves
// out the key and the value; set and loadFile add the key themselves.
std::string Settings::validate(const std::string& key, const std::string& value) {
  const KeySpec* k = findKey(key);
  if (k == nullptr) return "unknown key";
  if (value.empty()) return k->mayBeEmpty ? "" : "value is empty";
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a signed
  // char and be refused as below 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return "value contains a control character";
  }
  switch (k->kind) {
    case Kind::Text:
    case Kind::Path:
      return "";
    case Kind::Url:
      return checkUrl(value);
    case Kind::Hex32Lower:
      return value.size() == 32 && isHex(value, true) ? "" : "expected 32 lower-case hex characters";
    case Kind::Hex40Lower:
      return value.size() == 40 && isHex(value, true) ? "" : "expected 40 lower-case hex characters";
    case Kind::Hex32:
      return value.size() == 32 && isHex(value, false) ? "" : "expected 32 hex characters";
    case Kind::LogLevel:
      // A negative result means the name is not a known level.
      return velora_log_level_from_name(value.c_str()) >= 0 ? "" : "expected debug, info or error";
    case Kind::User:
      return isUser(value) ? "" : "expected a user id or a user name";
  }
  return "";
}

// An unknown key gives an empty string, the same as a key that is set to nothing. The reference
// points into the stored values, so a later set or load may change what it refers to; copy the
// string to keep it.
const std::string& Settings::get(const std::string& key) const {
  static const std::string empty;
  for (const auto& kv : values) {
    if (kv.first == key) return kv.second;
  }
  return empty;
}

bool Settings::set(const std::string& key, const std::string& value, std::string* error) {
  std::string why = validate(key, value);
  if (!why.empty()) {
    if (error) *error = key + ": " + why;
    return false;
  }
  for (auto& kv : values) {
    if (kv.first == key) {
      kv.second = value;
      return true;
    }
  }
  values.emplace_back(key, value);
  return true;
}

// Defaults are restored first, so nothing from an earlier load or set survives, and a failed load
// leaves the defaults in place. A file named by VELORA_SETTINGS has to exist, while the standard
// file may be absent.
bool Settings::load(std::string* error) {
  const char* env = std::getenv("VELORA_SETTINGS");
  resetToDefaults();
  if (env != nullptr && *env != '\0') return loadFile(env, true, error);
  return loadFile(kSettingsFilePath, false, error);
}

bool Settings::loadFile(const std::string& path, bool mustExist, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (!mustExist) return true;
    if (error) *error = "settings file " + path + ": cannot be opened";
    return false;
  }
  // Edits go to this copy until the last line has been accepted.
  auto staged = values;
  std::string line;
  int lineNo = 0;
  // Captures lineNo by reference, so the message carries the line being read at the time of the
  // call.
  auto fail = [&](const std::string& key, const std::string& why) {
    if (error) {
      *error = "settings file " + path + " line " + std::to_string(lineNo) +
               (key.empty() ? "" : " key '" + key + "'") + ": " + why;
    }
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = trim(line);
    // '#' starts a comment only at the beginning of a line; after a value it is part of the value.
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("", "expected 'key = value'");
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (key.empty()) return fail("", "missing key before '='");
    std::string why = validate(key, value);
    if (!why.empty()) return fail(key, why);
    // When a key is repeated in the file, the last line wins.
    for (auto& kv : staged) {
      if (kv.first == key) kv.second = value;
    }
  }
  values = std::move(staged);
  return true;
}

std::vector<std::string> Settings::describe() const {
  std::vector<std::string> out;
  for (const auto& kv : values) {
    // An empty secret is shown as empty, so the listing still reveals that it is not set.
    out.push_back(kv.first + " = " + (isSecret(kv.first) && !kv.second.empty() ? "***" : kv.second));
  }
  return out;
}

const std::string& setting(const std::string& key) { return Settings::global().get(key); }

}  // namespace velora
