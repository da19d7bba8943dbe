/*
 * Exercises the built-in page files and the functions that serve them. One store, built from
 * builtin_pages() on first use, is shared by the tests that need real files: they look entries up,
 * decode them and compare what serve_page answers with the decoded bytes. Damaged streams go
 * straight to the decoder and then through a small store made for the purpose. Own addresses,
 * content types and the injected script are checked without a store.
 */
#include "page_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace qv::shell {
namespace {

using ::testing::HasSubstr;

// Built on the first call and kept for the later tests; being const, it can't carry a change from
// one test to the next.
const PageStore& store() {
  static const PageStore s(builtin_pages());
  return s;
}

TEST(PageStoreTest, HoldsTheBuiltFilesAndEachDecodes) {
  std::set<std::string> paths;
  for (const PageFile& f : store().files()) {
    // Collected in a set, so the comparison below doesn't depend on the order in which the store
    // lists its files.
    paths.insert(std::string(f.path));
    std::optional<std::string> text = store().decode(f.path);
    ASSERT_TRUE(text) << f.path;
    EXPECT_FALSE(text->empty()) << f.path;
    // PNG and WOFF2 data is compressed already and may not shrink, so Brotli gets a little room:
    // 1000 bytes of content must take fewer than 1016.
    EXPECT_LT(f.brotli.size(), text->size() + 16) << f.path;
  }
  EXPECT_EQ(paths,
            (std::set<std::string>{"/index.html", "/assets/index.js", "/assets/index.css",
                                   "/assets/app-icon.png", "/assets/core.js", "/assets/event.js",
                                   "/assets/window.js", "/assets/dpi.js",
                                   "/assets/bodoni-moda-latin-400-normal.woff2",
                                   "/assets/bodoni-moda-OFL.txt"}));
  const std::string page = *store().decode("/index.html");
  EXPECT_THAT(page, HasSubstr(R"(<script type="module" crossorigin src="./assets/index.js">)"));
  EXPECT_THAT(page, HasSubstr(R"(href="./assets/index.css")"));
  // A PNG file starts with the byte 0x89, so its three letters begin at index 1.
  EXPECT_EQ(store().decode("/assets/app-icon.png")->substr(1, 3), "PNG");
  EXPECT_EQ(store().decode("/assets/bodoni-moda-latin-400-normal.woff2")->substr(0, 4), "wOF2");
  EXPECT_THAT(*store().decode("/assets/bodoni-moda-OFL.txt"),
              HasSubstr("SIL Open Font License, Version 1.1"));
  EXPECT_FALSE(store().decode("/nope"));
}

TEST(PageStoreTest, AnswersEachRequestWithTheRightTypeAndThePolicyOnlyOnThePage) {
  struct Case {
    const char* request;
    const char* file;
    const char* type;
  };
  // The first six requests all end at /index.html: an empty path, a bare folder and an unknown
  // name fall back to the page instead of failing.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/made-up.html", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/assets/../index.html", "/index.html", "text/html"},
      {"/assets/index.js", "/assets/index.js", "text/javascript"},
      {"/assets/core.js", "/assets/core.js", "text/javascript"},
      {"/assets/index.css", "/assets/index.css", "text/css"},
      {"/assets/app-icon.png", "/assets/app-icon.png", "image/png"},
      {"/assets/bodoni-moda-latin-400-normal.woff2", "/assets/bodoni-moda-latin-400-normal.woff2",
       "font/woff2"},
      {"/assets/bodoni-moda-OFL.txt", "/assets/bodoni-moda-OFL.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    Result<PageResponse> r = serve_page(store(), c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.file) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    EXPECT_EQ(r->body, *store().decode(c.file)) << c.request;
    // Made a std::string because comparing two const char* would compare addresses, not text.
    if (std::string(c.type) == "text/html") {
      ASSERT_TRUE(r->content_security_policy) << c.request;
      EXPECT_EQ(*r->content_security_policy,
                "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    } else {
      EXPECT_FALSE(r->content_security_policy) << c.request;
    }
  }
}

TEST(PageStoreTest, OnlyAddressesOfOurOwnSchemeAreOurPages) {
  // The scheme has to match whole and at the very start, so a longer scheme with the same first
  // letters and our address inside an https one are both foreign.
  struct Row {
    std::string_view uri;
    bool own;
  } rows[] = {
      {"quorvane://localhost/index.html", true},
      {"quorvane://localhost/index.html?window=popover", true},
      {"quorvane:", false},
      {"quorvanex://localhost/", false},
      {"https://quorvane://localhost/", false},
      {"file:///home/ann/page.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_own_page(row.uri), row.own) << row.uri;
}

TEST(PageStoreTest, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/a/b.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/x.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/data.json"), "application/json");
  // Without a dot "js" is a name, not an extension; in the next line the last extension, "bak",
  // decides.
  EXPECT_EQ(content_type_for("/js"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/index.html.bak"), "application/octet-stream");
}

TEST(PageStoreTest, ADamagedStreamIsAnErrorNotAPage) {
  const PageFile& page = *store().find("/index.html");
  // Without its last three bytes the stream has no proper end, and the part decoded so far must
  // not pass for a page.
  std::vector<unsigned char> cut(page.brotli.begin(), page.brotli.end() - 3);
  EXPECT_FALSE(brotli_decode(cut));
  std::vector<unsigned char> garbage(64, 0xff);
  EXPECT_FALSE(brotli_decode(garbage));
  std::vector<unsigned char> trailing(page.brotli.begin(), page.brotli.end());
  // One byte after a complete stream is enough to reject it, even though the whole page could be
  // decoded.
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing));

  // The entry borrows the bytes of `garbage`, which therefore has to outlive the store. "/" leads
  // to this entry, so the error comes from decoding, not from a missing file.
  const PageFile damaged[] = {{"/index.html", std::span<const unsigned char>(garbage)}};
  EXPECT_FALSE(serve_page(PageStore(damaged), "/"));
}

TEST(PageStoreTest, TheInjectedScriptDefinesTheShellObjectAndPostsJsonText) {
  EXPECT_THAT(injected_script(), HasSubstr("__quorvane"));
  EXPECT_THAT(injected_script(), HasSubstr("JSON.stringify({ cmd"));
  EXPECT_THAT(injected_script(), HasSubstr("messageHandlers"));
}

}  // namespace
}  // namespace qv::shell
