#include "bridge.h"

#include <string>
#include <utility>

#include "commands.h"
#include "config.h"
#include "page_store.h"
#include "page_window.h"
#include "window_permissions.h"
#include "workers.h"

namespace qv::shell {
namespace {

struct BridgeTarget {
  App* app;
  PageWindow* window;
};

// Answers the page's call, with the reply value made in the context the
// message came from (a context of our own would mean a JavaScript machine per
// reply, created and torn down on the event loop). Main thread; takes over the
// references to `reply` and `context`.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Reply& answer) {
  if (!answer.ok) {
    webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
  } else {
    JSCValue* value = jsc_value_new_from_json(context, answer.text.c_str());
    if (value) {
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, "the reply is not JSON");
    }
  }
  g_object_unref(context);
  webkit_script_message_reply_unref(reply);
}

gboolean on_script_message_with_reply_received(WebKitUserContentManager*, JSCValue* value,
                                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  // The message handler exists on whatever page the view shows; only our own
  // pages may use it.
  if (!shows_own_page(*target->window)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "only Quorvane's own pages may call it");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "a call must be one JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  Result<Call> call = parse_call(text ? text : "", target->window->label);
  g_free(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.status().message().c_str());
    return TRUE;
  }
  WebKitScriptMessageReply* kept = webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  invoke(*target->app, *call, [kept, context](Reply answer) {
    on_main_thread(
        [kept, context, answer = std::move(answer)] { send_reply(kept, context, answer); });
  });
  return TRUE;
}

}  // namespace

WebKitUserContentManager* make_bridge_content_manager(App& app, PageWindow* window) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* target = new BridgeTarget{&app, window};  // lives as long as the window
  g_signal_connect(manager, "script-message-with-reply-received::bridge",
                   G_CALLBACK(on_script_message_with_reply_received), target);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bridge",
                                                                         nullptr);
  // Only our own pages get the page object.
  const std::string source(injected_script());
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages_allow_list(), nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

}  // namespace qv::shell
