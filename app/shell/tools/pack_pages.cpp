// Build-time tool: compresses the built pages with Brotli and writes them as a
// C++ source that defines qv::shell::builtin_pages().
//
//   pack_pages <out.cpp> <folder> <file below folder>...
//
// Quality 11 with a 22-bit window: the program decodes each file on every
// request, and decoding costs the same whatever the quality.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& text, std::vector<uint8_t>& out) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  if (size == 0) size = text.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size, out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

// The path as a C++ string literal; page paths are plain ASCII names, but
// quotes and backslashes are escaped all the same.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pack_pages <out.cpp> <folder> <file>...\n");
    return 2;
  }
  const std::string out_path = argv[1];
  const std::string folder = argv[2];
  std::ostringstream src;
  src << "// Generated at build time by pack_pages from the page build; do not edit.\n"
      << "#include \"page_store.h\"\n\nnamespace qv::shell {\nnamespace {\n";
  std::vector<std::string> names;
  for (int i = 3; i < argc; ++i) {
    const std::string rel = argv[i];
    std::string text;
    if (!read_file(folder + "/" + rel, text)) {
      std::fprintf(stderr, "pack_pages: can't read %s/%s\n", folder.c_str(), rel.c_str());
      return 1;
    }
    std::vector<uint8_t> packed;
    if (!compress(text, packed)) {
      std::fprintf(stderr, "pack_pages: can't compress %s\n", rel.c_str());
      return 1;
    }
    src << "// " << rel << ": " << text.size() << " bytes, " << packed.size() << " packed\n"
        << "constexpr unsigned char kFile" << (i - 3) << "[] = {";
    for (size_t b = 0; b < packed.size(); ++b) {
      if (b % 20 == 0) src << "\n   ";
      src << ' ' << static_cast<unsigned>(packed[b]) << ',';
    }
    src << "\n};\n";
    names.push_back("/" + rel);
  }
  src << "\nconstexpr PageFile kFiles[] = {\n";
  for (size_t i = 0; i < names.size(); ++i) {
    src << "    {" << literal(names[i]) << ", kFile" << i << "},\n";
  }
  src << "};\n}  // namespace\n\nstd::span<const PageFile> builtin_pages() { return kFiles; }\n\n"
      << "}  // namespace qv::shell\n";
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << src.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "pack_pages: can't write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
