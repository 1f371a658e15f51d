#pragma once
// Local copies of message attachments: the one resolver that the agent's tools, the message
// source endpoint and the attachment index share. Copies live in one folder per message under
// DATA/attachments ("tg_<chat>_<msg>" for Telegram, "mail_<digest of the message id>" for mail),
// each file under its sender-chosen name reduced to a plain base name; WhatsApp files are read in
// place from WhatsApp's own media folder and never copied.
//
// Any thread may call these functions; the folders are private (0700), the files 0600.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/message.h"

namespace kelvory::attachments {

namespace fs = std::filesystem;

inline constexpr const char* DIR_NAME = "attachments";

using Sources = std::map<std::string, std::shared_ptr<Source>>;

// DATA/attachments.
fs::path root();

// The folder of one message's copies for a "tg:" or "mail:" reference; nullopt for other
// references (and malformed ones).
std::optional<fs::path> folder_of(std::string_view ref);

// A sender-chosen file name reduced to a plain base name; empty when nothing safe is left
// ("", ".", "..", only folders).
std::string safe_name(std::string_view name);

// Local files of a reference ("wa:", "tg:", "mail:source:chat:msg" or "mail:<id>"). Files above
// `max_bytes` or whose lower-case extension is not in `allowed_ext` are skipped, by their declared
// size before any bytes travel where the source can tell. Telegram downloads are bounded by
// `timeout` seconds.
std::vector<fs::path> resolve(const Sources& sources, const std::string& ref,
                              std::optional<std::int64_t> max_bytes = std::nullopt,
                              const std::optional<std::vector<std::string>>& allowed_ext = std::nullopt,
                              double timeout = 600);

// Deletes the copies of one source ("telegram", "mail"), or, with `chat_id`, of one Telegram chat.
// Returns the folders removed.
int remove_copies(std::string_view source, const std::optional<std::string>& chat_id = std::nullopt);

}  // namespace kelvory::attachments
