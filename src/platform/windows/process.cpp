#include "platform/process.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace fragtide::platform {
namespace {

// The console handler runs on a thread the system starts; the waiting thread and it meet here.
struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool finished = false;
};

StopState& state() {
  static StopState instance;
  return instance;
}

// A console close, sign-out or shutdown ends the process when the handler returns: hold it until
// the program has stopped (the system ends it anyway after its own limit, about 5 s).
constexpr auto kCloseHold = std::chrono::milliseconds(4500);

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  StopState& s = state();
  std::unique_lock lock(s.mutex);
  s.asked = true;
  s.changed.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    s.changed.wait_for(lock, kCloseHold, [&] { return s.finished; });
  return TRUE;
}

}  // namespace

void use_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void return_large_buffers() {}

void raise_descriptor_limit() {}

StopRequests::StopRequests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

StopRequests::~StopRequests() { SetConsoleCtrlHandler(on_console_event, FALSE); }

void StopRequests::wait() {
  StopState& s = state();
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.asked; });
}

void StopRequests::finished() {
  StopState& s = state();
  std::lock_guard lock(s.mutex);
  s.finished = true;
  s.changed.notify_all();
}

}  // namespace fragtide::platform
