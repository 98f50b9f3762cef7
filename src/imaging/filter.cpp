// Adjustment layers: parsing of the Layer.FilterLayerInfo blob and the colour change it makes to
// everything composited below it. Brightness, tone curve, invert and threshold become a 256-entry
// table per channel; hue/saturation/lightness works on whole pixels in the HSV model; the
// gradient map becomes a table from luminance to colour.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clip/clip_file.h"
#include "clip/format.h"
#include "imaging/blend.h"

namespace clip {

namespace {

uint32_t u32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t u16be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

/* Signed word k of the payload: the 4 bytes at 8 + 4k when the payload length covers them and
** the blob holds them; 0 otherwise. */
int32_t payloadWord(const uint8_t* blob, size_t size, uint32_t length, uint32_t k) {
    const uint64_t end = 4ull * (k + 1);
    if (length < end || size < 8 + end) return 0;
    return static_cast<int32_t>(u32be(blob + 8 + 4 * k));
}

/// Control points of a tone curve beyond which the curve is not used (a Bezier of degree 63;
/// beyond about 1030 points its binomial weights are not even finite).
constexpr uint32_t kMaxCurvePoints = 64;

/* Tone curve: the Bezier curve through the stored control points, sampled at 20001 parameter
** values, inverted into a table from input to output (both 0..255). False when the payload
** fails its checks; the table is untouched then. */
bool toneCurve(const uint8_t* blob, size_t size, uint32_t length, double* lut) {
    // payload: u16 N, then N points of (u16 x, u16 y), all inside the blob
    if (size < 8 || length < 2 || length > size - 8) return false;
    const uint32_t n = u16be(blob + 8);
    if (n < 2 || 4ull * n + 2 > length) return false;
    // The table costs 20001 x N evaluations of the curve: a claimed count is bounded so that a
    // file cannot ask for billions (a curve of more points is not used, like a malformed one).
    if (n > kMaxCurvePoints) return false;
    std::vector<double> px(n), py(n), weight(n);
    for (uint32_t i = 0; i < n; ++i) {
        px[i] = u16be(blob + 10 + 4 * i) / 65535.0 * 255.0;
        py[i] = u16be(blob + 12 + 4 * i) / 65535.0 * 255.0;
    }
    // binomial weights C(n-1, k), built as doubles
    weight[0] = 1.0;
    for (uint32_t k = 1; k < n; ++k) weight[k] = ((n - k) * weight[k - 1]) / k;

    constexpr int kSteps = 20000;
    std::vector<double> xs(kSteps + 1), ys(kSteps + 1);
    for (int s = 0; s <= kSteps; ++s) {
        const double t = s / double(kSteps), u = 1.0 - t;
        double x = 0.0, y = 0.0;
        for (uint32_t j = 0; j < n; ++j) {
            const double w = (std::pow(u, double(n - 1 - j)) * weight[j]) * std::pow(t, double(j));
            x += w * px[j];
            y += w * py[j];
        }
        xs[s] = x;
        ys[s] = y;
    }
    // invert x -> y with one forward search (the sampled x values are assumed not to decrease)
    int i = 0;
    for (int v = 0; v < 256; ++v) {
        while (i < kSteps - 1 && v > xs[i + 1]) ++i;
        double f = xs[i + 1] > xs[i] ? (v - xs[i]) / (xs[i + 1] - xs[i]) : 0.0;
        f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
        lut[v] = f * (ys[i + 1] - ys[i]) + ys[i];
    }
    return true;
}

uint64_t u64be(const uint8_t* p) { return (uint64_t(u32be(p)) << 32) | u32be(p + 4); }

double f64be(const uint8_t* p) {
    const uint64_t u = u64be(p);
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}

/// Limits of a gradient map beyond which it is not used.
constexpr uint32_t kMaxStops = 256;
constexpr uint32_t kMaxSegmentPoints = 64;

/* A gradient segment's curve: its control points (x, y in 0..1, the fraction of the distance
** between two stops and the fraction of the way between their colours) shape a clamped uniform
** B-spline of degree 2 (of degree 1 for two points). The curve is sampled at kCurveSamples + 1
** parameter values; mix(t) interpolates the samples linearly at x = t. */
class SegmentCurve {
public:
    static constexpr int kCurveSamples = 4096;

