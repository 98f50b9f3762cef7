// Export of a loaded document to the layered formats other applications open: Photoshop's PSD
// and its large-document variant PSB, and OpenRaster. Layers are drawn one at a time by the
// imaging subsystem and written as they come; the flattened canvas is the compositor's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clip/clip_file.h"

namespace clip {

enum class ExportFormat : int {
    Psd = 0,   ///< PSD, written as PSB when the canvas or the data does not fit PSD's fields
    Psb = 1,   ///< PSB (large document format) on request
    Ora = 2,   ///< OpenRaster
};

/// What an export produced besides the file.
struct ExportReport {
    std::vector<std::string> warnings;  ///< one line per layer setting that did not carry over
    std::string error;                  ///< message of a failed export, empty on success
    bool wrote_psb = false;             ///< a Psd request was written as PSB
};

/* The format named by a file name's suffix (".psd", ".psb", ".ora", any letter case). False when
** the suffix names none of them. */
bool exportFormatFromPath(const std::string& path, ExportFormat& format);

/* Write the loaded document `doc` to `path` in `format`. The file is written to a temporary file
** in the target's folder and renamed over the target, so a failure leaves no partial file and an
** existing target untouched. Layers are drawn and written one at a time; the peak memory is one
** layer's canvas window, the flattened canvas and the file buffers.
** Returns true on success with `report.warnings` naming every blend mode, adjustment layer or
** setting that was written differently or left out. False with `report.error` set when the
** document is not loaded, the canvas is too large for the format, the folder is missing or not
** writable, or a write fails; no file is left behind then. */
bool exportDocument(ClipFile& doc, const std::string& path, ExportFormat format, ExportReport& report);

/* The PSD blend-mode key (4 characters) written for a blend code of Layer.LayerComposite, and
** whether it is exact (false: the nearest mode, reported as a warning). `folder` selects the
** folder meaning of code 30 (pass-through). */
const char* psdBlendKey(int64_t code, bool folder, bool& exact);

/* The OpenRaster composite-op written for a blend code, and whether it is exact. */
const char* oraCompositeOp(int64_t code, bool folder, bool& exact);

/* The name of a blend code as warnings spell it ("glow dodge", "code 31"). */
std::string blendCodeName(int64_t code);

}  // namespace clip
