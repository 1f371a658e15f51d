#pragma once
// Pictures shown in the page: HEIC/HEIF photos become JPEG previews that browsers can draw.
#include <filesystem>
#include <memory>
#include <string>

namespace kelvory::images {

namespace fs = std::filesystem;

inline constexpr const char* PREVIEWS_DIR = "previews";   // under DATA
inline constexpr double CONVERT_TIMEOUT = 60;             // seconds per picture

// Turns a picture into a JPEG file. Throws on failure (the program's exit, a time-out, no
// converter installed).
class Converter {
 public:
  virtual ~Converter() = default;
  virtual void to_jpeg(const fs::path& in, const fs::path& out) = 0;
};

// The system's converter: sips on macOS; heif-convert, else ImageMagick, on Linux.
std::shared_ptr<Converter> system_converter();

// True for ".heic"/".heif" (any letter case).
bool needs_preview(const fs::path& p);

// DATA/previews/<md5 of the full path>.jpg.
fs::path preview_path(const fs::path& picture);

// The JPEG preview of `picture`, made with `conv` when it does not exist yet. The file is written
// under a temporary name and renamed, and concurrent calls for one picture convert it once, so a
// reader never sees half a file. Throws when the conversion fails.
fs::path preview(const fs::path& picture, Converter& conv);

}  // namespace kelvory::images
