#pragma once
// Message boxes of the desktop programs and the process facilities around them. The Linux forms
// live in the desktop library (GTK); the service never links them.
#include <filesystem>
#include <string>
#include <vector>

namespace fragtide::platform {

// A modal error box with one OK button and no owner window; returns when the user closed it.
// Without a display it writes one line "title: message" to standard error instead.
void alert(const std::string& title, const std::string& message);

// A modal question box with Yes and No; true for Yes. Without a display: false, after writing
// the question to standard error.
bool ask_yes_no(const std::string& title, const std::string& message);

// The notice sound (the desktop's "information" beep). Never fails.
void beep();

// Names the process for the desktop (application id and window class), so its windows group
// under one entry with one icon. Call before any window exists. Throws std::runtime_error when
// the name cannot be set.
void set_process_identity(const std::string& app_id);

// Starts `program` with `arguments` as a new, independent process (own session, no terminal,
// standard streams to /dev/null) without waiting for it. Throws std::runtime_error with the
// reason when it cannot be started.
void launch_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace fragtide::platform
