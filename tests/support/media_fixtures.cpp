#include "support/media_fixtures.h"

#include <cstdint>
#include <fstream>

#include "core/util/process.h"

namespace kelvory::testkit {
namespace fs = std::filesystem;
namespace {

uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
}

std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else o += c;
  }
  return o;
}

}  // namespace

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (auto& [name, data] : entries) {
    uint32_t crc = crc32(data);
    size_t offset = out.size();
    le(out, 0x04034b50, 4);
    le(out, 20, 2);  // version needed
    le(out, 0, 2);   // flags
    le(out, 0, 2);   // stored
    le(out, 0, 2);   // time
    le(out, 0x21, 2);  // date 1980-01-01
    le(out, crc, 4);
    le(out, data.size(), 4);
    le(out, data.size(), 4);
    le(out, name.size(), 2);
    le(out, 0, 2);
    out += name;
    out += data;

    le(central, 0x02014b50, 4);
    le(central, 20, 2);
    le(central, 20, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0, 2);
    le(central, 0x21, 2);
    le(central, crc, 4);
    le(central, data.size(), 4);
    le(central, data.size(), 4);
    le(central, name.size(), 2);
    le(central, 0, 2);  // extra
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0, 4);  // external attributes
    le(central, offset, 4);
    central += name;
  }
  size_t cd_offset = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, cd_offset, 4);
  le(out, 0, 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

void write_docx(const fs::path& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (auto& p : paragraphs) body += "<w:p w:rsidR=\"00A1\"><w:r><w:t>" + xml_escape(p) + "</w:t></w:r></w:p>";
  write_zip(path,
            {{"[Content_Types].xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/word/document.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
              "</Types>"},
             {"_rels/.rels",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" "
              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
              "Target=\"word/document.xml\"/></Relationships>"},
             {"word/document.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
              "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                  body + "</w:body></w:document>"}});
}

void write_odt(const fs::path& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (auto& p : paragraphs) body += "<text:p>" + xml_escape(p) + "</text:p>";
  write_zip(path,
            {{"mimetype", "application/vnd.oasis.opendocument.text"},
             {"META-INF/manifest.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
              "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
              "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
              "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
              "</manifest:manifest>"},
             {"content.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
              "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
              "<office:body><office:text>" +
                  body + "</office:text></office:body></office:document-content>"}});
}

void write_pdf(const fs::path& path, const std::vector<std::string>& pages) {
  // Objects: 1 catalog, 2 pages, 3 font, then per page a page object and its content stream.
  std::vector<std::string> objs;
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string stream;
    if (!pages[i].empty()) {
      std::string esc;
      for (char c : pages[i]) {
        if (c == '(' || c == ')' || c == '\\') esc += '\\';
        esc += c;
      }
      stream = "BT /F1 18 Tf 72 720 Td (" + esc + ") Tj ET";
    } else {
      stream = "0.5 g 72 600 200 100 re f";  // a grey box: marks on the page, no text
    }
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " +
                   std::to_string(5 + 2 * i) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

bool write_text_png(const fs::path& path, const std::string& text, const std::string& format) {
  const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(font) || !process::which("convert")) return false;
  process::Options o;
  o.timeout = 60;
  auto r = process::run({"convert", "-size", "900x110", "xc:white", "-font", font.string(), "-pointsize", "40", "-fill",
                         "black", "-annotate", "+20+70", text, format + ":" + path.string()},
                        o);
  return r.ok() && fs::exists(path);
}

}  // namespace kelvory::testkit
