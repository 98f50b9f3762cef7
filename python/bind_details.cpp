// Binding of what a layer is and shows (kind, blend-mode name, layer colour, offsets, content
// bounds, adjustment, text), the layer comps, the structured findings of the block check, and the
// damage warnings of pixel reads. Conversions only; the work is in clip/layer_details.h.
#include <pybind11/pybind11.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "clip/clip_file.h"
#include "clip/layer_details.h"
#include "convert.h"
#include "layer_ref.h"

namespace vellumio_bind {

namespace {

// Null until registerDetails has run. It keeps the reference PyErr_NewExceptionWithDoc returned
// and nothing here releases it, so the class outlives a deleted module attribute.
PyObject* damageWarning = nullptr;   // vellumio.DamageWarning, owned by the module

// Reason 1 has its own text and any other value gets the inflate text. The result is a string
// literal, so callers may keep the pointer. Warnings and damaged_blocks share this wording.
const char* damageReason(uint8_t reason) {
    return reason == 1 ? "its block record is malformed" : "its data does not inflate";
}

/* Index in `layers` of the layer an offscreen belongs to (Offscreen.LayerId), or -1. */
int32_t offscreenLayer(clip::ClipFile& doc, int64_t offscreen) {
    // A missing row gives layer id 0, which is looked up like any other id. Both steps go through
    // the document, so the callers below run this inside callCore.
    return doc.layerIndex(clip::offscreenLayerId(doc, offscreen));
}

// Returns a reference into `comps`, so the vector must outlive its use; callers that pass a
// temporary have to consume the result in the same full expression. With duplicate names the first
// in vector order wins, and an empty name matches the first unnamed comp. py::value_error is a
// plain C++ exception until pybind11 translates it, so it can be thrown from inside a callCore
// lambda.
const clip::LayerComp& findComp(const std::vector<clip::LayerComp>& comps, const std::string& name) {
    for (const clip::LayerComp& comp : comps)
        if (comp.name == name) return comp;
    throw py::value_error("no layer comp named '" + name + "'");
}

// `value` is built by the caller even when it is then dropped. Both branches are converted to
// py::object because the conditional needs one common type for a tuple and None.
py::object tupleOrNone(bool present, py::tuple value) { return present ? py::object(value) : py::object(py::none()); }

}  // namespace

// Turns the damage recorded since `before` into Python warnings. `before` is the document's
// damage_count read just ahead of the pixel read, and it doubles as the start index into
// doc.damaged, so entries from earlier reads are not reported again. Call it once the read has
// returned, outside callCore, because it enters callCore itself.
void warnDamage(clip::ClipFile& doc, uint64_t before) {
    if (!damageWarning) return;
    // the messages are made under the document's lock, the warnings raised after it
    const std::vector<std::string> texts = callCore(doc, [&] {
        std::vector<std::string> out;
        if (doc.damage_count == before) return out;
        // One read can meet the same block more than once. Entries (7, 3), (7, 3), (7, 4) as
        // offscreen and block give two messages, and the first entry's reason is the one shown.
        std::set<std::pair<int64_t, uint32_t>> seen;
        // Bounded by the list's own size rather than by damage_count, so the index stays inside
        // the vector even if the two differ.
        for (size_t i = size_t(before); i < doc.damaged.size(); ++i) {
            const clip::DamagedBlock& d = doc.damaged[i];
            if (!seen.insert({d.offscreen, d.block}).second) continue;
            const int32_t index = offscreenLayer(doc, d.offscreen);
            std::string who = "offscreen " + std::to_string(d.offscreen);
            // An offscreen without a layer keeps the short form "offscreen 7". With one, the short
            // form moves into the brackets: "layer 'Ink' (index 2, offscreen 7)". The right side
            // is evaluated in full before it replaces `who`.
            if (index >= 0) {
                who = "layer '" + doc.layers[size_t(index)].name + "' (index " + std::to_string(index) + ", " + who + ")";
            }
            out.push_back(who + ": block " + std::to_string(d.block) + " could not be decoded (" +
                          damageReason(d.reason) + "); it is drawn as the surface's background");
        }
        return out;
    });
    // PyErr_WarnEx returns non-zero when the user's warning filter turns the warning into an
    // exception. That Python error is then already set, so it is rethrown as it stands and the
    // remaining texts are dropped. The category's char* message must be UTF-8, while a layer name
    // is held as stored, hence the pass through messageText.
    for (const std::string& text : texts) {
        if (PyErr_WarnEx(damageWarning, messageText(text).cast<std::string>().c_str(), 1) != 0)
            throw py::error_already_set();
    }
}

// Extends classes that already exist: the module must have its LayerInfo and ClipFile attributes
// before this runs, or the attribute lookups throw. The warning class is created first, since
// warnDamage stays silent without it.
void registerDetails(py::module_& m) {
    // The name needs the dotted "module.class" form, which Python splits into the class's module
    // and name. Deriving from UserWarning makes it a valid warning category that users can filter
    // by itself.
    damageWarning = PyErr_NewExceptionWithDoc(
        "vellumio.DamageWarning",
        "A pixel read met a block it could not decode; the result is complete, with that block drawn as "
        "its surface's background.",
        PyExc_UserWarning, nullptr);
    // On failure the C API has set a Python error, which error_already_set carries out of the
    // module's initialisation.
    if (!damageWarning) throw py::error_already_set();
    // Borrowing adds a reference for the attribute, so the static pointer's own reference is not
    // handed away.
    m.attr("DamageWarning") = py::reinterpret_borrow<py::object>(damageWarning);

    // Wraps the existing Python type so that properties can be added to it. Constructing a fresh
    // py::class_ for LayerRef would be refused by pybind11 as a second registration of the same
    // C++ type.
    auto layer = py::reinterpret_borrow<py::class_<LayerRef>>(m.attr("LayerInfo"));
    layer
        .def_property_readonly("kind", LAYER_FIELD(std::string(clip::layerKindName(l.kind))),
                               "What the layer is: 'raster', 'paper', 'fill', 'gradient', 'image_material', "
                               "'vector', 'text', 'balloon', 'folder', 'adjustment' or 'unknown'.")
        .def_property_readonly("blend_mode",
                               [](const LayerRef& r) {
                                   return withLayer(r, [](const clip::LayerInfo& l) {
                                       // The folder flag matters as well as the code, since code
                                       // 30 reads as "pass through" on a folder. The raw number is
                                       // kept in the fallback so that an unnamed mode can still be
                                       // told from another.
                                       const std::string name = clip::blendModeName(l.composite, l.is_group);
                                       return name.empty() ? "unknown (" + std::to_string(l.composite) + ")" : name;
                                   });
                               },
                               "Name of the blend mode ('normal', 'multiply', ..., 'pass through' on a folder); "
                               "'unknown (N)' for a code without a name.")
        .def_property_readonly("layer_color",
                               [](const LayerRef& r) {
                                   // Copies the row out so the tuple is made after withLayer has
                                   // returned. The properties here follow this pattern: plain C++
                                   // values inside the lambda, Python objects outside.
                                   const clip::LayerInfo l = withLayer(r, [](const clip::LayerInfo& one) { return one; });
                                   return tupleOrNone(l.draw_color_enable,
                                                      py::make_tuple(l.draw_color[0], l.draw_color[1], l.draw_color[2]));
                               },
                               "(r, g, b) the layer is drawn in when its layer colour is on, else None.")
        .def_property_readonly("surface_offset",
                               [](const LayerRef& r) {
                                   const auto xy = withLayer(r, [](const clip::LayerInfo& l) { return std::make_pair(l.surface_x, l.surface_y); });
                                   return py::make_tuple(xy.first, xy.second);
                               },
                               "(x, y) of the render surface's top-left pixel on the canvas: LayerOffset + "
                               "LayerRenderOffscrOffset.")
        .def_property_readonly("mask_offset",
                               [](const LayerRef& r) {
                                   const auto xy = withLayer(r, [](const clip::LayerInfo& l) { return std::make_pair(l.mask_x, l.mask_y); });
                                   return py::make_tuple(xy.first, xy.second);
                               },
                               "(x, y) of the mask surface's top-left pixel on the canvas: LayerOffset + "
                               "LayerMaskOffset + LayerMaskOffscrOffset (the mask moves with its layer).")
        .def_property_readonly("content_bounds",
                               [](const LayerRef& r) -> py::object {
                                   uint64_t before = 0;
                                   clip::Rect box;
                                   bool changed = false;
                                   const bool found = withLayer(r, [&](const clip::LayerInfo& l) {
                                       // Read in the same withLayer call as the measurement,
                                       // immediately before it, so that damage recorded earlier is
                                       // not blamed on this access.
                                       before = r.doc->damage_count;
                                       const bool any = clip::contentBounds(*r.doc, l, box);
                                       changed = r.doc->changedOnDisk();
                                       return any;
                                   });
                                   // Comes before the warnings and the None result: damage or
                                   // missing pixels seen while the file was changing under the
                                   // read say nothing reliable about the layer.
                                   if (changed) throw std::runtime_error(clip::kChangedOnDisk);
                                   // Precedes the None return, so a layer whose undecodable blocks
                                   // leave no visible pixels still warns.
                                   warnDamage(*r.doc, before);
                                   if (!found) return py::none();
                                   // Right and bottom are exclusive: x -5, y 10, width 20, height
                                   // 30 gives (-5, 10, 15, 40). The sums are widened first because
                                   // x 2147483000 plus width 1000 does not fit in 32 bits.
                                   return py::make_tuple(box.x, box.y, int64_t(box.x) + box.width,
                                                         int64_t(box.y) + box.height);
                               },
                               "(left, top, right, bottom) of the pixels with alpha above 0 in the layer's own "
                               "image (mask not applied), or None when there are none. Measured on each access "
                               "from the block records: empty blocks cost nothing.")
        .def_property_readonly("adjustment",
                               [](const LayerRef& r) -> py::object {
                                   clip::AdjustmentInfo info;
                                   // withLayer passes on the lambda's bool, and `info` is filled
                                   // through the capture. False becomes None, whereas an
                                   // adjustment of unknown type still yields a dict with its code
                                   // and 'decoded' False.
                                   if (!withLayer(r, [&](const clip::LayerInfo& l) { return clip::layerAdjustment(*r.doc, l, info); }))
                                       return py::none();
                                   py::dict d;
                                   d["type"] = info.type;
                                   d["name"] = clip::adjustmentName(info.type);
                                   d["decoded"] = info.decoded;
                                   // Each parameter becomes a top-level key under its own name.
                                   // The cast drops any fraction toward zero, so 2.7 would show as
                                   // 2 and -2.7 as -2.
                                   for (const auto& v : info.values) d[py::str(v.first)] = int64_t(v.second);
                                   // Type 3 is the tone curve. The key is left out when decoding
                                   // failed, so a present 'points' means the curve was read.
                                   // Coordinates stay floats, unlike the parameters above.
                                   if (info.type == 3 && info.decoded) {
                                       py::list points;
                                       for (const auto& p : info.points) points.append(py::make_tuple(p.first, p.second));
                                       d["points"] = points;
                                   }
                                   // The lambda returns py::object while `d` is a py::dict; the
                                   // move hands over its reference instead of taking another.
                                   return std::move(d);
                               },
                               "For an adjustment layer, a dict: 'type' (the stored code), 'name' "
                               "('brightness', 'tone_curve', 'hue_saturation_luminosity', 'invert', "
                               "'threshold', 'gradient_map' or 'unknown'), 'decoded' and the parameters read "
                               "('brightness', 'points', 'hue'/'saturation'/'lightness', 'threshold'). None for "
                               "other layers.")
        .def_property_readonly("text",
                               [](const LayerRef& r) -> py::object {
                                   clip::TextInfo info;
                                   if (!withLayer(r, [&](const clip::LayerInfo& l) { return clip::layerText(*r.doc, l, info); }))
                                       return py::none();
                                   return messageText(info.text);
                               },
                               "The text a text or balloon layer shows, line breaks as newline characters; None for other "
                               "layers.")
        .def_property_readonly("text_strings",
                               [](const LayerRef& r) {
                                   clip::TextInfo info;
                                   py::list out;
                                   // When the layer has no text the list is returned empty rather
                                   // than None, so callers can iterate without a test. A layer
                                   // with text but no string array gives a list of one, the text
                                   // itself.
                                   if (withLayer(r, [&](const clip::LayerInfo& l) { return clip::layerText(*r.doc, l, info); }))
                                       for (const std::string& s : info.strings) out.append(messageText(s));
                                   return out;
                               },
                               "Every string of a text layer (several when it holds a string array); empty for "
                               "other layers.")
        .def_property_readonly("text_style",
                               [](const LayerRef& r) -> py::object {
                                   clip::TextInfo info;
                                   if (!withLayer(r, [&](const clip::LayerInfo& l) { return clip::layerText(*r.doc, l, info); }))
                                       return py::none();
                                   py::dict d;
                                   // A has_ flag stays false when the attribute record could not
                                   // be walked, so a layer with readable text can give a dict
                                   // whose three values are all None.
                                   d["font"] = info.has_font ? py::object(messageText(info.font)) : py::object(py::none());
                                   d["size"] = info.has_size ? py::object(py::float_(info.size)) : py::object(py::none());
                                   // Without the flag the colour array holds its default zeros,
                                   // which would pass for black; None keeps the two apart.
                                   d["color"] = tupleOrNone(info.has_color,
                                                            py::make_tuple(info.color[0], info.color[1], info.color[2]));
                                   return std::move(d);
                               },
                               "For a text layer, {'font': name, 'size': number, 'color': (r, g, b)} from its "
                               "first style record, each None when not stored; the size's unit is not "
                               "established (it reads as points). None for other layers.");

    // Borrowed for the same reason as LayerInfo above: ClipFile is already registered, and this
    // adds members to it.
    auto cls = py::reinterpret_borrow<py::class_<clip::ClipFile>>(m.attr("ClipFile"));
    cls.def_property_readonly(
           "layer_comps",
           [](clip::ClipFile& doc) {
               py::list out;
               // The comps are fetched in one callCore call and the dicts are built from that
               // result afterwards. The loop keeps the returned vector alive until it ends.
               for (const clip::LayerComp& comp : callCore(doc, [&] { return clip::layerComps(doc); })) {
                   py::list layers;
                   for (const clip::CompLayer& l : comp.layers) {
                       py::dict e;
                       e["index"] = l.index;
                       e["uuid"] = l.uuid;
                       // Bit 0 alone decides: flags 5 is visible, flags 6 is not, and both numbers
                       // are still passed on unchanged below.
                       e["visible"] = (l.flags & 1) != 0;
                       e["flags"] = l.flags;
                       layers.append(e);
                   }
                   py::dict d;
                   d["name"] = messageText(comp.name);
                   d["main_id"] = comp.main_id;
                   // When this is False, 'layers' may hold just the entries read before the fault,
                   // so a short list is not proof that the comp lists few layers.
                   d["decoded"] = comp.decoded;
                   d["layers"] = layers;
                   out.append(d);
               }
               return out;
           },
           "Layer comps (named layer states): dicts with 'name', 'main_id', 'decoded' and 'layers' (per entry "
           "'index' (-1 when no layer matches), 'uuid', 'visible', 'flags'). Only visibility is established; "
           "the other flag bits are kept raw.")
        .def(
            "comp_visibility",
            [](clip::ClipFile& doc, const std::string& name) {
                // findComp returns a reference into the temporary vector from layerComps. That
                // vector lives to the end of the full expression, which covers the compVisibility
                // call; splitting the nested call and keeping the reference would leave it
                // dangling. An unknown name leaves callCore as ValueError.
                const std::vector<uint8_t> visible =
                    callCore(doc, [&] { return clip::compVisibility(doc, findComp(clip::layerComps(doc), name)); });
                py::list out;
                for (uint8_t v : visible) out.append(py::bool_(v != 0));
                return out;
            },
            py::arg("name"),
            "Visibility of every layer index under the named comp (a layer the comp does not list keeps its own). "
            "ValueError when no comp has that name.")
        .def(
            "comp_image",
            [](clip::ClipFile& doc, const std::string& name) {
                clip::Image image;
                uint64_t before = 0;
                bool changed = false;
                const bool ok = callCore(doc, [&] {
                    const std::vector<uint8_t> visible = clip::compVisibility(doc, findComp(clip::layerComps(doc), name));
                    // Taken after the comp lookup and right before the merge, so the warnings
                    // cover what was recorded from the merge onward. The lookup, the count and the
                    // merge share one callCore call.
                    before = doc.damage_count;
                    const bool merged = doc.mergedImage(image, &visible);
                    // The file is checked when the merge has failed, to choose between the two
                    // errors below; a merge that succeeds skips the check.
                    changed = !merged && doc.changedOnDisk();
                    return merged;
                });
                if (changed) throw std::runtime_error(clip::kChangedOnDisk);
                if (!ok) throw std::runtime_error("merged_image failed");
                // Converted before the warnings are raised. If a filter turns a warning into an
                // exception, `out` is released during unwinding and the caller gets the exception
                // in place of the image.
                py::bytes out = swappedBytes(image);
                warnDamage(doc, before);
                return out;
            },
            py::arg("name"), "merged_image with each layer's visibility as the named comp sets it (BGRA bytes).")
        .def(
            "check_findings",
            [](clip::ClipFile& doc) {
                std::vector<clip::CheckFinding> findings;
                std::vector<int32_t> indices;
                bool changed = false;
                callCore(doc, [&] {
                    doc.checkAll(nullptr, &findings);
                    changed = doc.changedOnDisk();
                    // `indices` runs parallel to `findings`. The owners are looked up here, within
                    // the same callCore call, because the dicts are built after it has ended.
                    for (const clip::CheckFinding& f : findings) indices.push_back(offscreenLayer(doc, f.offscreen));
                });
                // Findings gathered while the file changed are thrown away whole, since they could
                // describe a mixture of two states.
                if (changed) throw std::runtime_error(clip::kChangedOnDisk);
                py::list out;
                for (size_t k = 0; k < findings.size(); ++k) {
                    const clip::CheckFinding& f = findings[k];
                    py::dict d;
                    // The last branch takes whatever is neither of the first two, as does the
                    // message below. A new Code value needs its own branch in both places, or it
                    // is reported as an empty block size.
                    const char* code = f.code == clip::CheckFinding::AttributeUnparsed ? "attribute_unparsed"
                                       : f.code == clip::CheckFinding::BlockUnreadable ? "block_unreadable"
                                                                                       : "empty_block_size";
                    const int32_t index = indices[k];
                    std::string message;
                    if (f.code == clip::CheckFinding::AttributeUnparsed)
                        message = "offscreen " + std::to_string(f.offscreen) + ": its Attribute does not decode";
                    else if (f.code == clip::CheckFinding::BlockUnreadable)
                        message = "offscreen " + std::to_string(f.offscreen) + ": block " + std::to_string(f.block) +
                                  " cannot be read";
                    else
                        message = "offscreen " + std::to_string(f.offscreen) + ": empty block " +
                                  std::to_string(f.block) + " is recorded as " + std::to_string(f.size) +
                                  " bytes, not 104";
                    d["code"] = code;
                    d["offscreen"] = f.offscreen;
                    // The core's -1 means that the finding concerns the whole offscreen, and
                    // Python gets None for it.
                    d["block"] = f.block < 0 ? py::object(py::none()) : py::object(py::int_(f.block));
                    // For the other codes `size` is not a recorded length, so its default 0 is
                    // hidden behind None.
                    d["size"] = f.code == clip::CheckFinding::EmptyBlockSize ? py::object(py::int_(f.size))
                                                                             : py::object(py::none());
                    d["layer_index"] = index < 0 ? py::object(py::none()) : py::object(py::int_(index));
                    d["message"] = message;
                    out.append(d);
                }
                return out;
            },
            "The anomalies check() reports, as dicts for programs: 'code' ('attribute_unparsed', "
            "'block_unreadable' or 'empty_block_size'), 'offscreen', 'block', 'size', 'layer_index' and an "
            "English 'message'. Empty for an intact document.")
        .def_property_readonly(
            "damaged_blocks",
            [](clip::ClipFile& doc) {
                std::vector<clip::DamagedBlock> damaged;
                std::vector<int32_t> indices;
                callCore(doc, [&] {
                    // Copied so that the list can be walked after the call, while later reads may
                    // append to the original. Nothing is deduplicated here, unlike in the
                    // warnings: a block met by two reads appears twice.
                    damaged = doc.damaged;
                    for (const clip::DamagedBlock& d : damaged) indices.push_back(offscreenLayer(doc, d.offscreen));
                });
                py::list out;
                for (size_t k = 0; k < damaged.size(); ++k) {
                    const clip::DamagedBlock& d = damaged[k];
                    py::dict e;
                    const int32_t index = indices[k];
                    // None stands for an offscreen that no loaded layer claims; a raw -1 would be
                    // a valid Python index and silently pick the last layer.
                    e["layer_index"] = index < 0 ? py::object(py::none()) : py::object(py::int_(index));
                    e["offscreen"] = d.offscreen;
                    e["block"] = d.block;
                    e["reason"] = damageReason(d.reason);
                    out.append(e);
                }
                return out;
            },
            "Blocks the reads of this document met and could not decode since it was loaded (each time met), as "
            "dicts with 'layer_index', 'offscreen', 'block' and 'reason'.");
}

}  // namespace vellumio_bind
