/*
 * Answers page requests from Brotli-compressed files held in memory. serve_page looks the path up
 * in a PageStore, falls back to the index page, decodes the body and adds the content type and,
 * for HTML, the policy. Nothing decoded is cached, so each request pays for a full decode.
 */
#include "page_store.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "config.h"

namespace qv::shell {
namespace {

constexpr std::string_view kIndex = "/index.html";

// The size check comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Scans in order with an exact match, so the first of two equal paths wins. The pointer refers to
// the array behind the span, which the store does not own.
const PageFile* PageStore::find(std::string_view path) const {
  for (const PageFile& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::optional<std::string> PageStore::decode(std::string_view path) const {
  const PageFile* file = find(path);
  if (!file) return std::nullopt;
  Result<std::string> text = brotli_decode(file->brotli);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<std::string> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return Status(Code::Other, "couldn't make a Brotli decoder");
  std::string out;
  out.reserve(stream.size());
  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  std::array<uint8_t, 64 * 1024> chunk;
  for (;;) {
    uint8_t* next_out = chunk.data();
    size_t avail_out = chunk.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused: with 1,000 of 65,536 bytes free, 64,536 are
    // appended. This runs before the result is examined, so the last, partly filled chunk is kept.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return Status(Code::Corrupt, "trailing bytes after a Brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The whole stream was handed over at the start, so a request for more input means it was
      // cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Status(Code::Corrupt, "a Brotli stream ends early");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Status(Code::Corrupt,
                      std::string("a Brotli stream does not decode: ") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

bool is_own_page(std::string_view uri) {
  const std::string prefix = std::string(config::kScheme) + "://";
  return uri.substr(0, prefix.size()) == prefix;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".webp", "image/webp"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},      {".txt", "text/plain"},
  };
  // Each extension includes its dot, so ".js" matches neither "/a.mjs" nor "/a.json" and the
  // table's order does not matter. Matching is case-sensitive.
  for (const Type& t : kTypes) {
    if (ends_with(path, t.extension)) return t.content_type;
  }
  return "application/octet-stream";
}

Result<PageResponse> serve_page(const PageStore& store, std::string_view request_path) {
  std::string_view path = request_path;
  // Replacing the path itself makes the type and policy below follow the file served: an unknown
  // "/map.js" is answered as "/index.html" with text/html.
  if (path.empty() || path == "/" || !store.find(path)) path = kIndex;
  const PageFile* file = store.find(path);
  if (!file) return Status(Code::NotFound, "the page store holds no index.html");
  Result<std::string> body = brotli_decode(file->brotli);
  if (!body) return body.status();
  PageResponse response;
  response.path = std::string(path);
  response.content_type = std::string(content_type_for(path));
  response.body = std::move(*body);
  if (response.content_type == "text/html") {
    response.content_security_policy = std::string(config::kContentSecurityPolicy);
  }
  return response;
}

}  // namespace qv::shell
