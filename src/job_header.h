// Reads one header line of a job: plain markers (R7, BITMAP, VECTOR,
// breakPointStart, breakPointEnd) or a JSON object of job settings.
#pragma once

#include <array>
#include <string_view>

#include "preview_renderer.h"
#include "reading.h"

// Applies a header line (with its leading '#'); its "machine" settings go to
// the reading, when one is given. Throws the JSON library's exceptions on
// text that does not parse or values of the wrong kind; what was set before
// the fault stays set.
void parseConfig(PreviewRenderer& r, RenderConfig& config, std::string_view line,
                 Reading* reading = nullptr);

// The markers above, as a line carries them (anywhere in it), in the order
// they are looked for.
extern const std::array<std::string_view, 5> kHeaderMarkers;
