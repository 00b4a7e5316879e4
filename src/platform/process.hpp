#pragma once
// What a serving program asks of the system for itself: its resource limits, a console that shows
// UTF-8, and the operator's request to stop.

namespace fragtide::platform {

// Console output in UTF-8, whatever the system's legacy code page (Windows); nothing on Linux,
// whose terminals already take UTF-8.
void use_utf8_console();

// Makes the allocator hand large buffers back to the system when they are freed (glibc's mapping
// threshold). Nothing on Windows, whose heap returns large blocks by itself.
void return_large_buffers();

// Raises this process's soft limit of open descriptors to its hard limit. Nothing on Windows:
// sockets and files are handles there, without such a limit.
void raise_descriptor_limit();

// The operator's request to stop: SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break, closing the
// console window, signing out and shutting down on Windows. Make one before any other thread
// starts (on Linux every later thread inherits the blocked signals, so the waiting thread alone
// takes them), wait on one thread, and say when the stop is done: Windows ends the process as soon
// as its console handler returns, so the handler holds a console close until then (the system
// allows it a few seconds).
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until a stop is asked.
  void wait();
  // The program has stopped in its normal order; a held console close may now end the process.
  void finished();
};

}  // namespace fragtide::platform
