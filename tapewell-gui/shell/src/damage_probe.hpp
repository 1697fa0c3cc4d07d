// DamageProbe: a measuring aid for what each frame of the window repaints.
// With DG_DAMAGE_LOG=FILE in the environment, every draw of the web view
// (the native process copying the web process's painted update into the X
// window) appends one line to FILE: the time in ms on the monotonic clock,
// the number of rectangles of the draw's clip, their united area in pixels
// and the rectangles themselves ("x,y,w,h" each). The clip is the damage
// the web process reported for that frame (GTK unites the areas queued
// between two frames into one region), so the file tells how many frames
// were drawn and how large each one was; bench/damage.mjs reads it. Without
// the variable nothing is connected. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace tapewell::gui::shell {

void attach_damage_probe(WebKitWebView* web_view);

}  // namespace tapewell::gui::shell
