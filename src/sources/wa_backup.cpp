/*
 * Copies the files of one backup domain out of a device backup folder into a private container
 * folder, decrypting them first when the backup is encrypted. extract drives the run: inspect
 * reads Manifest.plist and Info.plist; for encrypted backups the key bag is parsed and unlocked
 * with the password into per-class keys, and Manifest.db is decrypted into a staging file. The
 * Files rows of that database are then filtered and checked by safe_relative and _hex40, and each
 * file is either decrypted with its own unwrapped key or hard-linked or copied. All writing
 * happens in a hidden fresh folder that a Cleanup guard removes on any throw; only after the chat
 * database passes a quick check and the meta file is written does _swap_in put it in place of the
 * device's container. Key material is held in Wipe and WipeKeys guards, so it is cleansed on every
 * exit path.
 */
#include "sources/wa_backup.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/sqlite.h"
#include "core/util/timefmt.h"

namespace kelvory::wa_backup {

namespace {

constexpr double MAC_EPOCH = 978307200;  // plist dates count from 2001-01-01

// ---- property lists

struct PlistFree {
  // Plist owns the root node returned by the parser, and freeing it frees its children, so the
  // plist_t values that _item returns are borrowed and stay valid only while the owning Plist
  // lives.
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Uses the binary parser when the data is at least 8 bytes and starts with the "bplist" magic, and
// the text parser otherwise. On a parse failure p stays null, so the result may hold null; _item
// treats a null dictionary as empty, so callers can chain lookups on it unchecked.
Plist _parse_plist(std::string_view data) {
  plist_t p = nullptr;
  if (data.size() >= 8 && data.substr(0, 6) == "bplist") plist_from_bin(data.data(), uint32_t(data.size()), &p);
  else plist_from_memory(data.data(), uint32_t(data.size()), &p);
  return Plist(p);
}

// Returns null for a null or non-dictionary node, which lets lookups nest, as in _item(_item(p,
// "Lockdown"), "DeviceName"), with no check at each level.
plist_t _item(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

// Each typed reader returns nullopt (or false for _bool) for a missing node or one of another
// type, so a wrong type reads as absent rather than as an error. The library's buffer is copied
// and then freed; a null buffer yields an empty string, not nullopt.
std::optional<std::string> _data(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* v = nullptr;
  uint64_t n = 0;
  plist_get_data_val(node, &v, &n);
  std::string out(v ? v : "", v ? size_t(n) : 0);
  free(v);
  return out;
}

std::optional<std::string> _string(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* v = nullptr;
  plist_get_string_val(node, &v);
  std::string out(v ? v : "");
  free(v);
  return out;
}

std::optional<uint64_t> _uint(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

// Adds MAC_EPOCH to turn the plist time into Unix seconds; for example sec 0 and usec 500000 give
// 978307200.5.
std::optional<double> _date(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  return MAC_EPOCH + sec + usec / 1e6;
}

bool _bool(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

// Reads in 64 KiB chunks and returns nullopt once more than max bytes (64 MiB by default) have
// been read, so callers see an oversized file the same way as an unreadable one. The gcount test
// keeps the final partial chunk, because the read that hits end of file fails but still fills the
// buffer.
std::optional<std::string> _read_file(const fs::path& p, size_t max = 64u << 20) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, size_t(in.gcount()));
    if (out.size() > max) return std::nullopt;
  }
  return out;
}

// ---- the archived file record of a manifest row (an archived MBFile object)

struct FileRecord {
  // The plain length of the file; it cuts decrypted output to size and is checked against the size
  // of unencrypted copies.
  std::optional<uint64_t> size;
  std::optional<uint32_t> protection;
  std::optional<std::string> key;  // 4-byte little-endian class + wrapped key
};

// The blob is a keyed archive: "$objects" is a flat array, and other nodes point into it by UID
// references, which deref resolves; an out-of-range UID becomes null. The root comes from
// "$top"/"root", or from object 1 when that is missing. EncryptionKey may be a dictionary that
// holds the bytes under "NS.data", which needs one more deref. Any missing part leaves its field
// empty instead of throwing, and extract then decides whether that is fatal.
FileRecord _file_record(std::string_view blob) {
  FileRecord r;
  if (blob.empty()) return r;
  Plist p = _parse_plist(blob);
  plist_t objects = _item(p.get(), "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY) return r;
  auto deref = [&](plist_t node) -> plist_t {
    if (node && plist_get_node_type(node) == PLIST_UID) {
      uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      if (uid >= plist_array_get_size(objects)) return nullptr;
      return plist_array_get_item(objects, uint32_t(uid));
    }
    return node;
  };
  plist_t root = deref(_item(_item(p.get(), "$top"), "root"));
  if (!root) root = plist_array_get_size(objects) > 1 ? plist_array_get_item(objects, 1) : nullptr;
  if (!root || plist_get_node_type(root) != PLIST_DICT) return r;
  r.size = _uint(_item(root, "Size"));
  if (auto pc = _uint(_item(root, "ProtectionClass"))) r.protection = uint32_t(*pc);
  plist_t k = deref(_item(root, "EncryptionKey"));
  if (k && plist_get_node_type(k) == PLIST_DICT) k = deref(_item(k, "NS.data"));
  r.key = _data(k);
  return r;
}

// ---- folders and files

std::string _clean_device(const std::string& name) {
  // Keeps only letters, digits, '-', '_' and '.', then strips leading dots so the result can be
  // neither hidden nor "..". It caps the length at 80 and falls back to "device" when nothing is
  // left. Example: "../ab c" keeps "..abc", and stripping the dots gives "abc".
  std::string out;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') out += c;
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.size() > 80) out.resize(80);
  return out.empty() ? "device" : out;
}

// extract builds the source path from the first two characters of the id and the whole id, so
// requiring exactly 40 hex digits keeps that path a plain two-level name inside the backup.
bool _hex40(std::string_view id) {
  if (id.size() != 40) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

void _mkdirs(const fs::path& root, const fs::path& dir) {
  // Every folder below `root` is created by us, 0700; the tree is new, so nothing in it can be a
  // link made by someone else.
  fs::path cur = root;
  // lexically_relative yields each component of dir below root; for root/a/b the loop creates
  // root/a and then root/a/b. EEXIST is accepted, so calling this again for a parent that is
  // already there is harmless.
  for (const auto& part : dir.lexically_relative(root)) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      throw BackupError("io", "cannot create a folder: " + std::string(std::strerror(errno)));
  }
}

// The wiped-on-exit holder of keys.
template <class T>
struct Wipe {
  // Holds a reference, so the caller's own key is cleansed when the guard leaves scope, including
  // during unwinding from a throw.
  T& v;
  ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
};

// The context is freed on every return and throw path of the cipher helpers.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

const unsigned char ZERO_IV[16] = {0};

// Decrypts `src` into `dst` (0600), cut to `size` when given; false when the file's length is not
// whole blocks or shorter than `size`.
bool _decrypt_file(const fs::path& src, const fs::path& dst, const crypto::Key& key, std::optional<uint64_t> size,
                   int64_t& bytes) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return false;
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw BackupError("io", "cannot write a file: " + std::string(std::strerror(errno)));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  CipherCtx ctx;
  EVP_DecryptInit_ex(ctx.c, EVP_aes_256_cbc(), nullptr, key.data(), ZERO_IV);
  // Padding is switched off so the library neither fails on nor strips padding; the code handles
  // the final block itself, cutting it to size when the size is known and removing PKCS#7 padding
  // otherwise.
  EVP_CIPHER_CTX_set_padding(ctx.c, 0);
  std::vector<char> buf(CHUNK);
  // Spare room beyond CHUNK covers the block the context may carry from one update into the next.
  std::vector<unsigned char> out(CHUNK + 32);
  uint64_t written = 0, read_total = 0;
  std::string tail;  // the last block, held back to strip its padding when no size is given
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    size_t n = size_t(in.gcount());
    read_total += n;
    int len = 0;
    if (EVP_DecryptUpdate(ctx.c, out.data(), &len, reinterpret_cast<unsigned char*>(buf.data()), int(n)) != 1)
      return false;
    std::string_view chunk(reinterpret_cast<char*>(out.data()), size_t(len));
    std::string pending = tail + std::string(chunk);
    // The last 16 decrypted bytes are always held back in tail and only what precedes them is
    // written, so when the loop ends tail holds the final block. Example: 48 decrypted bytes write
    // 32 and keep 16.
    size_t keep = std::min<size_t>(16, pending.size());
    tail = pending.substr(pending.size() - keep);
    std::string_view emit(pending.data(), pending.size() - keep);
    // With a known size, output is capped at the bytes still owed, size minus written, so padding
    // never reaches the file. Example: size 20, with 32 bytes ready, writes 20 and then caps
    // everything after it to 0.
    if (size) emit = emit.substr(0, size_t(std::min<uint64_t>(emit.size(), *size > written ? *size - written : 0)));
    if (!emit.empty() && ::write(fd, emit.data(), emit.size()) != ssize_t(emit.size()))
      throw BackupError("io", "cannot write a file: " + std::string(std::strerror(errno)));
    written += emit.size();
  }
  // Ciphertext must be whole 16-byte blocks; any other length fails.
  if (read_total % 16 != 0) return false;
  std::string_view last(tail);
  if (size) {
    last = last.substr(0, size_t(std::min<uint64_t>(last.size(), *size > written ? *size - written : 0)));
  } else if (!last.empty()) {
    // The last byte gives the padding length, which must be 1 to 16 and no longer than the held
    // block; a byte of 4 removes 4 bytes.
    unsigned pad = static_cast<unsigned char>(last.back());
    if (pad == 0 || pad > 16 || pad > last.size()) return false;
    last.remove_suffix(pad);
  }
  if (!last.empty() && ::write(fd, last.data(), last.size()) != ssize_t(last.size()))
    throw BackupError("io", "cannot write a file: " + std::string(std::strerror(errno)));
  written += last.size();
  bytes += int64_t(written);
  // Without a size, success depends only on the checks above; with one, a file that decrypts to
  // fewer bytes than the record says gives false. bytes has already been increased in either case.
  return !size || written == *size;
}

// Hard link where the file system allows, else a copy (0600).
bool _link_or_copy(const fs::path& src, const fs::path& dst) {
  // Returns true only for a hard link, which extract counts in res.linked. copy_file with default
  // options fails when dst already exists, and that failure throws.
  if (::link(src.c_str(), dst.c_str()) == 0) return true;
  std::error_code ec;
  fs::copy_file(src, dst, ec);
  if (ec) throw BackupError("io", "cannot copy a file: " + ec.message());
  ::chmod(dst.c_str(), 0600);
  return false;
}

// The process id together with this counter gives each fresh folder a distinct name across
// concurrent runs in this process and across processes.
std::atomic<unsigned> g_seq{0};

// Puts `fresh` in place of `final`: an exchange of the two folders when `final` exists, so that
// there is no moment without a container; the old tree is then removed.
void _swap_in(const fs::path& fresh, const fs::path& final) {
  // After a successful exchange, the `fresh` path names the previous container, which is why it is
  // removed next.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, final.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ec;
    fs::remove_all(fresh, ec);  // the old container
    return;
  }
  // ENOENT means there is no container yet, so a plain rename is enough.
  if (errno == ENOENT) {
    if (::rename(fresh.c_str(), final.c_str()) == 0) return;
  } else if (errno == EINVAL || errno == ENOSYS) {
    // No exchange on this file system: move the old one aside first.
    fs::path old = final;
    old += ".old";
    std::error_code ec;
    // Clears a leftover ".old" from an earlier run, because renaming a folder onto a non-empty
    // folder fails.
    fs::remove_all(old, ec);
    // Between these two renames no container exists at `final`. If either rename fails, control
    // reaches the throw with errno from that rename.
    if (::rename(final.c_str(), old.c_str()) == 0 && ::rename(fresh.c_str(), final.c_str()) == 0) {
      fs::remove_all(old, ec);
      return;
    }
  }
  throw BackupError("io", "cannot replace the container: " + std::string(std::strerror(errno)));
}

}  // namespace

