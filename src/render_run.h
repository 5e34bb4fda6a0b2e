// One rendering from start to end without the host: the option values in,
// the job file read line by line, the time estimate closed, the picture
// cropped and written, the outcome and the renderer's figures out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "line_reader.h"
#include "preview_renderer.h"
#include "render_options.h"
#include "render_result.h"

// Called now and then while the job file is read: bytes read so far, the
// file's size (0 when unknown) and the lines taken.
using ProgressFn = std::function<void(uint64_t bytesRead, uint64_t fileSize, int32_t lines)>;

// Stores the option values in a fresh renderer, as a rendering begins.
void storeOptions(PreviewRenderer& r, const RenderOptions& options);

// Takes every line of an open job into r and closes the time estimate. A job
// of at least secondThreadFrom bytes is drawn and timed on a second thread
// meanwhile, unless something is to be printed along the way.
void readJob(PreviewRenderer& r, LineReader& reader, uint64_t secondThreadFrom,
             const ProgressFn& progress = nullptr);

// Runs one rendering. Prints what the call prints; never throws.
RenderResult renderJob(const RenderOptions& options, const ProgressFn& progress = nullptr);

// Sets the character-type locale as every call does.
void setRenderLocale();
