#pragma once
// The text of a file by its type: PDF text layer, office and web documents, plain text, and OCR
// for pictures. Used by the read-attachment tool (with OCR) and the attachment index (without).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory::extract {

namespace fs = std::filesystem;

inline constexpr int MAX_PAGES = 40;
inline constexpr std::uint64_t INDEX_MAX_BYTES = 5242880;  // indexable files: at most 5 MiB
inline constexpr std::size_t INDEX_MAX_CHARS = 20000;      // text the attachment index keeps
inline constexpr double CONVERT_TIMEOUT = 60;              // office and web converters

// Lower-cased extension sets.
inline constexpr const char* PDF_EXT[] = {".pdf"};
inline constexpr const char* OFFICE_EXT[] = {".doc", ".docx", ".odt", ".rtf", ".htm", ".html"};
inline constexpr const char* PLAIN_EXT[] = {".md", ".csv", ".eml", ".ics", ".log", ".txt", ".json"};
inline constexpr const char* IMAGE_EXT[] = {".bmp", ".gif", ".jpg", ".jpeg", ".png", ".heic", ".tiff", ".webp"};

// The text of `file`: its non-blank lines, trailing space removed, joined by " \n". Empty text
// for a file without text (a scan without a text layer, a picture without letters, a document
// the converter cannot read); nullopt when the file is missing or its type is not readable here
// (an image with `ocr` false, an unknown type, no converter installed). Every converter (PDF
// included: poppler's pdftotext) runs as a separate program; one over `timeout` seconds, or an
// OCR run over its own limit, throws Timeout. Pictures are cached by their content's digest.
std::optional<std::string> text_of(const fs::path& file, bool ocr = true, int max_pages = MAX_PAGES,
                                   double timeout = CONVERT_TIMEOUT);

// A PDF, office/web or plain type of at most INDEX_MAX_BYTES (the size is not checked when
// absent).
bool indexable(const std::string& name, std::optional<std::uint64_t> size = std::nullopt);

// HTML to plain text: tags dropped, blocks on lines of their own, entities decoded.
std::string html_to_text(std::string_view html);

}  // namespace kelvory::extract
