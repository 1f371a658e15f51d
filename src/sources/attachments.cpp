/*
 * Maps message references to local attachment files. folder_of turns "tg:" and "mail:" references
 * into one folder per message under root(), and resolve fills it: Telegram files come from the
 * telegram source's HasRefMedia download into that folder, and mail files come from the mail
 * source's HasAttachments, written under reduced names. "wa:" references instead return the
 * WhatsApp source's own media path, with nothing copied. Downloaded and written files are kept
 * only when they lie strictly inside the message folder. remove_copies deletes message folders by
 * their name prefix.
 */
#include "sources/attachments.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/paths.h"
#include "core/util/fspath.h"
#include "core/util/json_store.h"
#include "core/util/text.h"
#include "sources/telegram.h"

namespace kelvory::attachments {

namespace {

constexpr const char* TG_PREFIX = "tg_";
constexpr const char* MAIL_PREFIX = "mail_";

std::string lower_ext(const fs::path& p) { return text::lower(p.extension().string()); }

// Mail ids share long common beginnings (the mailbox and folder parts): the folder is named by
// a digest of the whole id, so two messages never share one.
std::string mail_folder(std::string_view id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(id.data(), id.size(), md, &n, EVP_sha256(), nullptr);
  // Only the first 16 of the digest's bytes are used, so every folder is "mail_" plus 32 hex
  // characters, however long the id.
  return std::string(MAIL_PREFIX) + text::hex(std::string_view(reinterpret_cast<const char*>(md), 16));
}

std::string mail_id(std::string_view ref) {
  // The fallback id is everything after the 5 characters of "mail:"; when the reference parses as
  // a full mail reference, its message id replaces it. Callers check the "mail:" prefix first.
  std::string id(ref.substr(5));
  if (auto parsed = message::parse_ref(ref); parsed && parsed->source == "mail") id = parsed->msg_id;
  return id;
}

std::shared_ptr<Source> open_source(const Sources& sources, const char* name) {
  auto it = sources.find(name);
  // Null when the source is not configured; callers then return no files.
  return it == sources.end() ? nullptr : it->second;
}

}  // namespace

fs::path root() { return paths::DATA / DIR_NAME; }

std::optional<fs::path> folder_of(std::string_view ref) {
  if (text::starts_with(ref, "tg:")) {
    auto parsed = telegram::parse_media_ref(ref);
    if (!parsed) return std::nullopt;
    // For chat 42 and message 7 the folder is root()/"tg_42_7".
    return root() / (std::string(TG_PREFIX) + std::to_string(parsed->chat_id) + "_" + std::to_string(parsed->msg_id));
  }
  if (text::starts_with(ref, "mail:")) {
    std::string id = mail_id(ref);
    if (id.empty()) return std::nullopt;
    return root() / mail_folder(id);
  }
  return std::nullopt;
}

std::string safe_name(std::string_view name) {
  std::string n(name);
  // Backslashes are made slashes so both path styles are cut to their last part: "..\docs\a.pdf"
  // becomes "a.pdf".
  std::replace(n.begin(), n.end(), '\\', '/');
  auto slash = n.rfind('/');
  if (slash != std::string::npos) n = n.substr(slash + 1);
  std::string out;
  for (char c : n)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  out = text::strip(out);
  if (out.empty() || out == "." || out == "..") return "";
  // Names over 200 bytes are shortened with text::cut to 180 and given back up to 20 characters of
  // their extension.
  if (out.size() > 200) out = text::cut(out, 180, "") + fs::path(out).extension().string().substr(0, 20);
  return out;
}

std::vector<fs::path> resolve(const Sources& sources, const std::string& ref, std::optional<std::int64_t> max_bytes,
                              const std::optional<std::vector<std::string>>& allowed_ext, double timeout) {
  std::vector<fs::path> out;
  auto allowed = [&](const std::string& name) {
    // Compares the lower-cased extension with its dot, so the list needs entries like ".pdf".
    return !allowed_ext || std::find(allowed_ext->begin(), allowed_ext->end(), lower_ext(name)) != allowed_ext->end();
  };
  if (text::starts_with(ref, "wa:")) {
    auto wa = open_source(sources, "whatsapp");
    const HasMediaPath* mp = wa ? capability<HasMediaPath>(*wa) : nullptr;
    if (!mp) return out;
    auto p = mp->media_path(ref);  // validated against the media root by the connector
    std::error_code ec;
    if (p && fs::is_regular_file(*p, ec)) out.push_back(*p);
    return out;
  }
  auto dir = folder_of(ref);
  if (!dir) return out;
  if (text::starts_with(ref, "tg:")) {
    auto tg = open_source(sources, "telegram");
    HasRefMedia* rm = tg ? capability<HasRefMedia>(*tg) : nullptr;
    if (!rm) return out;
    // Telegram folders are made just before the download; mail folders are made only once a file
    // passes its checks, so a mail message with nothing to keep leaves no empty folder.
    json_store::make_private_dir(root());
    json_store::make_private_dir(*dir);
    auto p = rm->download_ref(ref, *dir, max_bytes, allowed_ext, timeout);
    std::error_code ec;
    if (p && fs::is_regular_file(*p, ec) && fspath::strictly_inside(*p, *dir)) out.push_back(*p);
    return out;
  }
  // mail
  auto mail = open_source(sources, "mail");
  HasAttachments* ha = mail ? capability<HasAttachments>(*mail) : nullptr;
  if (!ha) return out;
  bool made = false;
  for (const auto& a : ha->attachments(mail_id(ref), max_bytes)) {
    // The byte count is checked again on the content itself, whatever size the source declared.
    if (max_bytes && static_cast<std::int64_t>(a.content.size()) > *max_bytes) continue;
    std::string name = safe_name(a.name);
    if (name.empty() || !allowed(name)) continue;
    if (!made) {
      json_store::make_private_dir(root());
      json_store::make_private_dir(*dir);
      made = true;
    }
    fs::path file = *dir / name;
    if (!fspath::strictly_inside(file, *dir)) continue;
    // Written atomically with mode 0600; a repeated name overwrites the earlier file and is listed
    // once.
    json_store::write_atomic(file, a.content, 0600, false);
    if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(file);
  }
  return out;
}

int remove_copies(std::string_view source, const std::optional<std::string>& chat_id) {
  std::string prefix;
  // With chat "42" the prefix is "tg_42_", which does not match chat 420's "tg_420_" folders; mail
  // is only removed as a whole, and any other combination removes nothing and returns 0.
  if (source == "telegram") prefix = chat_id ? std::string(TG_PREFIX) + *chat_id + "_" : TG_PREFIX;
  else if (source == "mail" && !chat_id) prefix = MAIL_PREFIX;
  else return 0;
  int n = 0;
  std::error_code ec;
  std::vector<fs::path> doomed;
  // A listing error ends the loop quietly, so a missing root() removes nothing; only real
  // directories, not symlinks, are collected, and they are removed only after the listing ends.
  for (auto it = fs::directory_iterator(root(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::starts_with(name, prefix) && it->is_directory(ec) && !it->is_symlink(ec)) doomed.push_back(it->path());
  }
  for (const auto& d : doomed) {
    std::error_code rec;
    fs::remove_all(d, rec);
    if (!rec) ++n;
  }
  return n;
}

}  // namespace kelvory::attachments
