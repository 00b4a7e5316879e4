#pragma once
// The application: routes, static mounts, WebSocket endpoints, lifespan hooks, response hooks
// and error handlers. Routes are registered explicitly by each module at start-up; after the
// server starts, the App is read-only and may be used from any thread.
//
// Flow of one HTTP request (App::handle, on a worker thread):
//   match route (404 / 405 as refusals)
//   -> body limit, JSON parse when the route declares a body (unparseable: ValidationError)
//   -> guard (session checks and the like; may throw a Refusal)
//   -> path parameter types and body schema (ValidationError)
//   -> handler
//   -> response hooks (may rewrite headers by path)
// Refusal and ValidationError -> the error map (web/error_map.hpp); anything else -> the
// generic 500, logged once with the exception's type only.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/error_map.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/schema.hpp"
#include "web/websocket.hpp"

namespace fragtide::web {

using Handler = std::function<Response(Request&)>;
using Guard = std::function<void(Request&)>;
// A layer around the whole dispatch of one request (loopback guards, answer headers that every
// answer must carry, host checks of an application with its own origin). It calls `next` to go on,
// or answers by itself.
using Next = std::function<Response(Request&)>;
using Layer = std::function<Response(Request&, const Next&)>;

struct RouteOptions {
  std::optional<Schema> body;         // declared JSON body; none means the body is not read
  Guard guard;                        // runs after the JSON parse, before field validation
  std::size_t body_limit = 1 << 20;   // bytes; larger bodies get 413

  // A route behind `guard`, reading no body or the JSON body that `body` declares.
  static RouteOptions guarded(Guard guard) {
    RouteOptions options;
    options.guard = std::move(guard);
    return options;
  }
  static RouteOptions guarded(Guard guard, Schema body) {
    RouteOptions options = guarded(std::move(guard));
    options.body = std::move(body);
    return options;
  }
};

class App {
 public:
  explicit App(std::string title = "app");
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& title() const;

  // Path templates use {name} for a text segment and {name:int} for an integer segment, e.g.
  // "/api/gift-catalog/{gift_id}/display-name". Registering the same method and template twice
  // throws std::logic_error.
  void route(std::string method, std::string path, Handler handler, RouteOptions options = {});
  void get(std::string path, Handler handler, RouteOptions options = {});
  void post(std::string path, Handler handler, RouteOptions options = {});
  void put(std::string path, Handler handler, RouteOptions options = {});
  void del(std::string path, Handler handler, RouteOptions options = {});
  void websocket(std::string path, WsHandler handler);
  // Serves files below `directory` under `prefix` ("/static"); a path that leaves the folder or
  // names no regular file is 404.
  void mount_static(std::string prefix, std::filesystem::path directory);

  // Lifespan: start hooks run once when the server begins serving, stop hooks (in reverse order)
  // when it stops.
  void on_start(std::function<void()> hook);
  void on_stop(std::function<void()> hook);
  // Runs on every HTTP response (errors included) before it is sent.
  void on_response(std::function<void(const Request&, Response&)> hook);

  // Layers run outermost first in the order added, around routing, the error map and the
  // response hooks; the server's own refusals (413, 421) pass through them too. A layer that
  // throws is answered with the generic 500.
  void wrap(Layer layer);
  // Answers a failure that is neither a Refusal nor a ValidationError (called inside the catch
  // block, after the failure is logged); unset or throwing: the generic plain-text 500.
  void on_failure(std::function<Response(const Request&)> handler);

  // The texts of error answers (translation, the fixed validation message); set before serving.
  void set_error_texts(ErrorTexts texts);

  // Full HTTP dispatch of one request; never throws.
  Response handle(Request& request) const;
  // The WebSocket handler for a path, with request.params filled; nullptr when none matches.
  const WsHandler* find_websocket(Request& request) const;

  void run_start_hooks() const;
  void run_stop_hooks() const;

  // For the server, before it reads a body: the body limit of the route the request names
  // (the default limit when none matches).
  std::size_t body_limit_for(const Request& request) const;
  // The answer to a refusal the server decides itself (413, ...), through the error map and the
  // response hooks; never throws.
  Response error_response(const Request& request, const Refusal& refusal) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::web
