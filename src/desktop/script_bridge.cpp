/*
 * Carries calls from a page's script to the native operations and their results back. install puts
 * the script and the message handler in place; a message then passes through on_message to handle,
 * which checks it on the loop's thread and starts a worker. The worker runs the operation and
 * posts the result to the loop, where the reply is settled. mutex_ guards the list of calls, while
 * a worker reports its end through its `finished` flag alone.
 */
#include "desktop/script_bridge.hpp"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "desktop/gtk_thread.hpp"

namespace fragtide::desktop {
namespace {

// Defines window.fragtide with one function per operation; each posts {op, arg} to the native
// handler and returns the Promise that the handler's reply settles.
// Defined only in a page of `origin` (WebKit's allow-list patterns cannot name a port).
std::string page_script(const std::vector<std::string>& operations, const std::string& origin) {
  // Names and origin enter the script through Json's dump, so quotes or backslashes in them stay
  // inside valid JavaScript literals.
  Json names = Json::array();
  for (const auto& op : operations) names.push_back(op);
  return "(() => {\n"
         "  if (location.origin !== " + Json(origin).dump() + ") return;\n"
         "  const channel = window.webkit && window.webkit.messageHandlers &&\n"
         "                  window.webkit.messageHandlers.fragtide;\n"
         "  if (!channel) return;\n"
         "  const api = {};\n"
         "  for (const op of " + names.dump() + ") {\n"
         "    api[op] = (arg) => channel.postMessage({op, arg: arg === undefined ? null : arg});\n"
         "  }\n"
         "  Object.defineProperty(window, 'fragtide', {value: Object.freeze(api)});\n"
         "})();\n";
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

}  // namespace

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string scheme = url.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return {};
  const auto host_begin = scheme_end + 3;
  // The authority is cut off before the search for '@', so an '@' in the path or query is not
  // taken for the end of credentials.
  const auto host_end = url.find_first_of("/?#", host_begin);
  std::string authority = url.substr(host_begin, host_end == std::string::npos ? std::string::npos : host_end - host_begin);
  // Credentials in the address are no part of the origin.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return {};
  std::transform(authority.begin(), authority.end(), authority.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme + "://" + authority;
}

// `origin` is compared as plain text with location.origin and with the result of origin_of, so it
// must be lower case and have no trailing slash or path.
ScriptBridge::ScriptBridge(std::shared_ptr<platform::ScriptInterface> api, std::string origin,
                           std::shared_ptr<GtkThread> loop)
    : api_(std::move(api)), origin_(std::move(origin)), loop_(std::move(loop)) {}

// The workers use this object through `this`, so each must end before the members go. An operation
// that waits on a dialog holds up the destructor until it returns.
ScriptBridge::~ScriptBridge() {
  std::vector<Call> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  for (auto& call : calls) call.thread.join();
}

void ScriptBridge::install(WebKitUserContentManager* manager, WebKitWebView* view) {
  // Kept without a reference of its own; handle asks this view for its address at every message.
  view_ = view;
  WebKitUserScript* script = webkit_user_script_new(
      page_script(api_->operations(), origin_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference to the script, so the one from its creation is given back
  // here.
  webkit_user_script_unref(script);
  // Connected before the name is registered, so no message can arrive without a handler.
  // "fragtide" must match the channel name in page_script.
  g_signal_connect(manager, "script-message-with-reply-received::fragtide", G_CALLBACK(&ScriptBridge::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "fragtide", nullptr);
}

int ScriptBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             void* self) {
  static_cast<ScriptBridge*>(self)->handle(message, reply);
  return TRUE;  // the reply is ours: answered now or by the worker
}

// Finished threads are moved out under the lock and joined after it. The flag is the worker's last
// statement, so these joins hardly wait. Only handle calls this: a finished thread stays in the
// list until the next accepted message or the destructor.
void ScriptBridge::reap_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (*it->finished) {
        done.push_back(std::move(it->thread));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : done) thread.join();
}

void ScriptBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The sender is the page the view shows now; a page of another origin never had the script,
  // and a hand-written post from one is refused here.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || origin_of(uri) != origin_) {
    reply_error(reply, "this page may not use the desktop interface");
    return;
  }
  gchar* text = jsc_value_to_json(message, 0);
  // The last argument turns parse exceptions off: bad text gives a discarded value, which is no
  // object and is refused below, as is the null value used when there is no text.
  Json request = text ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    reply_error(reply, "malformed desktop call");
    return;
  }
  const std::string op = request["op"];
  // The name comes from the page, so only one that the interface lists goes on to call().
  const auto ops = api_->operations();
  if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
    reply_error(reply, "unknown desktop operation: " + op);
    return;
  }
  // Has to come before the lock below, because it takes the same mutex, which is not recursive. It
  // also frees places before the count: with 8 calls listed and 3 of them finished, 5 remain and
  // this one is accepted.
  reap_finished();
  std::lock_guard lock(mutex_);
  if (calls_.size() >= kMaxCalls) {
    reply_error(reply, "too many desktop calls at once");
    return;
  }
  // The worker outlives this handler, so reply and context each get a reference, released in the
  // function posted to the loop.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  // Shared by the worker and its Call, since the Call moves when the vector grows or erases while
  // the worker still needs a fixed place to write to.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Json argument = request.contains("arg") ? request["arg"] : Json();
  calls_.push_back(Call{std::thread([this, op, argument = std::move(argument), reply, context, finished] {
                          Json result;
                          // An exception must not leave the thread function, as that would end the
                          // program. The page receives it as a normal result with an "error"
                          // member, so its Promise is fulfilled; the refusals above reject it
                          // instead.
                          try {
                            result = api_->call(op, argument);
                          } catch (const std::exception& e) {
                            result = Json{{"error", e.what()}};
                          }
                          // Only the JSON text crosses threads; the JavaScript value is made on
                          // the loop's thread.
                          const bool posted = loop_->post([reply, context, text = result.dump()] {
                            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
                            webkit_script_message_reply_return_value(reply, value);
                            g_object_unref(value);
                            webkit_script_message_reply_unref(reply);
                            g_object_unref(context);
                          });
                          // Without a loop the page is gone: the reply and context are left to
                          // the process's end rather than released off the loop's thread.
                          (void)posted;
                          *finished = true;
                        }),
                        finished});
}

}  // namespace fragtide::desktop