    /* Sample the curve of `px`, `py` (n >= 2 points, n <= kMaxSegmentPoints). */
    void build(const std::vector<double>& px, const std::vector<double>& py) {
        const size_t n = px.size();
        const size_t d = n >= 3 ? 2 : 1;
        // knots: d + 1 zeros, the interior steps, d + 1 ones (n + d + 1 in all)
        std::vector<double> knot(n + d + 1);
        const size_t spans = n - d;
        for (size_t i = 0; i < knot.size(); ++i) {
            const double v = (double(i) - double(d)) / double(spans);
            knot[i] = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        }
        xs_.resize(kCurveSamples + 1);
        ys_.resize(kCurveSamples + 1);
        double bx[3], by[3];
        for (int s = 0; s <= kCurveSamples; ++s) {
            const double u = double(s) / kCurveSamples;
            size_t l = d;   // the span holding u: knot[l] <= u < knot[l + 1], the last span for u = 1
            while (l + 1 < n && u >= knot[l + 1]) ++l;
            for (size_t i = 0; i <= d; ++i) {   // de Boor
                bx[i] = px[l - d + i];
                by[i] = py[l - d + i];
            }
            for (size_t r = 1; r <= d; ++r) {
                for (size_t j = d; j >= r; --j) {
                    const double lo = knot[j + l - d], hi = knot[j + 1 + l - r];
                    const double a = hi > lo ? (u - lo) / (hi - lo) : 0.0;
                    bx[j] = (1.0 - a) * bx[j - 1] + a * bx[j];
                    by[j] = (1.0 - a) * by[j - 1] + a * by[j];
                }
            }
            xs_[size_t(s)] = bx[d];
            ys_[size_t(s)] = by[d];
        }
    }

