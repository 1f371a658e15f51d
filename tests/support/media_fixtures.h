#pragma once
// Small documents and pictures built by code for the media tests.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvory::testkit {

// A ZIP archive with stored (uncompressed) entries, in the given order.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// A word-processing document with one paragraph per string (UTF-8).
void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs);
void write_odt(const std::filesystem::path& path, const std::vector<std::string>& paragraphs);

// A PDF with one page per string (ASCII text in Helvetica; an empty string gives a page without
// any text layer, like a scan).
void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages);

// A PNG with `text` rendered black on white in a TrueType font; false when ImageMagick's
// convert or the font is missing.
bool write_text_png(const std::filesystem::path& path, const std::string& text, const std::string& format = "png");

}  // namespace kelvory::testkit
