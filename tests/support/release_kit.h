#pragma once
// Release archives for the self-update tests and benchmark: an Ed25519 key pair, signatures in
// the release form (standard Base64), `.tar.gz` archives built entry by entry (including the
// malformed ones an attacker could send), and an install tree on disk.
#include <filesystem>
#include <string>
#include <vector>

namespace kelvory::testkit {

struct Ed25519Key {
  std::string private_pem;
  std::string public_b64;  // raw 32 bytes, standard Base64 (install.json's update_key)
};
Ed25519Key new_ed25519();
// The signature of `data`, standard Base64.
std::string sign_b64(const Ed25519Key& key, const std::string& data);

struct ArchiveEntry {
  enum Kind { file, dir, symlink, hardlink, fifo } kind = file;
  std::string path;     // the name as stored ("app/kelvory", "/etc/x", "app/../x")
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
};
// A gzip-compressed tar of the entries, in order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);
// The entries of a good release: top folder `top` with `kelvory` (the given program text, 0755),
// install.json {version, update_key} and static/index.html.
std::vector<ArchiveEntry> release_entries(const std::string& top, const std::string& version, const std::string& key_b64,
                                          const std::string& program = "#!/bin/sh\necho new\n");

// Writes an install tree at `dir`: kelvory (0755), install.json, static/index.html.
void write_tree(const std::filesystem::path& dir, const std::string& version, const std::string& key_b64,
                const std::string& program = "#!/bin/sh\necho old\n");
// Every file, folder and link below `dir` with its kind, mode and content, one line each: a
// fingerprint that shows any change.
std::string tree_fingerprint(const std::filesystem::path& dir);

}  // namespace kelvory::testkit
