// Helpers of the GUI tests that drive movies and pages in the gtk backend's web views.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Backend.h"

namespace guitest {

std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

// A call of the host with plain arguments.
std::u16string Call(const std::string& name, const std::vector<std::string>& args);

// Runs the backend's loop until done() or the time limit; a heartbeat makes sure the
// limit is checked even when nothing else happens.
bool WaitFor(platform::Backend& backend, const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// The web view of this role (a host window's content or a page view inside a window),
// or null.
WebKitWebView* ViewOf(const std::string& role);

// The toplevel GTK window of this role, or null.
GtkWindow* WindowOf(const std::string& role);

// A key pressed and released on the window of this role, as the display delivers it:
// the events go through GTK's own dispatch, the host window's key filter first.
void PressKey(platform::Backend& backend, const std::string& role, guint keyval);

// A left click at a point of the movie of this role (in the view's own coordinates),
// handed to GTK's own dispatch as the display delivers it: a motion to the point, a
// press and a release.
void Click(platform::Backend& backend, const std::string& role, int x, int y);

// Runs a script in the page (as a user's action would) and gives its result as text.
std::string Eval(platform::Backend& backend, WebKitWebView* view, const std::string& script);

// Runs a function body in the page and gives its result as text; a promise it
// returns is waited for.
std::string CallAsync(platform::Backend& backend, WebKitWebView* view, const std::string& body);

// A script giving the least contrast between a shown text and what is behind it, as
// "<ratio> <element> \"<text>\"": every element with text of its own that is laid out
// and not disabled, outside the elements matching `skip` (may be empty); translucent
// backgrounds are composed over their ancestors', down to white.
std::string WorstContrastScript(const std::string& skip);

// A script listing the controls a dark skin must draw dark, one per line as
// "<left> <top> <width> <height> <what>" (viewport pixels): check boxes, switches, fields,
// buttons, menus, dialogs, panels and notices that are laid out in sight, and the scroll
// bar of every element that scrolls, but not what is drawn in the accent colour (its
// own background, or a transparent or translucent one over the accent) nor colour
// swatches.
std::string ControlBoxesScript();

// The controls of `boxes` (ControlBoxesScript's answer) whose inside (2 pixels in from
// the edge) is light in the picture: the luminance of its median pixel above
// `maxLuminance`. Gives "<what> <luminance>" of each, joined by "; ", or "" for none.
std::string LightControls(const GdkPixbuf* picture, const std::string& boxes, double maxLuminance);

// Saves what the view shows as a PNG and gives it as a picture (the caller unrefs it).
GdkPixbuf* Snapshot(platform::Backend& backend, WebKitWebView* view, const std::filesystem::path& png);

}  // namespace guitest
