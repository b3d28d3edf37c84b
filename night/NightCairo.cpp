// The night picture drawn with cairo, its text set with pango: one drawing
// of the scene for every format, onto cairo's stream surfaces (SVG, PDF) or
// an image surface written out as PNG, all into memory.
#include "NightPicture.h"
#include "NightScene.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <cctype>
#include <cmath>
#include <memory>

namespace nvnight {

namespace scene {

namespace {

// Builds a scene from the epoch table and night summary, picks a surface for the format, replays
// the scene's marks onto it in order and hands over the bytes once the surface has finished
// without error. Errors travel back as text, and an empty string means success. Drawing and
// TextWidth both set text through MakeLayout, so a width measured beforehand comes from the same
// font, size and cleaned text as the drawn one.
const char kFontFamily[] = "DejaVu Sans";

struct LayoutDeleter {
    void operator()(PangoLayout *p) const { g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// A layout of one line of text in the picture's font, at 72 units per inch
// so that a point of the font is a unit of the page.
LayoutPtr MakeLayout(cairo_t *cr, const std::string &text, double size, bool bold)
{
    LayoutPtr layout(pango_cairo_create_layout(cr));
    pango_cairo_context_set_resolution(pango_layout_get_context(layout.get()), 72);
    // The layout was created before the resolution changed, so it has to be told to drop what it
    // worked out from the old context.
    pango_layout_context_changed(layout.get());
    PangoFontDescription *font = pango_font_description_new();
    pango_font_description_set_family(font, kFontFamily);
    // Pango counts in 1/PANGO_SCALE (1024) of a unit: size 10 is passed as 10240.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout.get(), font);
    // The layout keeps its own copy of the description, so this one can go.
    pango_font_description_free(font);
    const std::string plain = PlainText(text);
    pango_layout_set_text(layout.get(), plain.data(), static_cast<int>(plain.size()));
    return layout;
}

void SetColour(cairo_t *cr, const Colour &c)
{
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void Stroke(cairo_t *cr, const Mark &m)
{
    SetColour(cr, m.stroke);
    cairo_set_line_width(cr, m.width);
    // The dash stays set in the context from one mark to the next, so an empty list must be passed
    // on too: a count of 0 turns dashing off.
    cairo_set_dash(cr, m.dash.empty() ? nullptr : m.dash.data(), static_cast<int>(m.dash.size()), 0);
    cairo_stroke(cr);
}

void DrawText(cairo_t *cr, const Mark &m)
{
    LayoutPtr layout = MakeLayout(cr, m.text, m.size, m.bold);
    PangoRectangle ink, logical;
    pango_layout_get_extents(layout.get(), &ink, &logical);
    const double width = static_cast<double>(logical.width) / PANGO_SCALE;
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
    // How far the text starts before the anchor point: for a width of 40, 0 for Left, 20 for
    // Centre and 40 otherwise.
    const double shift = m.anchor == Anchor::Left ? 0 : m.anchor == Anchor::Centre ? width / 2 : width;
    cairo_save(cr);
    cairo_translate(cr, m.x, m.y);
    // Turning after the translation pivots the text about (x, y), and the quarter turn makes it
    // read upwards; the shift below then runs along the turned text.
    if (m.upright)
        cairo_rotate(cr, -M_PI / 2);
    // Pango draws from the layout's top left corner, so moving up by the baseline puts the
    // letters' baseline, not their top, on the anchor point.
    cairo_move_to(cr, -shift, -baseline);
    SetColour(cr, m.fill);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

void DrawScene(cairo_t *cr, const Scene &s)
{
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Later marks paint over earlier ones, so the order in the scene is the stacking order.
    for (const Mark &m : s.marks) {
        switch (m.kind) {
        case Mark::Rect:
            cairo_rectangle(cr, m.x, m.y, m.w, m.h);
            if (m.fill.a > 0) {
                SetColour(cr, m.fill);
                // A plain fill uses up the path, so it is preserved when the outline still has to
                // be stroked.
                if (m.stroke.a > 0)
                    cairo_fill_preserve(cr);
                else
                    cairo_fill(cr);
            }
            if (m.stroke.a > 0)
                Stroke(cr, m);
            // A rectangle with neither fill nor stroke would otherwise stay in the path and be
            // painted with the next mark.
            cairo_new_path(cr);
            break;
        case Mark::Line:
            // For a line, w and h are the offsets to its end point.
            cairo_move_to(cr, m.x, m.y);
            cairo_line_to(cr, m.x + m.w, m.y + m.h);
            Stroke(cr, m);
            break;
        case Mark::Path: {
            bool start = true;
            for (const auto &p : m.points) {
                // A NaN x ends one run of points and the next point starts another: (0,0), (1,0),
                // NaN, (5,0), (6,0) gives two runs with no line from 1 to 5. The start flag keeps
                // leading or repeated NaNs from closing a run that has no points.
                if (std::isnan(p.first)) {
                    if (m.closed && !start)
                        cairo_close_path(cr);
                    start = true;
                    continue;
                }
                if (start)
                    cairo_move_to(cr, p.first, p.second);
                else
                    cairo_line_to(cr, p.first, p.second);
                start = false;
            }
            // Closed paths are only filled and open ones only stroked. The last run may have no
            // NaN after it, so it is closed here.
            if (m.closed) {
                if (!start)
                    cairo_close_path(cr);
                SetColour(cr, m.fill);
                cairo_fill(cr);
            } else {
                Stroke(cr, m);
            }
            cairo_new_path(cr);
            break;
        }
        case Mark::Text:
            DrawText(cr, m);
            break;
        }
    }
}

// Cairo may call this many times, and again while a surface is being finished or destroyed, so the
// string behind closure must outlive the surface.
cairo_status_t AppendBytes(void *closure, const unsigned char *data, unsigned int length)
{
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t *p) const { cairo_surface_destroy(p); }
};
struct ContextDeleter {
    void operator()(cairo_t *p) const { cairo_destroy(p); }
};

} // namespace

double TextWidth(const std::string &text, double size, bool bold)
{
    // Nothing is painted; the one-pixel surface is there only because a layout needs a cairo
    // context.
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    // Metrics as on a vector page: no hinting to the pixel grid.
    cairo_font_options_t *options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    // Set before MakeLayout, because the layout takes its font options from the cairo context.
    cairo_set_font_options(cr.get(), options);
    cairo_font_options_destroy(options);
    LayoutPtr layout = MakeLayout(cr.get(), text, size, bold);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

std::string PlainText(const std::string &text)
{
    // Invalid bytes become U+FFFD, since pango expects valid UTF-8; the result is a new string,
    // freed below.
    gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string s;
    for (const char *p = valid; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Compared as unsigned so that the bytes of multi-byte characters, 0x80 and up, are kept.
        // Tabs and line breaks vanish without a space: "N1\tN2" becomes "N1N2".
        if (c >= 0x20 && c != 0x7F)
            s += *p;
    }
    g_free(valid);
    return s;
}

} // namespace scene

namespace {

std::string DrawWithCairo(const EpochTable &table, const NightSummary &night, PictureFormat format,
                          std::string *pBytes)
{
    pBytes->clear();
    const scene::Scene s = scene::NightScene(table, night);
    // Declared before the surface so that it is destroyed after it: on an early return, the
    // surface's destruction may still write here.
    std::string bytes;
    std::unique_ptr<cairo_surface_t, scene::SurfaceDeleter> surface;
    double scale = 1;
    switch (format) {
    case PictureFormat::Svg:
        surface.reset(cairo_svg_surface_create_for_stream(scene::AppendBytes, &bytes, s.width, s.height));
        break;
    case PictureFormat::Pdf:
        surface.reset(cairo_pdf_surface_create_for_stream(scene::AppendBytes, &bytes, s.width, s.height));
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, s.title.c_str());
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Norvane night report");
        break;
    case PictureFormat::Png:
        // Scene units are 1/72 inch; 144 dots per inch, for example, would give a scale of 2 and
        // twice as many pixels as units each way.
        scale = kPngDpi / 72;
        surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(std::lround(s.width * scale)),
                                                 static_cast<int>(std::lround(s.height * scale))));
        break;
    }
    // Cairo reports a failed creation through the status of the surface it returns, not through a
    // null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return std::string("the picture cannot be drawn: ") + cairo_status_to_string(cairo_surface_status(surface.get()));
    {
        std::unique_ptr<cairo_t, scene::ContextDeleter> cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), scale, scale);
        // An image surface starts out black and a vector page unpainted, so the white ground is
        // laid first.
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        scene::DrawScene(cr.get(), s);
        cairo_show_page(cr.get());
        // A cairo context keeps its first error and ignores later calls, so one check covers the
        // whole drawing.
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
            return std::string("the picture cannot be drawn: ") + cairo_status_to_string(cairo_status(cr.get()));
    }
    if (format == PictureFormat::Png) {
        cairo_surface_flush(surface.get());
        if (cairo_surface_write_to_png_stream(surface.get(), scene::AppendBytes, &bytes) != CAIRO_STATUS_SUCCESS)
            return "the picture cannot be written as PNG";
    }
    // Finishing writes out the rest of an SVG or PDF, so it must come before the bytes are moved
    // to the caller, and the status is checked again for errors in that last writing.
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return std::string("the picture cannot be drawn: ") + cairo_status_to_string(cairo_surface_status(surface.get()));
    *pBytes = std::move(bytes);
    return std::string();
}

} // namespace

} // namespace nvnight

// The drawing's one entry, which the night library looks up when a picture
// is first asked for (NightPictureFile.cpp).
extern "C" __attribute__((visibility("default"))) void NvNightDrawPicture(const nvnight::EpochTable *pTable,
                                                                          const nvnight::NightSummary *pNight,
                                                                          int format, std::string *pBytes,
                                                                          std::string *pWhy)
{
    *pWhy = nvnight::DrawWithCairo(*pTable, *pNight, static_cast<nvnight::PictureFormat>(format), pBytes);
}
