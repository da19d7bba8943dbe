/*
 * Answers WebKit's requests for the application's own scheme from the in-memory page store:
 * registration hands WebKit the handler and the store's address, and each request then ends in
 * either an error or a complete response with its headers.
 */
#include "scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "config.h"

namespace qv::shell {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* store = static_cast<const PageStore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path becomes an empty one, so the store's lookup decides what happens to it.
  Result<PageResponse> page = serve_page(*store, path ? path : "");
  if (!page) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, page.status().message().c_str());
    // WebKit keeps its own copy of the error, so ours is freed right after.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize length = page->body.size();
  // The stream may be read after this function has returned and `page` is gone, so it gets its own
  // copy of the body, which the GBytes frees.
  GBytes* bytes = g_bytes_new_take(g_memdup2(page->body.data(), length), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // Headers of our own replace the response's, so the type is among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  if (page->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageStore& store) {
  const std::string scheme(config::kScheme);
  // The cast only fits the gpointer parameter: on_request reads the store as const again. With no
  // destroy function, the store stays its owner's to free.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                         const_cast<PageStore*>(&store), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace qv::shell
