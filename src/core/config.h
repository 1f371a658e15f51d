#pragma once
// Configuration (config.yaml), secrets (data/secrets.json), .env, build settings and the
// effective environment.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/errors.h"
#include "core/util/json_store.h"

namespace kelvory::config {

using Env = std::map<std::string, std::string>;

// A YAML syntax error in config.yaml: the text names the file and the line.
class ConfigError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* type() const noexcept override { return "YAMLError"; }
};

inline const char* DEFAULT_OFF[] = {"maccal"};
inline const char* CONNECTORS[] = {"whatsapp", "telegram", "teams", "mail", "calendar", "maccal"};

// The configuration mapping; empty when config.yaml is missing or empty. Syntax errors throw.
json load();

// Writes the whole mapping (block YAML, insertion order, non-ASCII as is) atomically.
void save(const json& cfg);

// YAML <-> mapping. Scalars that would change type on reload are written quoted. A key that is
// itself a list or a mapping is a ConfigError naming the file and the line. The entries of the
// top-level `me` list stay texts as written (phone numbers keep their "+" and leading zeros).
json from_yaml(std::string_view text, std::string_view file_name = "config.yaml");
std::string to_yaml(const json& cfg);

// Build settings compiled into the binary (empty when the build supplied none).
Env baked();

std::optional<std::string> secret_get(const std::string& key);
// An empty or absent value removes the key.
void secret_set(const std::string& key, const std::optional<std::string>& value);
std::optional<std::string> server_token();
void set_server_token(const std::optional<std::string>& token);

// `.env` text: NAME=value lines (optional "export ", quotes, comments); bad lines skipped,
// empty values ignored.
Env parse_dotenv(std::string_view text);

// Build settings < saved server token (as BREVANT_API_KEY) < .env.
Env env();
// env() overlaid with the process environment.
Env effective_env();
// Value of `name` in `e`, or `def`.
std::string get(const Env& e, const std::string& name, const std::string& def = "");

// Values as a person writes them by hand. Booleans: true/false, yes/no, on/off, 1/0 (any case,
// as YAML values or as text); numbers: numbers or numeric text. nullopt for anything else.
std::optional<bool> as_bool(const json& v);
std::optional<double> as_number(const json& v);
// The key `key` of the mapping `cfg` read leniently: absent or null reads as `def`; a value that
// is not a boolean (a number) in any of the forms above also reads as `def`, and the key's name
// (never its value) is logged once per process.
bool read_bool(const json& cfg, std::string_view key, bool def);
double read_number(const json& cfg, std::string_view key, double def);
// The user's own names and phone numbers (`me`) as texts: entries YAML read as numbers are kept
// as the digits written (a phone number), empty ones dropped.
std::vector<std::string> me_list(const json& cfg);

bool eula_accepted(const json& cfg);
bool connector_enabled(const json& cfg, std::string_view name);
// The selection list of `source` filtered by tier (1 when an entry has none); tier nullopt =
// every entry; the string "all" is returned as it is.
json whitelist(const json& cfg, std::string_view source, std::optional<int> tier = 1);

// Speech recognition settings {bin, ffmpeg, model}, resolved by the transcription module, which
// installs the resolver at start; nullopt without one.
using WhisperResolver = std::function<std::optional<json>(const json& cfg)>;
void set_whisper_resolver(WhisperResolver r);
std::optional<json> whisper(const json& cfg);

// The one configuration mapping shared by every thread. Read and change it only through these
// accessors; save() writes a snapshot taken under the lock.
class Shared {
 public:
  explicit Shared(json cfg = json::object());

  json snapshot() const;
  void replace(json cfg);

  template <typename F>
  auto read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const json&>(cfg_));
  }
  template <typename F>
  auto update(F&& f) {
    std::lock_guard lock(mu_);
    return f(cfg_);
  }
  // A key's value, or `def` when absent.
  json get(const std::string& key, const json& def = nullptr) const;
  void set(const std::string& key, json value);

  // Writes the current mapping to config.yaml.
  void save();
  // Changes the mapping and saves it as one step.
  template <typename F>
  void update_and_save(F&& f) {
    update(std::forward<F>(f));
    save();
  }

 private:
  mutable std::mutex mu_;
  json cfg_;
};

}  // namespace kelvory::config