    /* The curve's y at x = t (clamped to 0..1); linear in t when the curve has no points.
    ** IN/OUT: `from`, where the search starts (0 for any t); the sample found is stored there, so
    ** calls with t increasing walk the samples once instead of once per call. */
    double mix(double t, size_t& from) const {
        if (xs_.empty()) return t;
        // x is searched forward: a curve whose x decreases somewhere gives its first crossing,
        // which for a larger t is never before the crossing of a smaller one
        size_t i = from < kCurveSamples ? from : 0;
        while (i + 1 < kCurveSamples && t > xs_[i + 1]) ++i;
        from = i;
        double f = xs_[i + 1] > xs_[i] ? (t - xs_[i]) / (xs_[i + 1] - xs_[i]) : 0.0;
        f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
        const double y = ys_[i] + f * (ys_[i + 1] - ys_[i]);
        return y < 0.0 ? 0.0 : (y > 1.0 ? 1.0 : y);
    }

private:
    std::vector<double> xs_, ys_;
};

/* Hue/saturation/lightness: constants fitted on one document's colours (saturation +40, lightness
** -10: seven colours to within 3 levels); no exact rule is known. */
constexpr double kSatRaise = 1.75;   ///< S_l moves towards 1 by 1.75 s (0.7 at s = 0.4)
constexpr double kDarken = 0.546;    ///< L moves by 0.546 l (-0.0546 at l = -0.1)

/// fmod(x, y) for y > 0; fmod is exact, so the in-range case needs no call.
inline double wrap(double x, double y) { return (x >= 0.0 && x < y) ? x : std::fmod(x, y); }

}  // namespace

bool Adjustment::parse(const uint8_t* blob, int32_t size) {
    if (!blob || size < 8) return false;
    const size_t n = static_cast<size_t>(size);
    const uint32_t type = u32be(blob), length = u32be(blob + 4);
    double values[256];
    switch (type) {
    case 1: {   // brightness offset: c + k
        if (length < 4) return false;
        const double k = payloadWord(blob, n, length, 0);
        for (int c = 0; c < 256; ++c) values[c] = c + k;
        break;
    }
    case 3:     // tone curve
        if (!toneCurve(blob, n, length, values)) return false;
        break;
    case 4: {   // hue (degrees), saturation, lightness (-100..100)
        if (length < 12) return false;
        kind_ = Kind::Hsl;
        degrees_ = payloadWord(blob, n, length, 0);
        saturation_ = payloadWord(blob, n, length, 1) / 100.0;
        lightness_ = payloadWord(blob, n, length, 2) / 100.0;
        return true;
    }
    case 9:     // gradient map
        if (!parseGradientMap(blob, n)) return false;
        kind_ = Kind::Map;
        return true;
    case 6:     // invert
        for (int c = 0; c < 256; ++c) values[c] = 255.0 - c;
        break;
    case 8: {   // threshold, each channel on its own
        if (length < 4) return false;
        const int32_t k = payloadWord(blob, n, length, 0);
        for (int c = 0; c < 256; ++c) values[c] = c >= k ? 255.0 : 0.0;
        break;
    }
    default:
        return false;
    }
    kind_ = Kind::Lut;
    for (int c = 0; c < 256; ++c) lut_[c] = blend::roundByte(values[c]);
    return true;
}

/* Gradient map (type 9). After the type and length words: at 8 the size of the gradient data, at
** 12 its header size h (counted from offset 12), at 16 the stop record size r (28 or more), at 20
** the stop count. Stop records start at 12 + h: R, G, B, A colour words (the 16-bit value in the
** high half), a flag word, the position (input level x 128: 0..32640 for levels 0..255) and the
** number of curve points of the segment to the next stop. The segments' points follow the
** records, segment by segment, as (f64 x, f64 y) pairs in 0..1. A pixel's luminance picks the
** segment; its colour mixes the two stops' colours by the segment's curve (SegmentCurve; linear
** with fewer than two points); below the first stop and above
** the last the end colours hold. False when a field runs past the blob, a count exceeds its
** limit, positions decrease or a point is not finite. */
bool Adjustment::parseGradientMap(const uint8_t* blob, size_t size) {
    if (size < 24) return false;
    const uint32_t header = u32be(blob + 12), record = u32be(blob + 16), count = u32be(blob + 20);
    if (count == 0 || count > kMaxStops || record < 28 || record > 4096 || header > size - 12) return false;
    const size_t first = 12 + size_t(header);
    if (size_t(count) * record > size - first) return false;

    std::vector<double> pos(count), colour(size_t(count) * 3);
    std::vector<uint32_t> points(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = blob + first + size_t(i) * record;
        for (int c = 0; c < 3; ++c) colour[size_t(i) * 3 + size_t(c)] = double(u32be(r + 4 * c) >> 16) / 65535.0 * 255.0;
        pos[i] = double(u32be(r + 20)) / 128.0;
        points[i] = u32be(r + 24);
        if (points[i] > kMaxSegmentPoints) return false;
        if (i > 0 && pos[i] < pos[i - 1]) return false;
    }
    std::vector<SegmentCurve> curve(count);
    size_t at = first + size_t(count) * record;
    for (uint32_t i = 0; i < count; ++i) {
        if (size_t(points[i]) * 16 > size - at) return false;
        std::vector<double> px, py;
        for (uint32_t k = 0; k < points[i]; ++k, at += 16) {
            const double x = f64be(blob + at), y = f64be(blob + at + 8);
            if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e6 || std::fabs(y) > 1e6) return false;
            px.push_back(x);
            py.push_back(y);
        }
        if (px.size() >= 2) curve[i].build(px, py);
    }

    size_t seg = 0, sample = 0;   // t grows within a segment: its curve is searched from the last sample
    for (int k = 0; k <= kMapSteps; ++k) {
        const double y = k * 255.0 / kMapSteps;
        while (seg + 1 < count && y > pos[seg + 1]) {
            ++seg;
            sample = 0;
        }
        const double* out;
        double mixed[3];
        if (y <= pos[0]) {
            out = &colour[0];
        } else if (seg + 1 >= count) {
            out = &colour[size_t(count - 1) * 3];
        } else {
            const double span = pos[seg + 1] - pos[seg];
            const double t = span > 0.0 ? (y - pos[seg]) / span : 1.0;
            const double s = curve[seg].mix(t, sample);
            for (int c = 0; c < 3; ++c) {
                const double a = colour[seg * 3 + size_t(c)], b = colour[(seg + 1) * 3 + size_t(c)];
                mixed[c] = a + (b - a) * s;
            }
            out = mixed;
        }
        for (int c = 0; c < 3; ++c) map_[size_t(k) * 3 + size_t(c)] = blend::roundByte(out[c]);
    }
    return true;
}

