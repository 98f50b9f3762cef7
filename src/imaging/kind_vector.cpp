// Vector layers: VectorObjectList.VectorData names a CHNKExta chunk whose data is stroke records
// back to back. Strokes are drawn as round-capped pieces along a spline through their points
// (an open stroke of a round tip stops kEndPullback short of its ends);
// a text layer's balloon is filled with the sub colour and stroked along the outline of the union
// of its shapes. Every pass works inside the bounding box of one stroke or shape.
#include <algorithm>
#include <cmath>
#include <map>

#include <sqlite3.h>

#include "imaging/layer_kinds.h"

namespace clip {
namespace kinds {

namespace {

// Stroke radius = 0.5 x brush size x M x G(pressure) + grow: the stored size is the line's
// width. G is the brush's pressure curve, M the factor of its size effector's second source, the
// pen tilt (see BrushModel), grow 0.25 px for the strongest anti-aliasing; coverage clamp((r - d)
// / kSoft + 0.5, 0, 1) below AntiAlias 3, kStrongEdge from it. Fitted on line art of three
// documents: half-maximum radii 6.05 px for size 6.63 with M 1.75 x (1 + about 0.04), 2.97 px
// for size 5.39 with M 1, 0.47 px for size 1.
constexpr double kSoft = 1.5;
constexpr double kStrongAaGrow = 0.25;
constexpr double kMaxSizeScale = 8;
// AntiAlias 3: the coverage at distance d from the path is kStrongEdge at x = d - r, linear
// between entries kStrongEdgeStep apart from kStrongEdgeFrom (1 before, 0 after). Measured as
// the mean coverage of one document's line art (125000 pixels of lines without another stroke
// within 12 px, more than 15 px from an end): half coverage 0.14 px inside r, a slow approach
// to full coverage inside (0.91 at 1 px) and a short tail outside (0.04 at 0.5 px).
constexpr double kStrongEdgeFrom = -2.0;
constexpr double kStrongEdgeStep = 0.1;
constexpr float kStrongEdge[] = {1.000f, 0.996f, 0.994f, 0.990f, 0.985f, 0.979f, 0.971f, 0.960f, 0.947f, 0.932f,
                                 0.909f, 0.886f, 0.856f, 0.819f, 0.778f, 0.734f, 0.677f, 0.614f, 0.545f, 0.470f,
                                 0.397f, 0.312f, 0.234f, 0.159f, 0.088f, 0.037f, 0.011f, 0.004f, 0.001f, 0.001f,
                                 0.000f};
constexpr size_t kStrongEdgeCount = sizeof(kStrongEdge) / sizeof(kStrongEdge[0]);
// Pen pressure below kPressureFloor counts as none (a pen lifting off leaves points of 0.009
// and 0 that the application does not draw, while 0.021 and above draw at the graph's value).
constexpr double kPressureFloor = 0.015;
// Strokes follow a cardinal spline whose tangent at a point is tension x (next - previous),
// never longer than kMaxTangent x the segment's chord (a short segment beside a long one would
// otherwise loop). Strokes made with the curve tools (header flag 0x1000) use kCurveTension
// (fitted on an outline of five points); freehand strokes Catmull-Rom (0.5) on segments up to
// kTensionShortChord px, rising linearly to kCurveTension from kTensionLongChord px on (the long
// segments of quick strokes bulge more). Balloon shapes keep Catmull-Rom without the limit.
constexpr double kCurveTension = 0.6;
constexpr double kCatmullRom = 0.5;
constexpr double kTensionShortChord = 20;
constexpr double kTensionLongChord = 60;
constexpr double kMaxTangent = 1.7;
// An open stroke of a round tip ends kEndPullback (path length) before its first and last
// points; a shorter stroke keeps only its middle.
constexpr double kEndPullback = 1.5;
constexpr uint32_t kStrokeClosed = 0x100;     // header flag: the last point joins the first
constexpr uint32_t kStrokeCurveTool = 0x1000;
// Point flags: the first point (0x10) or the last (0x20) lies past the drawn line; the line
// starts or ends at its neighbour, a corner (flag bit 0) that the application keeps where
// a stroke was cut at another one.
constexpr uint32_t kPointBeforeStart = 0x10;
constexpr uint32_t kPointAfterEnd = 0x20;
// Balloon outlines: radius = kBalloonWidth x brush size (fitted on a balloon: 1.0).
constexpr double kBalloonWidth = 1.0;
constexpr size_t kMaxPiecesPerSegment = 512;
// Flattened samples of one layer's strokes (or balloon shapes) together: each stored point can
// become kMaxPiecesPerSegment samples, so the point count alone would let a chunk ask for ~140x
// its size. Real strokes flatten to thousands of samples; a layer that needs more draws nothing.
constexpr size_t kMaxSamples = size_t(1) << 22;

struct Query {
    sqlite3_stmt* p = nullptr;
    Query(sqlite3* db, const char* sql) {
        if (db && sqlite3_prepare_v2(db, sql, -1, &p, nullptr) != SQLITE_OK) {
            sqlite3_finalize(p);
            p = nullptr;
        }
    }
    ~Query() { sqlite3_finalize(p); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
};

struct Pt {
    double x, y;
};

/// Integer box [x0, x1) x [y0, y1) in canvas pixels.
struct Box {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    void add(const Box& b) {
        if (b.empty()) return;
        if (empty()) {
            *this = b;
            return;
        }
        x0 = std::min(x0, b.x0), y0 = std::min(y0, b.y0), x1 = std::max(x1, b.x1), y1 = std::max(y1, b.y1);
    }
    Box clip(const Box& c) const {
        return {std::max(x0, c.x0), std::max(y0, c.y0), std::min(x1, c.x1), std::min(y1, c.y1)};
    }
};

Box boxAround(double xa, double ya, double xb, double yb, double pad) {
    return {int64_t(std::floor(std::min(xa, xb) - pad)), int64_t(std::floor(std::min(ya, yb) - pad)),
            int64_t(std::ceil(std::max(xa, xb) + pad)) + 1, int64_t(std::ceil(std::max(ya, yb) + pad)) + 1};
}

/// A coverage buffer over one box of the canvas.
struct Coverage {
    Box box;
    std::vector<float> v;
    bool reset(const Box& b) {
        box = b;
        if (b.empty()) return false;
        try {
            v.assign(size_t(b.x1 - b.x0) * size_t(b.y1 - b.y0), 0.f);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    float& at(int64_t x, int64_t y) { return v[size_t(y - box.y0) * size_t(box.x1 - box.x0) + size_t(x - box.x0)]; }
};

/* How coverage falls off across a line's edge: linear over kSoft around the radius, or the
** kStrongEdge table (AntiAlias 3). */
struct Edge {
    bool strong = false;
    /// distance past the radius from which coverage is 0
    double reach() const { return strong ? kStrongEdgeFrom + kStrongEdgeStep * double(kStrongEdgeCount - 1) : kSoft / 2; }
    double operator()(double r, double d) const {
        if (!strong) return std::min(1.0, std::max(0.0, (r - d) / kSoft + 0.5));
        const double u = (d - r - kStrongEdgeFrom) / kStrongEdgeStep;
        if (!(u > 0)) return 1;
        const size_t i = size_t(u);
        if (i + 1 >= kStrongEdgeCount) return 0;
        const double f = u - double(i);
        return kStrongEdge[i] + f * (kStrongEdge[i + 1] - kStrongEdge[i]);
    }
};

/* One round-capped piece from a to b whose radius goes linearly from ra to rb: the coverage of
** each pixel centre in its box is raised to edge(r, d). */
void capsule(Coverage& cov, Pt a, Pt b, double ra, double rb, const Edge& edge) {
    const double pad = std::max(ra, rb) + edge.reach() + 1;
    const Box bb = boxAround(a.x, a.y, b.x, b.y, pad).clip(cov.box);
    if (bb.empty()) return;
    const double vx = b.x - a.x, vy = b.y - a.y, len2 = vx * vx + vy * vy;
    for (int64_t y = bb.y0; y < bb.y1; ++y) {
        const double cy = double(y) + 0.5;
        float* row = &cov.at(bb.x0, y);
        for (int64_t x = bb.x0; x < bb.x1; ++x) {
            float& dst = row[x - bb.x0];
            if (dst >= 1.f) continue;
            const double cx = double(x) + 0.5;
            double t = len2 > 0 ? ((cx - a.x) * vx + (cy - a.y) * vy) / len2 : 0;
            t = t < 0 ? 0 : (t > 1 ? 1 : t);
            const double ex = cx - (a.x + t * vx), ey = cy - (a.y + t * vy);
            const double r = ra + t * (rb - ra);
            // coverage is 0 from distance r + edge.reach() on
            const double reach = r + edge.reach(), d2 = ex * ex + ey * ey;
            if (reach <= 0 || d2 >= reach * reach) continue;
            const double c = edge(r, std::sqrt(d2));
            if (float(c) > dst) dst = float(c);
        }
    }
}

/* The brush's pressure curve: a BrushEffectorGraphData row whose ControlPoints are (f64 x,
** f64 y) pairs; the curve is linear between them. No curve: G = 1. */
struct PressureCurve {
    std::vector<Pt> pts;
    double operator()(double p) const {
        if (pts.size() < 2) return 1;
        if (p <= pts.front().x) return pts.front().y;
        for (size_t i = 1; i < pts.size(); ++i) {
            if (p <= pts[i].x) {
                const double dx = pts[i].x - pts[i - 1].x;
                const double t = dx > 0 ? (p - pts[i - 1].x) / dx : 1;
                return pts[i - 1].y + t * (pts[i].y - pts[i - 1].y);
            }
        }
        return pts.back().y;
    }
    double peak() const {
        if (pts.size() < 2) return 1;
        double m = 0;
        for (const Pt& p : pts) m = std::max(m, p.y);
        return m;
    }
};

/* What a BrushStyle row says about the width of its lines.
** SizeEffector blob: u32 source flags, u32 (0 in every sample), then per source bit in order:
** 0x10 (pen pressure) u32 graph MainId + f32; 0x20 (pen tilt) u32 graph MainId + f32; 0x40 one
** f32. When StyleFlag bit 0x40 is clear, source 0x20 scales the size by f32 x (1 + T(tilt)), T
** its graph read at the point's tilt (1.75 and 1.5 seen; T 0 without a graph); with the bit set
** (0.2 seen) the lines are drawn at their plain size.
** AntiAlias 3 widens the line by kStrongAaGrow and, for a round tip, gives it kStrongEdge. A
** missing row or field (PatternStyle in older tables) leaves the defaults. */
struct BrushModel {
    PressureCurve curve;
    PressureCurve tiltCurve;   ///< T; used when tilt is set
    bool tilt = false;
    double scale = 1;
    double grow = 0;
    Edge edge;
    bool roundTip = true;   ///< no tip image: the measured round-tip edge and ends apply
    double radius(double size, double pressure, double tiltValue) const {
        const double byTilt = tilt ? 1 + tiltCurve(tiltValue) : 1;
        return 0.5 * size * scale * byTilt * curve(pressure < kPressureFloor ? 0 : pressure) + grow;
    }
    double maxRadius(double size) const {
        return 0.5 * size * scale * (tilt ? 1 + tiltCurve.peak() : 1) * curve.peak() + grow;
    }
};

/* BrushModels by BrushStyle MainId, each read once per layer through two statements prepared
** once. References stay valid while the cache lives. */
class BrushCache {
public:
    explicit BrushCache(ClipFile& doc)
        : style_(doc.db, "SELECT SizeEffector, StyleFlag, AntiAlias, PatternStyle FROM BrushStyle WHERE MainId=?"),
          plainStyle_(doc.db, "SELECT SizeEffector, StyleFlag, AntiAlias FROM BrushStyle WHERE MainId=?"),
          graph_(doc.db, "SELECT ControlPoints FROM BrushEffectorGraphData WHERE MainId=?") {}

    const BrushModel& get(uint32_t brush) {
        auto it = models_.find(brush);
        if (it == models_.end()) it = models_.emplace(brush, load(brush)).first;
        return it->second;
    }

private:
    Query style_, plainStyle_, graph_;   // plainStyle_: for tables without PatternStyle
    std::map<uint32_t, BrushModel> models_;

    /// Leaves a statement reset (no row held) however its reader returns.
    struct ResetAfter {
        sqlite3_stmt* p;
        ~ResetAfter() {
            if (p) sqlite3_reset(p);
        }
    };

    BrushModel load(uint32_t brush) {
        BrushModel m;
        sqlite3_stmt* q = style_.p ? style_.p : plainStyle_.p;
        if (brush == 0 || !q) return m;
        uint32_t pressureGraph = 0, tiltGraph = 0;
        {
            const ResetAfter done{q};
            sqlite3_bind_int64(q, 1, brush);
            if (sqlite3_step(q) != SQLITE_ROW) return m;
            readStyle(q, m, pressureGraph, tiltGraph);
        }
        if (pressureGraph != 0) m.curve = loadGraph(pressureGraph);
        if (m.tilt && tiltGraph != 0) m.tiltCurve = loadGraph(tiltGraph);
        // without a usable graph T is 0 (a curve of fewer than two points would read 1)
        if (m.tiltCurve.pts.size() < 2) m.tilt = false;
        return m;
    }

    // the current row of q: SizeEffector, StyleFlag, AntiAlias[, PatternStyle]
    static void readStyle(sqlite3_stmt* q, BrushModel& m, uint32_t& pressureGraph, uint32_t& tiltGraph) {
        const int64_t styleFlag = sqlite3_column_type(q, 1) == SQLITE_INTEGER ? sqlite3_column_int64(q, 1) : 0;
        // a tip image (PatternStyle != 0) is drawn round, with the plain edge and full-length ends
        m.roundTip = !(sqlite3_column_count(q) > 3 && sqlite3_column_type(q, 3) == SQLITE_INTEGER && sqlite3_column_int64(q, 3) != 0);
        if (sqlite3_column_type(q, 2) == SQLITE_INTEGER && sqlite3_column_int64(q, 2) >= 3) {
            m.grow = kStrongAaGrow;
            m.edge.strong = m.roundTip;
        }
        if (sqlite3_column_type(q, 0) == SQLITE_BLOB) {
            const BeBytes b{static_cast<const uint8_t*>(sqlite3_column_blob(q, 0)), size_t(sqlite3_column_bytes(q, 0))};
            uint32_t sources = 0;
            if (b.p && b.u32(0, sources)) {
                size_t off = 8;
                if (sources & 0x10) {
                    if (!b.u32(off, pressureGraph)) pressureGraph = 0;
                    off += 8;
                }
                double second = 0;
                if ((sources & 0x20) && !(styleFlag & 0x40) && b.f32(off + 4, second) && std::isfinite(second) && second > 0) {
                    m.scale = std::min(second, kMaxSizeScale);
                    m.tilt = b.u32(off, tiltGraph);
                }
            }
        }
    }

    PressureCurve loadGraph(uint32_t graph) {
        PressureCurve curve;
        if (!graph_.p) return curve;
        const ResetAfter done{graph_.p};
        sqlite3_bind_int64(graph_.p, 1, graph);
        if (sqlite3_step(graph_.p) != SQLITE_ROW || sqlite3_column_type(graph_.p, 0) != SQLITE_BLOB) return curve;
        const BeBytes b{static_cast<const uint8_t*>(sqlite3_column_blob(graph_.p, 0)), size_t(sqlite3_column_bytes(graph_.p, 0))};
        if (!b.p) return curve;
        for (size_t off = 0; b.has(off, 16) && curve.pts.size() < 256; off += 16) {
            Pt p{0, 0};
            b.f64(off, p.x);
            b.f64(off + 8, p.y);
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || (!curve.pts.empty() && p.x < curve.pts.back().x)) {
                curve.pts.clear();
                return curve;
            }
            curve.pts.push_back({p.x, std::min(std::max(p.y, 0.0), 4.0)});
        }
        return curve;
    }
};

/* The spline of one kind of stroke: the tension of a segment by its chord (shortTension up to
** kTensionShortChord, longTension from kTensionLongChord, linear between) and the tangent limit
** (0: none). */
struct Spline {
    double shortTension, longTension, maxTangent;
    double tension(double chord) const {
        const double f = (chord - kTensionShortChord) / (kTensionLongChord - kTensionShortChord);
        return shortTension + (longTension - shortTension) * std::min(1.0, std::max(0.0, f));
    }
};
constexpr Spline kFreehandSpline{kCatmullRom, kCurveTension, kMaxTangent};
constexpr Spline kCurveToolSpline{kCurveTension, kCurveTension, kMaxTangent};
constexpr Spline kBalloonSpline{kCatmullRom, kCatmullRom, 0};

/* Points along one stroke: a cardinal spline through its points (tangent tension x (next -
** previous); 0.5 is uniform Catmull-Rom), no tangent longer than the spline's limit x its
** segment's chord, broken at corner points; a segment whose point carries a control point is
** that quadratic Bezier instead. Each sample carries the pressure and tilt interpolated along its
** segment.
** `closed` joins the last point to the first. False (out partial) when more than `limit` samples
** would be made. */
struct Sample {
    Pt p;
    double pressure, tilt;
};

bool flatten(const Stroke& s, bool closed, const Spline& spline, std::vector<Sample>& out, size_t limit) {
    out.clear();
    const size_t n = s.points.size();
    if (n == 0) return true;
    if (limit == 0) return false;
    const size_t segs = closed ? n : n - 1;
    auto P = [&](size_t i) { return Pt{s.points[i % n].x, s.points[i % n].y}; };
    out.push_back({P(0), s.points[0].pressure, s.points[0].tilt});
    for (size_t i = 0; i < segs; ++i) {
        const StrokePoint& a = s.points[i];
        const StrokePoint& b = s.points[(i + 1) % n];
        const Pt p1 = P(i), p2 = P(i + 1);
        // neighbours inside the run: a corner (or the stroke's end) stops the spline there
        Pt p0 = p1, p3 = p2;
        if (closed || i > 0) {
            if (!a.corner) p0 = P(i + n - 1);
        }
        if (closed || i + 2 < n) {
            if (!b.corner) p3 = P(i + 2);
        }
        const double chord = std::hypot(p2.x - p1.x, p2.y - p1.y);
        const double tension = spline.tension(chord);
        Pt m1{tension * (p2.x - p0.x), tension * (p2.y - p0.y)}, m2{tension * (p3.x - p1.x), tension * (p3.y - p1.y)};
        if (spline.maxTangent > 0) {
            for (Pt* m : {&m1, &m2}) {
                const double len = std::hypot(m->x, m->y), most = spline.maxTangent * chord;
                if (len > most) m->x *= most / len, m->y *= most / len;
            }
        }
        const double ctrl = a.has_control ? std::hypot(a.cx - p1.x, a.cy - p1.y) + std::hypot(p2.x - a.cx, p2.y - a.cy) : 0;
        size_t steps = size_t(std::ceil(std::max(chord, ctrl) / 2.0));
        steps = std::min(std::max<size_t>(steps, 1), kMaxPiecesPerSegment);
        if (steps > limit - out.size()) return false;
        for (size_t k = 1; k <= steps; ++k) {
            const double t = double(k) / double(steps);
            Pt q;
            if (a.has_control) {
                const double u = 1 - t;
                q = {u * u * p1.x + 2 * u * t * a.cx + t * t * p2.x, u * u * p1.y + 2 * u * t * a.cy + t * t * p2.y};
            } else {
                // cubic Hermite from p1 to p2 with tangents m1 and m2
                const double t2 = t * t, t3 = t2 * t;
                const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + t, h01 = 3 * t2 - 2 * t3, h11 = t3 - t2;
                q = {h00 * p1.x + h10 * m1.x + h01 * p2.x + h11 * m2.x, h00 * p1.y + h10 * m1.y + h01 * p2.y + h11 * m2.y};
            }
            out.push_back({q, a.pressure + t * (b.pressure - a.pressure), a.tilt + t * (b.tilt - a.tilt)});
        }
    }
    return true;
}

/* Shorten an open path by `d` of its length at each end, interpolating position, pressure and tilt;
** a path shorter than 2d shrinks to its middle. */
void pullBack(std::vector<Sample>& s, double d) {
    if (s.size() < 2 || !(d > 0)) return;
    std::vector<double> at(s.size(), 0.0);
    for (size_t i = 1; i < s.size(); ++i) at[i] = at[i - 1] + std::hypot(s[i].p.x - s[i - 1].p.x, s[i].p.y - s[i - 1].p.y);
    const double total = at.back();
    if (!(total > 0)) return;
    const double lo = std::min(d, total / 2), hi = std::max(total - d, total / 2);
    auto sampleAt = [&](double u) {
        size_t i = size_t(std::upper_bound(at.begin(), at.end(), u) - at.begin());
        i = std::min(std::max<size_t>(i, 1), s.size() - 1);
        const double len = at[i] - at[i - 1], f = len > 0 ? (u - at[i - 1]) / len : 0;
        const Sample& a = s[i - 1];
        const Sample& b = s[i];
        return Sample{{a.p.x + f * (b.p.x - a.p.x), a.p.y + f * (b.p.y - a.p.y)}, a.pressure + f * (b.pressure - a.pressure),
                      a.tilt + f * (b.tilt - a.tilt)};
    };
    std::vector<Sample> kept;
    kept.reserve(s.size() + 2);
    kept.push_back(sampleAt(lo));
    for (size_t i = 0; i < s.size(); ++i)
        if (at[i] > lo && at[i] < hi) kept.push_back(s[i]);
    kept.push_back(sampleAt(hi));
    s.swap(kept);
}

void colourFromWords(const BeBytes& b, size_t off, uint8_t rgb[3]) {
    uint32_t w = 0;
    for (int c = 0; c < 3; ++c) {
        b.u32(off + 4 * size_t(c), w);
        rgb[c] = uint8_t(w >> 24);
    }
}

// Even-odd crossings of the horizontal line y with a closed polygon, appended to xs.
void crossings(const std::vector<Pt>& poly, double y, std::vector<double>& xs) {
    const size_t n = poly.size();
    for (size_t i = 0; i < n; ++i) {
        const Pt& a = poly[i];
        const Pt& b = poly[(i + 1) % n];
        if ((a.y <= y) == (b.y <= y)) continue;
        xs.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
    }
}

bool insidePoly(const std::vector<Pt>& poly, Pt p) {
    bool in = false;
    const size_t n = poly.size();
    for (size_t i = 0; i < n; ++i) {
        const Pt& a = poly[i];
        const Pt& b = poly[(i + 1) % n];
        if ((a.y <= p.y) == (b.y <= p.y)) continue;
        if (p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) in = !in;
    }
    return in;
}

}  // namespace

bool parseStrokes(const uint8_t* data, size_t size, std::vector<Stroke>& out) {
    out.clear();
    if (!data && size) return false;
    const BeBytes b{data, size};
    size_t pos = 0;
    try {
        while (pos < size) {
            // header: 0 hs, 8 ps, 16 n, 20 flags, 40 main colour, 52 sub colour, hs - 12 size
            uint32_t hs = 0, ps = 0, n = 0, flags = 0;
            if (!b.u32(pos, hs) || !b.u32(pos + 8, ps) || !b.u32(pos + 16, n) || !b.u32(pos + 20, flags)) break;
            if (hs < 88 || hs > 1024 || hs % 4 || ps < 88 || ps > 1024 || ps % 4) break;
            if (!b.has(pos, hs)) break;
            const size_t left = size - pos - hs;
            if (n == 0 || n > left / ps) break;
            Stroke s;
            s.flags = flags;
            colourFromWords(b, pos + 40, s.main_rgb);
            colourFromWords(b, pos + 52, s.sub_rgb);
            b.u32(pos + (hs == 88 ? 72 : 76), s.brush);
            b.f64(pos + hs - 12, s.size);
            if (!std::isfinite(s.size) || s.size < 0 || s.size > kMaxBrush) break;
            s.points.resize(n);
            const size_t first = pos + hs;
            bool ok = true;
            for (uint32_t i = 0; i < n && ok; ++i) {
                // point: 0 x, 8 y (f64), 32 flags, 36 pressure, 40 tilt (f32), 88 control point when ps >= 104
                const size_t q = first + size_t(i) * ps;
                StrokePoint& p = s.points[i];
                uint32_t pf = 0;
                b.f64(q, p.x);
                b.f64(q + 8, p.y);
                b.u32(q + 32, pf);
                b.f32(q + 36, p.pressure);
                b.f32(q + 40, p.tilt);
                p.flags = pf;
                p.corner = (pf & 1) != 0;
                if (ps >= 104) {
                    p.has_control = true;
                    b.f64(q + 88, p.cx);
                    b.f64(q + 96, p.cy);
                }
                for (double v : {p.x, p.y, p.cx, p.cy})
                    if (!std::isfinite(v) || std::fabs(v) > kMaxCoord) ok = false;
                if (!std::isfinite(p.pressure)) ok = false;
                p.pressure = std::min(std::max(p.pressure, 0.0), 1.0);
                p.tilt = std::isfinite(p.tilt) ? std::min(std::max(p.tilt, 0.0), 1.0) : 0.0;
            }
            if (!ok) break;
            out.push_back(std::move(s));
            pos = first + size_t(n) * ps;
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    if (pos != size) {
        out.clear();
        return false;
    }
    return true;
}

namespace {

/* Draw one layer's strokes (or its balloon) into `img`, whose top-left is canvas (ox, oy). False
** when the strokes flatten to more than kMaxSamples samples (`img` then partly drawn). */
bool drawStrokes(ClipFile& /*doc*/, const std::vector<Stroke>& strokes, BrushCache& brushes, bool balloon, int32_t dx,
                 int32_t dy, Image& img, int64_t ox, int64_t oy) {
    const Box canvasBox{ox, oy, ox + img.width, oy + img.height};
    Coverage cov;
    std::vector<Sample> samples;
    auto blit = [&](const uint8_t rgb[3]) {
        for (int64_t y = cov.box.y0; y < cov.box.y1; ++y)
            for (int64_t x = cov.box.x0; x < cov.box.x1; ++x) {
                const float c = cov.at(x, y);
                if (c > 0) overPixel(img.pixels.data() + (size_t(y - oy) * img.width + size_t(x - ox)) * 4, rgb, c);
            }
    };

    size_t left = kMaxSamples;   // samples the layer may still make
    if (!balloon) {
        Stroke trimmed;
        for (const Stroke& whole : strokes) {
            const BrushModel& brush = brushes.get(whole.brush);
            const bool closed = (whole.flags & kStrokeClosed) != 0;
            const Spline& spline = (whole.flags & kStrokeCurveTool) ? kCurveToolSpline : kFreehandSpline;
            // ends flagged as lying past the line are left out
            const Stroke* drawn = &whole;
            const auto& pts = whole.points;
            if (!closed && pts.size() >= 2 &&
                ((pts.front().flags & kPointBeforeStart) || (pts.back().flags & kPointAfterEnd))) {
                trimmed.flags = whole.flags;
                trimmed.points.assign(pts.begin() + ((pts.front().flags & kPointBeforeStart) ? 1 : 0), pts.end());
                if ((pts.back().flags & kPointAfterEnd) && trimmed.points.size() > 1) trimmed.points.pop_back();
                drawn = &trimmed;
            }
            const Stroke& s = *drawn;
            if (!flatten(s, closed, spline, samples, left)) return false;
            left -= samples.size();
            if (!closed && brush.roundTip) pullBack(samples, kEndPullback);
            const double pad = brush.maxRadius(whole.size) + kSoft + 1;
            Box sb;
            for (const Sample& q : samples) sb.add(boxAround(q.p.x + dx, q.p.y + dy, q.p.x + dx, q.p.y + dy, pad));
            if (!cov.reset(sb.clip(canvasBox))) continue;
            double ra = brush.radius(whole.size, samples[0].pressure, samples[0].tilt);
            for (size_t i = 0; i < samples.size(); ++i) {
                const Sample& q = samples[i];
                const double rb = brush.radius(whole.size, q.pressure, q.tilt);
                const Pt a = i ? Pt{samples[i - 1].p.x + dx, samples[i - 1].p.y + dy} : Pt{q.p.x + dx, q.p.y + dy};
                capsule(cov, a, {q.p.x + dx, q.p.y + dy}, ra, rb, brush.edge);
                ra = rb;
            }
            blit(whole.main_rgb);
        }
        return true;
    }

    // balloon: shapes as closed polygons on the canvas
    std::vector<std::vector<Pt>> polys;
    Box all;
    for (const Stroke& s : strokes) {
        if (!flatten(s, true, kBalloonSpline, samples, left)) return false;
        left -= samples.size();
        std::vector<Pt> poly;
        for (const Sample& q : samples) poly.push_back({q.p.x + dx, q.p.y + dy});
        if (poly.size() < 3) continue;
        for (const Pt& p : poly) all.add(boxAround(p.x, p.y, p.x, p.y, 1));
        polys.push_back(std::move(poly));
    }
    if (polys.empty()) return true;
    const Stroke& style = strokes.front();

    // fill: the union of the shapes, 4 x 4 samples per pixel
    if (cov.reset(all.clip(canvasBox))) {
        const int64_t w = cov.box.x1 - cov.box.x0;
        std::vector<uint8_t> row(size_t(w) * 4);
        std::vector<double> xs;
        for (int64_t y = cov.box.y0; y < cov.box.y1; ++y) {
            for (int sub = 0; sub < 4; ++sub) {
                std::fill(row.begin(), row.end(), uint8_t(0));
                const double sy = double(y) + (sub + 0.5) / 4;
                for (const auto& poly : polys) {
                    xs.clear();
                    crossings(poly, sy, xs);
                    std::sort(xs.begin(), xs.end());
                    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
                        // sub-columns whose centre lies in [xs[k], xs[k+1])
                        const double l = (xs[k] - double(cov.box.x0)) * 4 - 0.5, r = (xs[k + 1] - double(cov.box.x0)) * 4 - 0.5;
                        int64_t c0 = int64_t(std::ceil(l)), c1 = int64_t(std::ceil(r));
                        c0 = std::max<int64_t>(c0, 0), c1 = std::min<int64_t>(c1, w * 4);
                        for (int64_t c = c0; c < c1; ++c) row[size_t(c)] = 1;
                    }
                }
                for (int64_t x = 0; x < w; ++x) {
                    const uint8_t* r4 = row.data() + size_t(x) * 4;
                    cov.at(cov.box.x0 + x, y) += float(r4[0] + r4[1] + r4[2] + r4[3]) / 16.f;
                }
            }
        }
        blit(style.sub_rgb);
    }

    // outline: the shapes' edges, except where they run inside another shape
    const double r = kBalloonWidth * style.size;
    if (!(r > 0) || !cov.reset(all.clip(canvasBox))) return true;
    {
        Box grown{cov.box.x0 - int64_t(r) - 2, cov.box.y0 - int64_t(r) - 2, cov.box.x1 + int64_t(r) + 2, cov.box.y1 + int64_t(r) + 2};
        if (!cov.reset(grown.clip(canvasBox))) return true;
    }
    for (size_t k = 0; k < polys.size(); ++k) {
        const auto& poly = polys[k];
        for (size_t i = 0; i < poly.size(); ++i) {
            const Pt a = poly[i], b = poly[(i + 1) % poly.size()];
            const Pt mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
            bool covered = false;
            for (size_t j = 0; j < polys.size() && !covered; ++j)
                if (j != k && insidePoly(polys[j], mid)) covered = true;
            if (!covered) capsule(cov, a, b, r, r, Edge{});
        }
    }
    blit(style.main_rgb);
    return true;
}

}  // namespace

bool hasVectorData(ClipFile& doc, const LayerInfo& layer) {
    Query q(doc.db, "SELECT 1 FROM VectorObjectList WHERE LayerId=? LIMIT 1");
    if (!q.p) return false;
    sqlite3_bind_int64(q.p, 1, layer.main_id);
    return sqlite3_step(q.p) == SQLITE_ROW;
}

namespace {

bool drawVector(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    // the layer's chunks, by VectorObjectList rows
    std::vector<std::string> ids;
    {
        Query q(doc.db, "SELECT VectorData FROM VectorObjectList WHERE LayerId=?");
        if (!q.p) return false;
        sqlite3_bind_int64(q.p, 1, layer.main_id);
        while (sqlite3_step(q.p) == SQLITE_ROW && ids.size() < 64) {
            const int t = sqlite3_column_type(q.p, 0);
            if (t != SQLITE_BLOB && t != SQLITE_TEXT) continue;
            const void* v = sqlite3_column_blob(q.p, 0);
            const int len = sqlite3_column_bytes(q.p, 0);
            ids.emplace_back(v ? std::string(static_cast<const char*>(v), size_t(std::max(len, 0))) : std::string());
        }
    }
    if (ids.empty()) return false;

    int64_t balloonIndex = 0;
    const bool balloon = layerInt(doc, layer.main_id, "VectorNormalBalloonIndex", balloonIndex) && balloonIndex != 0;
    std::vector<Stroke> strokes, one;
    size_t points = 0;   // every point flattens to at least one sample
    for (const std::string& id : ids) {
        std::vector<uint8_t> data;
        if (!externalData(doc, id, data) || !parseStrokes(data.data(), data.size(), one)) continue;
        for (Stroke& s : one) {
            points += s.points.size();
            if (points > kMaxSamples) return drawsNothing(out, x, y);
            strokes.push_back(std::move(s));
        }
    }

    int32_t dx = 0, dy = 0;
    layerOffset(doc, layer.main_id, dx, dy);

    // the text of a text layer goes over its balloon, where the reader places it
    Image text;
    Box textBox;
    if (layer.is_text && layer.bounds.width > 0 && layer.bounds.height > 0) {
        const int64_t obj = doc.objectOffscreen(layer.main_id);
        try {
            if (obj && doc.readOffscreen(obj, text) && text.pixels.size() == size_t(text.width) * text.height * 4)
                textBox = {layer.bounds.x, layer.bounds.y, int64_t(layer.bounds.x) + text.width, int64_t(layer.bounds.y) + text.height};
        } catch (const std::bad_alloc&) {
            textBox = Box();
        }
    }

    // the image: every stroke's reach (and the text) on the canvas
    Box reach;
    BrushCache brushes(doc);
    const double margin = double(effectMargin(doc, layer));
    for (const Stroke& s : strokes) {
        const double pad = (balloon ? kBalloonWidth * s.size : brushes.get(s.brush).maxRadius(s.size)) + kSoft + 2 + margin;
        for (const StrokePoint& p : s.points) {
            reach.add(boxAround(p.x + dx, p.y + dy, p.x + dx, p.y + dy, pad));
            if (p.has_control) reach.add(boxAround(p.cx + dx, p.cy + dy, p.cx + dx, p.cy + dy, pad));
        }
    }
    reach.add(textBox);
    const Box canvasBox{0, 0, int64_t(doc.pixel_width), int64_t(doc.pixel_height)};
    const Box box = reach.clip(canvasBox);
    if (box.empty() || !allocImage(out, uint32_t(box.x1 - box.x0), uint32_t(box.y1 - box.y0))) return drawsNothing(out, x, y);
    x = int32_t(box.x0);
    y = int32_t(box.y0);

    if (!strokes.empty() && !drawStrokes(doc, strokes, brushes, balloon, dx, dy, out, box.x0, box.y0))
        return drawsNothing(out, x, y);
    if (!textBox.empty()) {
        const Box t = textBox.clip(box);
        for (int64_t yy = t.y0; yy < t.y1; ++yy)
            for (int64_t xx = t.x0; xx < t.x1; ++xx) {
                const uint8_t* s = text.pixels.data() + (size_t(yy - textBox.y0) * text.width + size_t(xx - textBox.x0)) * 4;
                if (s[3]) overPixel(out.pixels.data() + (size_t(yy - box.y0) * out.width + size_t(xx - box.x0)) * 4, s, s[3] / 255.0);
            }
    }
    return true;
}

}  // namespace

bool renderVector(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    // the strokes' sizes come from the file: memory that cannot be had draws nothing
    try {
        return drawVector(doc, layer, out, x, y);
    } catch (const std::bad_alloc&) {
        return drawsNothing(out, x, y);
    }
}

}  // namespace kinds
}  // namespace clip
