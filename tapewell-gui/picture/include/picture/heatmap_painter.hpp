// Draws a HeatmapScene with cairo into a PNG image: the heatmap cells, the
// best bid and ask lines, reset and reconnect marks, the trade bubbles, the
// volume profile with its point of control, the axes and the title, in the
// colours of heatmap_look.hpp. The same scene always gives the same bytes
// (cairo's PNG writer stores no time; the labels use the DejaVu Sans font).
//
// Any thread; each call has its own cairo surface.
#pragma once

#include <string>

#include "core/result.hpp"
#include "picture/heatmap_scene.hpp"

namespace tapewell::picture {

// The PNG file's bytes. Errors: cairo could not make the image (out of
// memory) or encode it.
Result<std::string> paint_png(const HeatmapScene& scene);

// Frees what cairo and its font library keep for the whole process (font
// caches), so a leak checker at the process's end sees nothing. Only when
// no other thread draws with cairo; drawing afterwards works (the caches
// are filled again).
void release_drawing_caches();

}  // namespace tapewell::picture
