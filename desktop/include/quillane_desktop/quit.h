#pragma once
// Quitting: every exit request passes through on_run_event, which asks first
// while the page reports a running session and otherwise stops the camera
// session before letting the exit through. An exit a signal asked for is not
// asked about, and waits at most 2 s for the session to stop.

#include <atomic>

namespace platform::shell {
class AppHandle;
struct RunEvent;
}

namespace quillane_desktop {

// Set once the user confirms quitting during a session; never reset.
extern std::atomic<bool> QUIT_CONFIRMED;

// Main thread. Blocks the main thread while the camera session stops.
void on_run_event(platform::shell::AppHandle const&, platform::shell::RunEvent&);

// Shows window "main" and, without blocking, the quit confirmation.
void confirm_quit(platform::shell::AppHandle const&);

// true for "Quit"; false for "Cancel" or a dismissed dialog. Any thread.
void on_quit_answer(platform::shell::AppHandle const&, bool quit);

}
