#include "support/wa_backup_fixture.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <plist/plist.h>

#include <fstream>
#include <stdexcept>

#include "core/util/sqlite.h"
#include "core/util/timefmt.h"
#include "sources/wa_backup.h"

namespace kelvory::testkit {

namespace fs = std::filesystem;
namespace crypto = wa_backup::crypto;

namespace {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n));
  return out;
}

crypto::Key random_key() {
  crypto::Key k{};
  RAND_bytes(k.data(), int(k.size()));
  return k;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

std::string tlv(const std::string& tag, const std::string& value) { return tag + be32(uint32_t(value.size())) + value; }

std::string key_text(const crypto::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

std::string plist_bin(plist_t p) {
  char* out = nullptr;
  uint32_t n = 0;
  plist_to_bin(p, &out, &n);
  std::string s(out, n);
  plist_to_bin_free(out);
  plist_free(p);
  return s;
}

// An archived MBFile object: {$archiver, $top: {root: UID 1}, $objects: [$null, file, key, class]}.
std::string file_record(uint64_t size, std::optional<std::string> key) {
  plist_t file = plist_new_dict();
  plist_dict_set_item(file, "Size", plist_new_uint(size));
  plist_dict_set_item(file, "ProtectionClass", plist_new_uint(3));
  plist_dict_set_item(file, "Mode", plist_new_uint(0100644));
  plist_dict_set_item(file, "$class", plist_new_uid(key ? 3 : 2));
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_array_append_item(objects, file);
  if (key) {
    plist_dict_set_item(file, "EncryptionKey", plist_new_uid(2));
    plist_t data = plist_new_dict();
    plist_dict_set_item(data, "NS.data", plist_new_data(key->data(), key->size()));
    plist_dict_set_item(data, "$class", plist_new_uid(4));
    plist_array_append_item(objects, data);
  }
  plist_t cls = plist_new_dict();
  plist_t names = plist_new_array();
  plist_array_append_item(names, plist_new_string("MBFile"));
  plist_array_append_item(names, plist_new_string("NSObject"));
  plist_dict_set_item(cls, "$classes", names);
  plist_dict_set_item(cls, "$classname", plist_new_string("MBFile"));
  plist_array_append_item(objects, cls);
  if (key) {
    plist_t dcls = plist_new_dict();
    plist_t dn = plist_new_array();
    plist_array_append_item(dn, plist_new_string("NSMutableData"));
    plist_array_append_item(dn, plist_new_string("NSObject"));
    plist_dict_set_item(dcls, "$classes", dn);
    plist_dict_set_item(dcls, "$classname", plist_new_string("NSMutableData"));
    plist_array_append_item(objects, dcls);
  }
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  return plist_bin(root);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

std::string backup_file_id(const std::string& domain, const std::string& rel) {
  std::string in = domain + "-" + rel;
  unsigned char md[20];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

int make_backup(const fs::path& container, const fs::path& backup, const BackupOptions& opts) {
  fs::create_directories(backup);
  const bool enc = opts.password.has_value();
  const double at = opts.at > 0 ? opts.at : timefmt::now();

  // Keys: a passcode key from the password, class keys 1..4 wrapped with it (WRAP bit 2).
  std::map<uint32_t, crypto::Key> class_keys;
  std::string keybag;
  if (enc) {
    std::string salt = random_bytes(20), dpsl = random_bytes(20);
    crypto::Key pk = crypto::passcode_key(*opts.password, dpsl, opts.dpic, salt, opts.iter);
    keybag += tlv("VERS", be32(3)) + tlv("TYPE", be32(1)) + tlv("UUID", random_bytes(16)) +
              tlv("HMCK", random_bytes(40)) + tlv("WRAP", be32(0)) + tlv("SALT", salt) + tlv("ITER", be32(opts.iter)) +
              tlv("DPWT", be32(1)) + tlv("DPIC", be32(opts.dpic)) + tlv("DPSL", dpsl);
    for (uint32_t cls = 1; cls <= 4; ++cls) {
      crypto::Key ck = random_key();
      class_keys[cls] = ck;
      keybag += tlv("UUID", random_bytes(16)) + tlv("CLAS", be32(cls)) + tlv("WRAP", be32(3)) + tlv("KTYP", be32(0)) +
                tlv("WPKY", crypto::wrap(pk, key_text(ck)));
    }
  }

  // Rows: every file of the container, then the extra ones.
  std::vector<BackupOptions::Row> rows;
  std::vector<fs::path> sources;
  int wa_files = 0;
  for (auto it = fs::recursive_directory_iterator(container); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    rows.push_back({wa_backup::WA_DOMAIN, it->path().lexically_relative(container).generic_string(), ""});
    sources.push_back(it->path());
    ++wa_files;
  }
  for (const auto& r : opts.extra) {
    rows.push_back(r);
    sources.emplace_back();
  }

  fs::path db_path = backup / (enc ? "Manifest.db.plain" : "Manifest.db");
  fs::remove(db_path);
  {
    sqlite::Db db(db_path);
    db.exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
            "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);");
    sqlite::Transaction tx(db);
    auto ins = db.prepare("INSERT OR REPLACE INTO Files VALUES (?1, ?2, ?3, ?4, ?5)");
    // A folder row of the domain, as real manifests have.
    std::string dir_id = backup_file_id(wa_backup::WA_DOMAIN, "Message");
    std::string dir_rec = file_record(0, std::nullopt);
    ins.bind_all(dir_id, wa_backup::WA_DOMAIN, "Message", 2);
    ins.bind_blob(5, dir_rec.data(), dir_rec.size());
    ins.run();
    ins.reset();
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      std::string bytes = sources[i].empty() ? r.bytes : read_all(sources[i]);
      std::string id = backup_file_id(r.domain, r.rel);
      std::optional<std::string> key;
      std::string stored = bytes;
      if (enc) {
        crypto::Key fk = random_key();
        key = le32(3) + crypto::wrap(class_keys[3], key_text(fk));
        stored = crypto::cbc_encrypt(fk, bytes);
      }
      write_all(backup / id.substr(0, 2) / id, stored);
      std::string rec = file_record(bytes.size(), key);
      ins.bind_all(id, r.domain, r.rel, 1);
      ins.bind_blob(5, rec.data(), rec.size());
      ins.run();
      ins.reset();
    }
    tx.commit();
  }

  plist_t m = plist_new_dict();
  plist_dict_set_item(m, "IsEncrypted", plist_new_bool(enc));
  plist_dict_set_item(m, "Version", plist_new_string("10.0"));
  plist_dict_set_item(m, "Date", plist_new_date(int32_t(at - 978307200), 0));
  plist_t lockdown = plist_new_dict();
  plist_dict_set_item(lockdown, "DeviceName", plist_new_string(opts.device_name.c_str()));
  plist_dict_set_item(m, "Lockdown", lockdown);
  if (enc) {
    crypto::Key mk = random_key();
    std::string manifest_key = le32(4) + crypto::wrap(class_keys[4], key_text(mk));
    plist_dict_set_item(m, "BackupKeyBag", plist_new_data(keybag.data(), keybag.size()));
    plist_dict_set_item(m, "ManifestKey", plist_new_data(manifest_key.data(), manifest_key.size()));
    write_all(backup / "Manifest.db", crypto::cbc_encrypt(mk, read_all(db_path)));
    fs::remove(db_path);
  }
  write_all(backup / "Manifest.plist", plist_bin(m));
  return wa_files;
}

}  // namespace kelvory::testkit
