/*
 * Matches each request to a registered route or static folder, runs the route's checks and
 * handler, and turns exceptions into answers. handle() passes a request through the layers to
 * respond(), which calls dispatch() and maps what it throws, then to finish() for the response
 * hooks. error_response() shares the layers and finish() for refusals made outside dispatch().
 * Registration fills plain vectors without a lock, so it must be over before several threads send
 * requests.
 */
#include "web/app.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/json.hpp"
#include "web/failure_log.hpp"
#include "web/path_template.hpp"
#include "web/static_files.hpp"

namespace fragtide::web {
namespace {

struct Route {
  std::string method;
  PathTemplate path;
  Handler handler;
  RouteOptions options;
};

struct WsRoute {
  PathTemplate path;
  WsHandler handler;
};

struct Mount {
  std::string prefix;  // without trailing slash
  std::filesystem::path directory;
};

// Refusals the framework makes itself carry the reason phrase as their detail, so that it is
// translated like any other message.
Refusal framework_error(int status, HeaderList headers = {}) {
  return Refusal(status, reason_phrase(status), std::move(headers));
}

// Avoids the error map and the hooks, so it can still answer when one of those has failed.
Response internal_error() {
  return Response::bytes(reason_phrase(500), "text/plain; charset=utf-8", 500);
}

}  // namespace

struct App::Impl {
  std::string title;
  std::vector<Route> routes;
  std::vector<WsRoute> websockets;
  std::vector<Mount> mounts;
  std::vector<std::function<void()>> start_hooks;
  std::vector<std::function<void()>> stop_hooks;
  std::vector<std::function<void(const Request&, Response&)>> response_hooks;
  std::vector<Layer> layers;
  std::function<Response(const Request&)> failure_handler;
  ErrorMap errors;

  const Route* find_route(Request& request, std::vector<std::string>& allowed) const;
  Response serve_static(const Request& request, const Mount& mount) const;
  Response dispatch(Request& request) const;
  Response respond(Request& request) const;
  Response finish(const Request& request, Response response) const;
  // Runs the layers from `index` on, then `inner`.
  Response layered(Request& request, std::size_t index, const Next& inner) const;
};

App::App(std::string title) : impl_(std::make_unique<Impl>()) { impl_->title = std::move(title); }
App::~App() = default;

const std::string& App::title() const { return impl_->title; }

void App::route(std::string method, std::string path, Handler handler, RouteOptions options) {
  // Templates are compared as written, so two that differ only in a parameter name both register;
  // the earlier one then wins in find_route().
  for (const Route& r : impl_->routes) {
    if (r.method == method && r.path.pattern() == path) {
      throw std::logic_error("route registered twice: " + method + " " + path);
    }
  }
  impl_->routes.push_back(
      Route{std::move(method), PathTemplate(std::move(path)), std::move(handler), std::move(options)});
}

void App::get(std::string path, Handler handler, RouteOptions options) {
  route("GET", std::move(path), std::move(handler), std::move(options));
}
void App::post(std::string path, Handler handler, RouteOptions options) {
  route("POST", std::move(path), std::move(handler), std::move(options));
}
void App::put(std::string path, Handler handler, RouteOptions options) {
  route("PUT", std::move(path), std::move(handler), std::move(options));
}
void App::del(std::string path, Handler handler, RouteOptions options) {
  route("DELETE", std::move(path), std::move(handler), std::move(options));
}

void App::websocket(std::string path, WsHandler handler) {
  for (const WsRoute& r : impl_->websockets) {
    if (r.path.pattern() == path) throw std::logic_error("websocket registered twice: " + path);
  }
  impl_->websockets.push_back(WsRoute{PathTemplate(std::move(path)), std::move(handler)});
}

// Trailing slashes go because dispatch() expects the slash right after the prefix: "/static/" is
// stored as "/static".
void App::mount_static(std::string prefix, std::filesystem::path directory) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  impl_->mounts.push_back(Mount{std::move(prefix), std::move(directory)});
}

void App::on_start(std::function<void()> hook) { impl_->start_hooks.push_back(std::move(hook)); }
void App::on_stop(std::function<void()> hook) { impl_->stop_hooks.push_back(std::move(hook)); }
void App::on_response(std::function<void(const Request&, Response&)> hook) {
  impl_->response_hooks.push_back(std::move(hook));
}

void App::wrap(Layer layer) { impl_->layers.push_back(std::move(layer)); }

void App::on_failure(std::function<Response(const Request&)> handler) {
  impl_->failure_handler = std::move(handler);
}

// With two layers, index 0 and 1 each call a layer whose `next` re-enters here one higher, and
// index 2 runs `inner`. `next` refers to `inner` by reference, so a layer must not keep it beyond
// its call.
Response App::Impl::layered(Request& request, std::size_t index, const Next& inner) const {
  if (index == layers.size()) return inner(request);
  try {
    return layers[index](request, [this, index, &inner](Request& r) { return layered(r, index + 1, inner); });
  } catch (...) {
    // Caught at each level, so an outer layer receives a 500 response from a failing inner one and
    // can still add its headers.
    log_current_failure("request layer");
    return internal_error();
  }
}

void App::set_error_texts(ErrorTexts texts) { impl_->errors = ErrorMap(std::move(texts)); }

