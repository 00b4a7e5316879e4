#pragma once
// The web view's bridge to the page's scripts: `window.fragtide.<operation>(argument)` returns a
// Promise; the call travels through a WebKit script message handler, runs on a worker thread of
// its own (never the window loop, so an operation may wait on a dialog) and the Promise settles
// with the operation's JSON result. Only a page of the window's own origin gets the interface and
// may call it: the script is injected into the top frame of matching pages only, and every
// message is checked against the address the view shows when it arrives.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_host.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace fragtide::desktop {

class GtkThread;

// "scheme://host[:port]" of an absolute http(s) address, lower case; empty when it has none.
std::string origin_of(const std::string& url);

class ScriptBridge {
 public:
  // Calls in flight at once; further calls are refused until one ends.
  static constexpr std::size_t kMaxCalls = 8;

  ScriptBridge(std::shared_ptr<platform::ScriptInterface> api, std::string origin,
               std::shared_ptr<GtkThread> loop);
  ~ScriptBridge();  // waits for the calls in flight
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Installs the page script and the message handler; on the loop's thread, before the view
  // loads its first page.
  void install(WebKitUserContentManager* manager, WebKitWebView* view);

 private:
  static int on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        void* self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);
  void reap_finished();

  std::shared_ptr<platform::ScriptInterface> api_;
  std::string origin_;
  std::shared_ptr<GtkThread> loop_;
  WebKitWebView* view_ = nullptr;

  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace fragtide::desktop
