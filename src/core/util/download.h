#pragma once
// Resumable download of one large file (the speech model, the embedding model) into a target
// path through a sibling ".part" file.
//
// The body is written in CHUNK pieces; a transfer that goes silent for `stall_timeout` seconds
// ends, keeping what arrived, and the next call resumes from there with a Range request (a 416
// answer starts the file over from zero). Before the .part becomes the target, its byte count
// must equal the declared length, its SHA-256 must equal the one the host declares for the file
// (X-Linked-Etag, else an ETag of 64 hex digits), and `verify` must accept it. Bytes that cannot
// be the file (a wrong range, too many bytes, a checksum mismatch, a failed check) are deleted.
//
// Safe from any thread; two calls on the same target at once are the caller's to avoid.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/errors.h"

namespace kelvory::download {

namespace fs = std::filesystem;

inline constexpr const char* USER_AGENT = "KelvoryAssistant";
inline constexpr std::size_t CHUNK = 1u << 20;
inline constexpr double STALL_TIMEOUT = 60;  // seconds without a byte

// A download that failed in a way that left bytes that cannot belong to the file (they were
// deleted), or a failed check.
class DownloadError : public Error {
 public:
  DownloadError(const std::string& what, bool drop_part) : Error(what), drop_part(drop_part) {}
  const char* type() const noexcept override { return "DownloadError"; }
  bool drop_part;
};

struct Options {
  double stall_timeout = STALL_TIMEOUT;
  // Length assumed when the host declares none (0: unknown; then any length is taken).
  std::uint64_t expected_size = 0;
  // After each chunk written and once when the body starts: bytes in the .part and the file's
  // total length (0 when unknown).
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Called with the complete .part before the rename; throws to reject it (the .part is then
  // deleted and the error propagates).
  std::function<void(const fs::path& part)> verify;
};

// target with its extension replaced by ".part" ("model.onnx" -> "model.part").
fs::path part_path(const fs::path& target);

// Downloads `url` into `target` (its folder is created). Throws HttpError, Timeout, IoError or
// DownloadError ("checksum mismatch", ...); on failure the target is never written.
void fetch(const std::string& url, const fs::path& target, const Options& opts = {});

// SHA-256 of a file as 64 lower-case hex digits. Throws IoError.
std::string sha256_file(const fs::path& file);

// The SHA-256 a host declares for the file in these answer headers (names lower-case):
// X-Linked-Etag, else ETag, when it is 64 hex digits (quotes and a weak mark removed); "" otherwise.
std::string declared_sha256(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kelvory::download