// The first match in registration order wins, and HEAD is served by a GET route. On null,
// `allowed` tells the two cases apart: empty means no template fits the path, otherwise only the
// method was wrong.
const Route* App::Impl::find_route(Request& request, std::vector<std::string>& allowed) const {
  for (const Route& r : routes) {
    std::map<std::string, std::string> params;
    if (!r.path.match(request.path, params)) continue;
    if (r.method == request.method || (request.method == "HEAD" && r.method == "GET")) {
      request.params = std::move(params);
      return &r;
    }
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) {
      allowed.push_back(r.method);
    }
    // GET implies HEAD, so a DELETE on a path with GET and POST routes, registered in that order,
    // yields "GET, HEAD, POST".
    if (r.method == "GET" && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
      allowed.push_back("HEAD");
    }
  }
  return nullptr;
}

Response App::Impl::serve_static(const Request& request, const Mount& mount) const {
  if (request.method != "GET" && request.method != "HEAD") {
    throw framework_error(405, {{"Allow", "GET, HEAD"}});
  }
  // The rest keeps its leading slash: "/static/app.js" becomes "/app.js".
  const auto file = resolve_static(mount.directory, std::string_view(request.path).substr(mount.prefix.size()));
  if (!file) throw framework_error(404);
  return Response::file(*file, content_type_for(*file));
}

Response App::Impl::dispatch(Request& request) const {
  std::vector<std::string> allowed;
  const Route* route = find_route(request, allowed);
  if (!route) {
    // Routes take precedence over mounts: a path known under another method is 405 even if a
    // static file has that name.
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      throw framework_error(405, {{"Allow", allow}});
    }
    for (const Mount& mount : mounts) {
      const std::string_view path = request.path;
      // The size test comes first so that the index below stays in range. "/static/" passes, while
      // "/static" and "/staticfoo" do not.
      if (path.size() > mount.prefix.size() && path.starts_with(mount.prefix) &&
          path[mount.prefix.size()] == '/') {
        return serve_static(request, mount);
      }
    }
    throw framework_error(404);
  }

  const RouteOptions& options = route->options;
  // A body of exactly the limit passes; a larger one is refused before any parsing.
  if (request.body.size() > options.body_limit) throw framework_error(413);
  Json body;
  if (options.body) {
    auto parsed = parse_json(request.body);
    if (!parsed) throw ValidationError("body is not JSON or nests too deep");
    // Readable JSON that is not an object fails the field rules, after the guard.
    body = std::move(*parsed);
  }
  // Runs before the type and field checks, so a refused caller gets the guard's answer instead of
  // a field error.
  if (options.guard) options.guard(request);
  route->path.check_types(request.params);
  // The handler reads the validated result, not the raw parse.
  if (options.body) request.json = options.body->validate(body);
  return route->handler(request);
}

Response App::Impl::respond(Request& request) const {
  // Two levels are needed because a handler does not catch what its sibling throws: if
  // errors.answer() fails, the outer catch takes over.
  try {
    try {
      return dispatch(request);
    } catch (const Refusal& e) {
      return errors.answer(e);
    } catch (const ValidationError& e) {
      return errors.answer(e);
    }
  } catch (...) {
    // Anything else (and a failing error map) is the generic 500, logged once by type.
    log_current_failure("request");
    if (failure_handler) {
      try {
        return failure_handler(request);
      } catch (...) {
        log_current_failure("failure handler");
      }
    }
    return internal_error();
  }
}

// A throwing hook discards the partly changed response, and the 500 that replaces it skips the
// remaining hooks.
Response App::Impl::finish(const Request& request, Response response) const {
  try {
    for (const auto& hook : response_hooks) hook(request, response);
    return response;
  } catch (...) {
    log_current_failure("response hook");
    return internal_error();
  }
}

Response App::handle(Request& request) const {
  if (impl_->layers.empty()) return impl_->finish(request, impl_->respond(request));
  // finish() sits inside the layers, so they see the response after the hooks have changed it.
  return impl_->layered(request, 0, [this](Request& r) { return impl_->finish(r, impl_->respond(r)); });
}

Response App::error_response(const Request& request, const Refusal& refusal) const {
  const auto answer = [this, &refusal](const Request& r) {
    Response response;
    try {
      response = impl_->errors.answer(refusal);
    } catch (...) {
      log_current_failure("error map");
      return internal_error();
    }
    return impl_->finish(r, std::move(response));
  };
  if (impl_->layers.empty()) return answer(request);
  // Layers take a mutable request, so they get a copy and the caller's stays unchanged.
  Request copy = request;
  return impl_->layered(copy, 0, answer);
}

std::size_t App::body_limit_for(const Request& request) const {
  // find_route() writes parameters into its request, so a probe with only method and path is
  // matched instead. With no match the answer is the default, 1 << 20 or 1,048,576 bytes.
  Request probe;
  probe.method = request.method;
  probe.path = request.path;
  std::vector<std::string> allowed;
  const Route* route = impl_->find_route(probe, allowed);
  return route ? route->options.body_limit : RouteOptions{}.body_limit;
}

const WsHandler* App::find_websocket(Request& request) const {
  for (const WsRoute& r : impl_->websockets) {
    std::map<std::string, std::string> params;
    // A value of the wrong type moves the search on to the next endpoint, whereas dispatch() has
    // already settled on its route when it checks types.
    if (r.path.match(request.path, params) && r.path.types_ok(params)) {
      request.params = std::move(params);
      return &r.handler;
    }
  }
  return nullptr;
}

void App::run_start_hooks() const {
  // An exception here reaches the caller and leaves the later hooks unrun.
  for (const auto& hook : impl_->start_hooks) hook();
}

void App::run_stop_hooks() const {
  for (auto it = impl_->stop_hooks.rbegin(); it != impl_->stop_hooks.rend(); ++it) {
    // Each hook has its own try, so one failure does not keep the others from stopping.
    try {
      (*it)();
    } catch (...) {
      log_current_failure("stop hook");
    }
  }
}

}  // namespace fragtide::web