// ---- cryptography

namespace crypto {

// Derives the key in two stages: PBKDF2-HMAC-SHA256 over the password with DPSL and DPIC rounds,
// then PBKDF2-HMAC-SHA1 over that result with SALT and ITER rounds. The intermediate key is
// cleansed by the guard even when the second stage throws.
Key passcode_key(std::string_view password, std::string_view dpsl, uint32_t dpic, std::string_view salt, uint32_t iter) {
  Key first{}, out{};
  Wipe<Key> w{first};
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(dpsl.data()),
                        int(dpsl.size()), int(dpic), EVP_sha256(), int(first.size()), first.data()) != 1 ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(first.data()), int(first.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), int(iter), EVP_sha1(),
                        int(out.size()), out.data()) != 1)
    throw BackupError("io", "key derivation failed");
  return out;
}

std::string wrap(const Key& kek, std::string_view key) {
  CipherCtx ctx;
  // The library refuses the AES key-wrap mode unless this flag is set on the context.
  EVP_CIPHER_CTX_set_flags(ctx.c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Wrapping adds one 8-byte check block, so key.size() + 16 leaves room, and the resize trims the
  // string to what was produced.
  std::string out(key.size() + 16, '\0');
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.c, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(key.data()), int(key.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
    throw BackupError("io", "key wrap failed");
  out.resize(size_t(len + fin));
  return out;
}

std::optional<std::string> unwrap(const Key& kek, std::string_view wrapped) {
  // Wrapped keys are whole 8-byte blocks and at least 24 bytes long (a 16-byte key plus the check
  // block), so other lengths are refused before the library is called. A failed integrity check,
  // as with a wrong key-encryption key, also yields nullopt after the buffer is cleansed; unlock
  // reads this as a wrong password.
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
  CipherCtx ctx;
  EVP_CIPHER_CTX_set_flags(ctx.c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  std::string out(wrapped.size(), '\0');
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.c, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(wrapped.data()), int(wrapped.size())) <= 0 ||
      EVP_DecryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(size_t(len + fin));
  return out;
}

// CBC with PKCS#7 padding and a fixed IV; padding adds at most one block, which the extra 32 bytes
// cover.
std::string cbc_encrypt(const Key& key, std::string_view plain) {
  CipherCtx ctx;
  std::string out(plain.size() + 32, '\0');
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.c, EVP_aes_256_cbc(), nullptr, key.data(), ZERO_IV) != 1 ||
      EVP_EncryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
    throw BackupError("io", "encryption failed");
  out.resize(size_t(len + fin));
  return out;
}

// Reads up to four bytes big-endian, and a shorter input gives a smaller value: bytes 00 00 01 00
// give 256, and 01 02 alone give 258.
static uint32_t _be32(std::string_view s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < s.size(); ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// The key bag is a run of records, each a 4-byte tag, a 4-byte big-endian length and then the
// value. Records before the second UUID fill head. After that, CLAS, WRAP and WPKY fill the
// current class key, which flush stores under its class number when the next UUID or the end
// arrives; a class key with no CLAS is dropped, and a repeated class number overwrites the earlier
// one.
Keybag parse_keybag(std::string_view blob) {
  Keybag kb;
  std::optional<uint32_t> current_class;
  Keybag::ClassKey current;
  bool in_classes = false;
  auto flush = [&] {
    if (current_class) kb.classes[*current_class] = current;
    current_class.reset();
    current = {};
  };
  size_t i = 0;
  while (i + 8 <= blob.size()) {
    std::string tag(blob.substr(i, 4));
    uint32_t len = _be32(blob.substr(i + 4, 4));
    // The loop condition guarantees i + 8 <= size, so this subtraction cannot wrap, and unlike i +
    // 8 + len it cannot overflow.
    if (len > blob.size() - i - 8) throw BackupError("damaged", "the key bag is cut short");
    std::string_view value = blob.substr(i + 8, len);
    i += 8 + len;
    if (tag == "UUID" && kb.head.count("UUID")) {
      // A second UUID opens the first class key; every further one the next.
      flush();
      in_classes = true;
      continue;
    }
    if (!in_classes) {
      kb.head[tag] = std::string(value);
    } else if (tag == "CLAS") {
      current_class = _be32(value);
    } else if (tag == "WRAP") {
      current.wrap = _be32(value);
    } else if (tag == "WPKY") {
      current.wpky = std::string(value);
    }
  }
  // Leftover bytes, too few for a record header, mean the bag was truncated.
  if (i != blob.size()) throw BackupError("damaged", "the key bag is cut short");
  flush();
  // unlock reads these four head entries with at(), so their presence is checked here.
  for (const char* need : {"SALT", "ITER", "DPSL", "DPIC"})
    if (!kb.head.count(need)) throw BackupError("damaged", std::string("the key bag lacks ") + need);
  return kb;
}

// Unwraps the WPKY of each class whose WRAP value has bit 2 set with the passcode key; other
// classes are skipped. Any unwrap failure or a result that is not 32 bytes is reported as a wrong
// password, after the keys already unwrapped are cleansed. A bag in which no class qualifies is
// reported as damaged.
std::map<uint32_t, Key> unlock(const Keybag& kb, std::string_view password) {
  Key pk = passcode_key(password, kb.head.at("DPSL"), _be32(kb.head.at("DPIC")), kb.head.at("SALT"),
                        _be32(kb.head.at("ITER")));
  Wipe<Key> w{pk};
  std::map<uint32_t, Key> out;
  bool any = false;
  for (const auto& [cls, ck] : kb.classes) {
    if (!(ck.wrap & 2)) continue;  // only classes wrapped with the passcode key
    any = true;
    auto k = unwrap(pk, ck.wpky);
    if (!k || k->size() != 32) {
      for (auto& [c, key] : out) OPENSSL_cleanse(key.data(), key.size());
      throw BackupError("wrong_password", "wrong backup password");
    }
    Key key{};
    std::memcpy(key.data(), k->data(), 32);
    OPENSSL_cleanse(k->data(), k->size());
    out[cls] = key;
  }
  if (!any) throw BackupError("damaged", "the key bag holds no keys");
  return out;
}

}  // namespace crypto

// ---- public

bool safe_relative(std::string_view rel) {
  // Rejects empty and absolute paths, paths over 1024 characters, NUL and backslash, and any
  // empty, "." or ".." component. Because the loop runs while start <= size, a trailing slash
  // yields one final empty part, so "a/" fails, as do "a//b" and "a/./b".
  if (rel.empty() || rel.front() == '/' || rel.size() > 1024) return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

fs::path default_root() { return paths::DATA / CONTAINER_DIR; }

Info inspect(const fs::path& backup) {
  auto manifest = _read_file(backup / "Manifest.plist");
  if (!manifest) throw BackupError("not_a_backup", "no Manifest.plist in the folder");
  Plist p = _parse_plist(*manifest);
  if (!p || plist_get_node_type(p.get()) != PLIST_DICT) throw BackupError("not_a_backup", "Manifest.plist is unreadable");
  std::error_code ec;
  if (!fs::is_regular_file(backup / "Manifest.db", ec)) throw BackupError("not_a_backup", "no Manifest.db in the folder");
  Info info;
  info.encrypted = _bool(_item(p.get(), "IsEncrypted"));
  fs::path abs = fs::absolute(backup).lexically_normal();
  // A trailing slash leaves lexically_normal with an empty filename, so "/b/X/" is taken as
  // "/b/X", and the device becomes "X".
  if (abs.filename().empty()) abs = abs.parent_path();
  info.device = _clean_device(abs.filename().string());
  if (auto n = _string(_item(_item(p.get(), "Lockdown"), "DeviceName"))) info.name = *n;
  if (auto d = _date(_item(p.get(), "Date"))) info.at = *d;
  if (auto inf = _read_file(backup / "Info.plist")) {
    Plist ip = _parse_plist(*inf);
    if (auto n = _string(_item(ip.get(), "Device Name")); n && info.name.empty()) info.name = *n;
    if (auto d = _date(_item(ip.get(), "Last Backup Date"))) info.at = std::max(info.at, *d);
  }
  if (info.at <= 0) {
    auto t = fs::last_write_time(backup / "Manifest.db", ec);
    if (!ec)
      info.at = double(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(t).time_since_epoch())
                           .count());
  }
  return info;
}

// Returns the meta only when it parses as an object with a numeric "at"; parse errors are caught
// and give nullopt, so newest_container counts such a folder as dated 0.
std::optional<json> container_meta(const fs::path& container) {
  auto text = json_store::read_text(container / META_FILE);
  if (!text) return std::nullopt;
  try {
    json j = json_store::parse(*text);
    if (j.is_object() && j.contains("at") && j["at"].is_number()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Skips hidden names, which include in-progress ".<device>.new-…" folders, and folders without
// ChatStorage.sqlite, then picks the greatest "at". Starting at -1 lets a folder without meta (at
// 0) still win, a tie keeps the first folder the iteration meets, and an unreadable root gives
// nullopt.
std::optional<fs::path> newest_container(const std::optional<fs::path>& root) {
  fs::path r = root ? *root : default_root();
  std::error_code ec;
  std::optional<fs::path> best;
  double best_at = -1;
  for (fs::directory_iterator it(r, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !it->is_directory(ec)) continue;
    if (!fs::is_regular_file(it->path() / "ChatStorage.sqlite", ec)) continue;
    auto meta = container_meta(it->path());
    double at = meta ? (*meta)["at"].get<double>() : 0;
    if (at > best_at) {
      best_at = at;
      best = it->path();
    }
  }
  return best;
}

Result extract(const fs::path& backup, const Options& opt) {
  Info info = inspect(backup);
  // An encrypted backup without a non-empty password fails before anything is written.
  if (info.encrypted && (!opt.password || opt.password->empty()))
    throw BackupError("password_needed", "the backup is encrypted");
  fs::path root = opt.root ? *opt.root : default_root();
  json_store::make_private_dir(root);
  fs::path final = root / info.device;
  fs::path fresh = root / fmt::format(".{}.new-{}-{}", info.device, ::getpid(), g_seq++);
  std::error_code ec;
  // Removes any leftover under the same name so that mkdir can create the folder new.
  fs::remove_all(fresh, ec);
  if (::mkdir(fresh.c_str(), 0700) != 0) throw BackupError("io", "cannot create a folder: " + std::string(std::strerror(errno)));
  struct Cleanup {
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      std::error_code e;
      if (!keep) fs::remove_all(dir, e);
    }
  } cleanup{fresh};

  // Keys: the class keys from the key bag, the manifest database decrypted into the new tree's
  // side (removed with it).
  std::map<uint32_t, crypto::Key> class_keys;
  // Declared after class_keys, so it is destroyed first and cleanses the keys while the map still
  // holds them.
  struct WipeKeys {
    std::map<uint32_t, crypto::Key>& m;
    ~WipeKeys() {
      for (auto& [c, k] : m) OPENSSL_cleanse(k.data(), k.size());
    }
  } wipe_keys{class_keys};
  fs::path manifest_db = backup / "Manifest.db";
  fs::path staging = fresh / ".manifest";
  if (info.encrypted) {
    Plist p = _parse_plist(*_read_file(backup / "Manifest.plist"));
    auto bag = _data(_item(p.get(), "BackupKeyBag"));
    auto mkey = _data(_item(p.get(), "ManifestKey"));
    // ManifestKey is a 4-byte little-endian class number followed by a wrapped key of at least 24
    // bytes; bytes 03 00 00 00 select class 3.
    if (!bag || !mkey || mkey->size() < 4 + 24) throw BackupError("damaged", "Manifest.plist lacks its keys");
    class_keys = crypto::unlock(crypto::parse_keybag(*bag), *opt.password);
    uint32_t cls = uint32_t(static_cast<unsigned char>((*mkey)[0])) | uint32_t(static_cast<unsigned char>((*mkey)[1])) << 8 |
                   uint32_t(static_cast<unsigned char>((*mkey)[2])) << 16 | uint32_t(static_cast<unsigned char>((*mkey)[3])) << 24;
    auto ck = class_keys.find(cls);
    if (ck == class_keys.end()) throw BackupError("damaged", "the manifest's key class is missing");
    auto k = crypto::unwrap(ck->second, std::string_view(*mkey).substr(4));
    if (!k || k->size() != 32) throw BackupError("wrong_password", "wrong backup password");
    crypto::Key key{};
    std::memcpy(key.data(), k->data(), 32);
    OPENSSL_cleanse(k->data(), k->size());
    Wipe<crypto::Key> w{key};
    // Staging lives inside fresh so that Cleanup removes it on failure; it is deleted explicitly
    // once the rows are read.
    _mkdirs(fresh, staging);
    manifest_db = staging / "Manifest.db";
    int64_t ignored = 0;
    // No size is known for the manifest, so padding is stripped from its last block.
    if (!_decrypt_file(backup / "Manifest.db", manifest_db, key, std::nullopt, ignored))
      throw BackupError("damaged", "Manifest.db does not decrypt");
  }

  struct Row {
    std::string id, rel;
    FileRecord rec;
  };
  std::vector<Row> rows;
  try {
    sqlite::Options so;
    so.read_only = true;
    sqlite::Db db(manifest_db, so);
    auto st = db.prepare("SELECT fileID, relativePath, flags, file FROM Files WHERE domain = ?1");
    st.bind(1, WA_DOMAIN);
    while (st.step()) {
      if (st.is_null(1) || st.col_int(2) != 1) continue;  // folders (2) and links (4) are not taken
      Row r{st.col_text(0), st.col_text(1), {}};
      // META_FILE is the container's own meta file, so a row with that path is rejected. All rows
      // are checked before any file is written, so one bad row stops the run before copying
      // begins.
      if (!safe_relative(r.rel) || r.rel == META_FILE)
        throw BackupError("unsafe_path", "a manifest row leaves the WhatsApp folder");
      if (!_hex40(r.id)) throw BackupError("damaged", "a manifest row has a malformed file id");
      r.rec = _file_record(st.col_blob(3));
      rows.push_back(std::move(r));
    }
  } catch (const sqlite::DbError& e) {
    // The password already proved right on the key bag: an unreadable manifest is a damaged one.
    throw BackupError("damaged", std::string("Manifest.db is unreadable: ") + e.what());
  }
  fs::remove_all(staging, ec);
  // ChatStorage.sqlite must appear at the top of the domain; otherwise there is nothing worth
  // installing.
  bool has_db = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.rel == "ChatStorage.sqlite"; });
  if (!has_db) throw BackupError("no_whatsapp", "the backup holds no WhatsApp database");

  Result res;
  res.device = info.device;
  res.at = info.at;
  // Progress is reported once at the start, then every 256 files and at the last file.
  Progress pr{0, int64_t(rows.size())};
  if (opt.progress) opt.progress(pr);
  for (const Row& r : rows) {
    if (opt.cancelled && opt.cancelled()) throw BackupError("cancelled", "stopped");
    // The backup stores each file under a folder named by the first two characters of its id.
    // lstat with S_ISREG refuses links and anything that is not a regular file.
    fs::path src = backup / r.id.substr(0, 2) / r.id;
    struct stat sst {};
    if (::lstat(src.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode))
      throw BackupError("damaged", "a WhatsApp file is missing from the backup");
    fs::path dst = fresh / r.rel;
    // safe_relative has already excluded "..", so every parent created here lies inside fresh.
    _mkdirs(fresh, dst.parent_path());
    if (info.encrypted) {
      // The per-file key has the same layout as ManifestKey: the class in 4 little-endian bytes,
      // then the wrapped key.
      if (!r.rec.key || r.rec.key->size() < 4 + 24) throw BackupError("damaged", "a file record lacks its key");
      const std::string& ek = *r.rec.key;
      uint32_t cls = uint32_t(static_cast<unsigned char>(ek[0])) | uint32_t(static_cast<unsigned char>(ek[1])) << 8 |
                     uint32_t(static_cast<unsigned char>(ek[2])) << 16 | uint32_t(static_cast<unsigned char>(ek[3])) << 24;
      auto ck = class_keys.find(cls);
      if (ck == class_keys.end()) throw BackupError("damaged", "a file's key class is missing");
      auto k = crypto::unwrap(ck->second, std::string_view(ek).substr(4));
      if (!k || k->size() != 32) throw BackupError("damaged", "a file key does not unwrap");
      crypto::Key key{};
      std::memcpy(key.data(), k->data(), 32);
      OPENSSL_cleanse(k->data(), k->size());
      Wipe<crypto::Key> w{key};
      if (!_decrypt_file(src, dst, key, r.rec.size, res.bytes)) throw BackupError("damaged", "a WhatsApp file is cut short");
    } else {
      // Plain files must match the recorded size exactly before they are linked or copied.
      if (r.rec.size && uint64_t(sst.st_size) != *r.rec.size) throw BackupError("damaged", "a WhatsApp file is cut short");
      if (_link_or_copy(src, dst)) ++res.linked;
      res.bytes += sst.st_size;
    }
    ++res.files;
    ++pr.done;
    if (opt.progress && (pr.done % 256 == 0 || pr.done == pr.total)) opt.progress(pr);
  }

  // The database must open and pass a quick check before it replaces anything.
  try {
    sqlite::Options so;
    so.read_only = true;
    sqlite::Db db(fresh / "ChatStorage.sqlite", so);
    auto verdict = db.scalar_text("PRAGMA quick_check");
    if (!verdict || *verdict != "ok") throw BackupError("damaged", "the WhatsApp database is damaged");
    // Reading sqlite_master makes a schema that cannot be read raise DbError, which is reported
    // below as damage.
    db.scalar_int("SELECT count(*) FROM sqlite_master");
  } catch (const sqlite::DbError& e) {
    throw BackupError("damaged", std::string("the WhatsApp database is damaged: ") + e.what());
  }
  json meta = {{"device", info.device}, {"name", info.name}, {"at", info.at}, {"encrypted", info.encrypted},
               {"files", res.files}, {"made", timefmt::now()}};
  // The meta is written last inside fresh, so every container that is put in place carries its
  // meta.
  json_store::write_json(fresh / META_FILE, meta, 0600);
  _swap_in(fresh, final);
  // Set only after the swap; from here on, the tree at `final` must not be removed.
  cleanup.keep = true;
  res.container = final;
  log::info("wa_backup: {} files taken from a {} backup ({} linked)", res.files,
            info.encrypted ? "encrypted" : "plain", res.linked);
  return res;
}

}  // namespace kelvory::wa_backup
