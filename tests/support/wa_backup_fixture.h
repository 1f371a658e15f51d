#pragma once
// An iPhone backup folder written by code around a WhatsApp container (see wa_fixture.h): every
// file of the container becomes a row of the WhatsApp group domain in Manifest.db with its bytes
// at <xx>/<fileID>, beside a row of another app that must never be read. Plain or encrypted
// (key bag, class keys, per-file keys, AES-256-CBC), with our own code.
//
//   testkit::WaFixture wa(dir / "wa");  ...  wa.close();
//   testkit::BackupOptions opts;  opts.password = "secret";
//   testkit::make_backup(wa.container(), dir / "00008030-ABC", opts);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvory::testkit {

struct BackupOptions {
  std::optional<std::string> password;  // encrypted when given
  uint32_t dpic = 10;                    // PBKDF2-SHA256 rounds (real backups use far more)
  uint32_t iter = 10;                    // PBKDF2-SHA1 rounds
  double at = 0;                         // backup time (Unix seconds); 0 = now
  std::string device_name = "iPhone";
  struct Row {
    std::string domain, rel, bytes;
  };
  std::vector<Row> extra;                // more manifest rows (any domain, any path)
};

// Writes the backup folder `backup` from the files under `container`. Returns the number of
// WhatsApp files written.
int make_backup(const std::filesystem::path& container, const std::filesystem::path& backup, const BackupOptions& opts = {});

// The fileID of a manifest row: SHA-1 of "<domain>-<relativePath>" in hex.
std::string backup_file_id(const std::string& domain, const std::string& rel);

}  // namespace kelvory::testkit
