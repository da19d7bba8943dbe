// The built pages, compiled into the program as Brotli streams, and how a
// request on the pages' own scheme is answered from them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "status.h"

namespace qv::shell {

// One embedded file: its path below the built pages' folder, with a leading
// "/", and its content as one Brotli stream.
struct PageFile {
  std::string_view path;
  std::span<const unsigned char> brotli;
};

// The files of the page build, generated at build time (pages_data.cpp).
std::span<const PageFile> builtin_pages();
// The user script every page of ours gets at document start, generated from
// app/web/shell-inject.js.
std::string_view injected_script();

// A read-only map of the embedded files. Safe from any thread.
class PageStore final {
 public:
  explicit PageStore(std::span<const PageFile> files) : files_(files) {}

  const PageFile* find(std::string_view path) const;
  // The decoded file, decoded afresh on every call; none when the path is not
  // in the store or its stream does not decode.
  std::optional<std::string> decode(std::string_view path) const;
  std::span<const PageFile> files() const { return files_; }

 private:
  std::span<const PageFile> files_;
};

// Decodes one Brotli stream; fails on a damaged or truncated stream.
Result<std::string> brotli_decode(std::span<const unsigned char> stream);

// Whether `uri` is a page of our own scheme, the only pages a window may show
// and the only ones that may call commands. A null or empty address is not.
bool is_own_page(std::string_view uri);

// The content type the web view needs for a file; scripts must carry a
// JavaScript type or they do not load as modules.
std::string_view content_type_for(std::string_view path);

// The answer to one request on the pages' scheme.
struct PageResponse {
  std::string path;  // the file that answers
  std::string content_type;
  std::string body;
  // Set for HTML only: the value of the Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

// Answers a request by its path (no query). The bare origin, "/" and any path
// that names no file get the HTML page, with its policy header. Fails only
// when a stored stream does not decode.
Result<PageResponse> serve_page(const PageStore& store, std::string_view request_path);

}  // namespace qv::shell
