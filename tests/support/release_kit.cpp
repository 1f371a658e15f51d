#include "support/release_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvory::testkit {

namespace fs = std::filesystem;

namespace {

std::string b64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          int(raw.size()));
  out.resize(std::size_t(n));
  return out;
}

void write_file(const fs::path& p, const std::string& data, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, mode);
}

}  // namespace

Ed25519Key new_ed25519() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("ed25519 keygen");
  Ed25519Key out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  out.private_pem.assign(data, std::size_t(len));
  BIO_free(bio);
  unsigned char pub[32];
  std::size_t publen = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &publen);
  out.public_b64 = b64(std::string(reinterpret_cast<char*>(pub), publen));
  EVP_PKEY_free(key);
  return out;
}

std::string sign_b64(const Ed25519Key& k, const std::string& data) {
  BIO* bio = BIO_new_mem_buf(k.private_pem.data(), int(k.private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t siglen = sig.size();
  bool ok = key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &siglen,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("ed25519 sign");
  return b64(sig);
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buf(std::max<std::size_t>(1 << 20, 0));
  std::size_t used = 0;
  // Grows the buffer as needed: the archive is written into memory.
  std::size_t cap = 16u << 20;
  for (const auto& e : entries) cap += e.content.size() + 4096;
  buf.resize(cap);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::file:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, la_int64_t(e.content.size()));
        break;
      case ArchiveEntry::dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case ArchiveEntry::symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case ArchiveEntry::hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
      case ArchiveEntry::fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == ArchiveEntry::file && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::vector<ArchiveEntry> release_entries(const std::string& top, const std::string& version, const std::string& key_b64,
                                          const std::string& program) {
  std::string install = "{\"version\": \"" + version + "\", \"update_key\": \"" + key_b64 + "\"}";
  return {{ArchiveEntry::dir, top, "", 0755},
          {ArchiveEntry::file, top + "/kelvory", program, 0755},
          {ArchiveEntry::file, top + "/install.json", install, 0644},
          {ArchiveEntry::dir, top + "/static", "", 0755},
          {ArchiveEntry::file, top + "/static/index.html", "<p>" + version + "</p>", 0644}};
}

void write_tree(const fs::path& dir, const std::string& version, const std::string& key_b64, const std::string& program) {
  using P = fs::perms;
  write_file(dir / "kelvory", program, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  std::string install = "{\"version\": \"" + version + "\"" +
                        (key_b64.empty() ? std::string() : ", \"update_key\": \"" + key_b64 + "\"") + "}";
  write_file(dir / "install.json", install, P::owner_read | P::owner_write | P::group_read | P::others_read);
  write_file(dir / "static" / "index.html", "<p>" + version + "</p>", P::owner_read | P::owner_write | P::group_read | P::others_read);
}

std::string tree_fingerprint(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return "<none>";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, dir).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::ostringstream line;
    line << rel << " " << std::oct << st.st_mode << " ";
    if (S_ISLNK(st.st_mode)) line << "-> " << fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      line << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace kelvory::testkit
