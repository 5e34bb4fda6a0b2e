// Takes every line of a job: counts it, sends header lines to the header
// reader and sizes the picture after them, and sends motion lines through the
// tokenizer to the interpreter.
#pragma once

#include <string_view>

#include "gcode_tokenizer.h"
#include "preview_renderer.h"

// Handles one line (without its line end); words is scratch space reused
// across lines.
void processLine(PreviewRenderer& r, std::string_view line, LineWords& words);

// Handles a header line as the given line number, without counting it.
void takeHeaderLine(PreviewRenderer& r, std::string_view line, int32_t lineNumber);

// Makes the white picture from the canvas size and density when due; called
// after each header line that parsed, with the renderSizeSet before it.
void initImageBuffer(PreviewRenderer& r, bool renderSizeSetBefore);
