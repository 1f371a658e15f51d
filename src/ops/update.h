#pragma once
// Self-update of an installed tree on Linux.
//
// Install tree: the folder of the running executable when it holds `install.json`
// {"version", "update_key"}, `update_key` being the standard Base64 of a raw 32-byte Ed25519
// public key. The key is pinned by the installed tree: it is never read from the data home or
// the environment, and an update without it is refused.
//
// Release: a `.tar.gz` with one top folder that holds the new tree (`kelvory`, `install.json`,
// `static/`, `lib/`...); its signature lies at the download URL + ".sig" as the standard Base64
// of the Ed25519 signature of the archive's bytes.
//
// An update (`run`) downloads the archive into a `kelvory-dl-*` folder of the system temporary
// location, verifies it against the installed key before anything is unpacked, unpacks it as
// `<tree>.new` beside the tree (refusing absolute paths, `..`, links leaving the tree and special
// files), checks that its `install.json` carries the advertised version above the running one,
// exchanges `<tree>.new` and `<tree>` in one step (the previous tree becomes `<tree>.old`), and
// hands the restart to `swap.sh`, which waits for this process to end and starts
// `<tree>/kelvory` with this process's arguments. Any failure deletes the download and
// `<tree>.new` and leaves the installed tree as it was.
//
// Package-managed trees (under /usr, or whose program is listed in the dpkg file list of the
// kelvory-assistant package) are updated by the package manager and refused here.
//
// Threads: `state` is read by request handlers while the worker thread "update" writes it, both
// under the update lock. One update runs at a time.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/util/errors.h"
#include "core/util/json_store.h"

namespace kelvory::update {

namespace fs = std::filesystem;

inline constexpr std::size_t PIECE = 65536;        // bytes written at a time
inline constexpr double DOWNLOAD_TIMEOUT_S = 120;  // silence limit of the download
inline constexpr double EXIT_DELAY_S = 1.5;        // between "restart" and the end of this process
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr const char* INSTALL_FILE = "install.json";
inline constexpr const char* PROGRAM = "kelvory";
inline constexpr const char* DPKG_INFO = "/var/lib/dpkg/info";
inline constexpr const char* PACKAGE = "kelvory-assistant";  // the Debian package's name

class UpdateError : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "UpdateError"; }
};

// {stage, percent, detail, error}: stage "idle", "download", "verify", "restart" or "error".
json state();
// True while a stage "download", "verify" or "restart" runs.
bool running();

// The folder of the running executable.
fs::path running_tree();

struct Check {
  bool ok = false;
  std::string reason;  // "", "package", "dev", "readonly", "no_key"
};
// Whether `tree` can update itself, tested in this order: package-managed -> "package"; no
// install.json -> "dev"; its parent folder not writable -> "readonly"; no valid key -> "no_key".
// `dpkg_info`: the dpkg database folder whose *.list files name the packaged files.
Check can_install(const fs::path& tree = running_tree(), const fs::path& dpkg_info = DPKG_INFO);
// Whether `tree` lies under /usr or is listed in the dpkg database.
bool package_managed(const fs::path& tree, const fs::path& dpkg_info = DPKG_INFO);

// install.json of a tree: {version, update_key}; throws UpdateError when missing or malformed.
json read_install(const fs::path& tree);
// The 32 raw bytes of a Base64 Ed25519 public key; throws UpdateError when it is not one.
std::string decode_key(const std::string& b64);
// Ed25519 signature (Base64 text, surrounding white space ignored) of the file's bytes under the
// raw public key. Throws UpdateError("signature does not match") or for a malformed signature.
void verify_file(const fs::path& file, const std::string& raw_key, const std::string& sig_b64);

// One update up to the exchange, for `tree`: download, verify, unpack as <tree>.new, check the
// version (must equal `version` when it is not empty, and be above `running_version`). Returns
// the new version. `progress(done, total)` reports the download (total 0 when unknown).
// Throws on any failure after deleting the download and <tree>.new.
struct Prepare {
  std::string url;
  std::string version;          // advertised; "" accepts any version above the running one
  std::string running_version;  // the installed version
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::function<void()> verifying;  // the download is complete
  std::function<bool()> cancelled;
};
std::string prepare(const fs::path& tree, const Prepare& p);

// Exchanges <tree>.new and <tree> in one step; the previous tree becomes <tree>.old (an older
// .old is deleted first). On a failure the installed tree is put back and UpdateError thrown.
void exchange(const fs::path& tree);
// Exchanges <tree> and <tree>.old (the terminal's rollback). Throws UpdateError without .old.
void rollback(const fs::path& tree);

// Writes swap.sh (0755) into a new `kelvory-update-*` temporary folder and starts it in its own
// session with its output discarded: it waits for `pid` to end, then runs `program` with `args`.
// `handoff`: the page's access token, handed to the successor (a 0600 file beside the script,
// named by KELVORY_HANDOFF in the script's environment) so that an open page keeps working.
// Returns the script's path.
fs::path launch_swap(int pid, const fs::path& program, const std::vector<std::string>& args,
                     const std::string& handoff = "");
// The token a predecessor handed over (the file is deleted and the variable cleared); nullopt
// when there is none or it is not a token.
std::optional<std::string> take_handoff();
// This process's arguments after the program name (from /proc/self/cmdline).
std::vector<std::string> own_arguments();

// Starts the whole update in the background thread "update" for the running tree: stage
// "download" at 0 percent at once. On success: stage "restart" with the new version as detail,
// the swap script started, `on_done` called, and this process ends with status 0 after
// EXIT_DELAY_S. Returns false (and changes nothing) when an update already runs.
bool run(const std::string& url, const std::string& version, std::function<void()> on_done = {},
         const std::string& handoff = "");

// Tests: forget the state.
void reset();

}  // namespace kelvory::update