/* HSV round trip with the hue turned by degrees_. Saturation and a negative lightness then change
** the HSL form of the colour (a fit, see below). A lightness l above 0 moves the colour towards
** white: S' = S*(1 - l), V' = V + (1 - V)*l. */
void Adjustment::applyHsl(uint8_t* px) const {
    const double* u = blend::unit().v;
    const double r = u[px[0]], g = u[px[1]], b = u[px[2]];
    const double mx = std::max(std::max(r, g), b), mn = std::min(std::min(r, g), b), d = mx - mn;
    double h = 0.0;
    if (d > 0.0) {
        if (mx == r) h = wrap((g - b) / d, 6.0);   // |(g - b)/d| <= 1: wrap keeps negatives as fmod does
        else if (mx == g) h = (b - r) / d + 2.0;
        else h = (r - g) / d + 4.0;
    }
    h = h * 60.0;
    double s = mx > 0.0 ? d / mx : 0.0, v = mx;
    h = wrap(h + degrees_, 360.0);
    h = wrap(h + 360.0, 360.0);
    if (saturation_ != 0.0 || lightness_ < 0.0) {
        // saturation and a negative lightness act on the HSL form of the colour (same hue):
        // L = V (1 - S/2), S_l = (V - L) / min(L, 1 - L). Fitted, not exact: a raise by s moves
        // S_l towards 1 by min(1, kSatRaise s), a lowering scales S_l by 1 + s; a negative
        // lightness l moves L by kDarken l.
        double l = v * (1.0 - s / 2.0);
        const double span = std::min(l, 1.0 - l);
        double sl = span > 0.0 ? (v - l) / span : 0.0;
        if (saturation_ > 0.0) sl = sl + (1.0 - sl) * std::min(1.0, kSatRaise * saturation_);
        else if (saturation_ < 0.0) sl = sl * std::max(0.0, 1.0 + saturation_);
        if (lightness_ < 0.0) l = l + kDarken * lightness_;
        l = l < 0.0 ? 0.0 : (l > 1.0 ? 1.0 : l);
        sl = sl < 0.0 ? 0.0 : (sl > 1.0 ? 1.0 : sl);
        v = l + sl * std::min(l, 1.0 - l);
        s = v > 0.0 ? 2.0 * (1.0 - l / v) : 0.0;
    }
    if (lightness_ > 0.0) {
        s = s * (1.0 - lightness_);
        v = v + (1.0 - v) * lightness_;
    }
    const double hh = h / 60.0, fi = std::floor(hh), f = hh - fi;
    const double p = (1.0 - s) * v, q = (1.0 - s * f) * v, t = (1.0 - s * (1.0 - f)) * v;
    double o[3];
    switch (static_cast<int64_t>(fi) % 6) {
    case 0: o[0] = v; o[1] = t; o[2] = p; break;
    case 1: o[0] = q; o[1] = v; o[2] = p; break;
    case 2: o[0] = p; o[1] = v; o[2] = t; break;
    case 3: o[0] = p; o[1] = q; o[2] = v; break;
    case 4: o[0] = t; o[1] = p; o[2] = v; break;
    default: o[0] = v; o[1] = p; o[2] = q; break;
    }
    px[0] = blend::toByte(o[0]);
    px[1] = blend::toByte(o[1]);
    px[2] = blend::toByte(o[2]);
}

void applyFilterBlob(Image& image, const uint8_t* blob, int32_t size) {
    Adjustment adj;
    if (!adj.parse(blob, size)) return;
    const uint64_t count = uint64_t(image.width) * image.height;
    if (image.pixels.size() / 4 < count) return;
    uint8_t* p = image.pixels.data();
    for (uint64_t i = 0; i < count; ++i, p += 4) adj.apply(p);
}

void ClipFile::applyFilter(Image& image, const uint8_t* blob, int32_t size) const {
    applyFilterBlob(image, blob, size);
}

}  // namespace clip
