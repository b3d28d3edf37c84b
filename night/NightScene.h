// The night picture as a list of marks on the page, before any of them is
// rendered: what NightPicture lays out and NightCairo draws. Every mark
// names what it shows (its role), so that the layout can be checked on its
// marks. Internal to the night library (and its tests); pure values, any
// thread.
#ifndef NVNIGHT_NIGHT_SCENE_H
#define NVNIGHT_NIGHT_SCENE_H

#include "NightReport.h"

#include <string>
#include <utility>
#include <vector>

namespace nvnight::scene {

struct Colour {
    double r = 0, g = 0, b = 0, a = 1;
};

enum class Anchor { Left, Centre, Right };

struct Mark {
    enum Kind { Rect, Line, Path, Text } kind = Rect;
    std::string role;  // what the mark shows: "artefact", "lost", "event3", "tick", ...
    Colour fill{0, 0, 0, 0};   // Rect, Path (when closed), Text
    Colour stroke{0, 0, 0, 0}; // Rect outline, Line, Path
    double width = 1;          // stroke width
    std::vector<double> dash;  // dash lengths; empty: solid
    double x = 0, y = 0, w = 0, h = 0; // Rect: corner and size; Line: from (x, y) to (x + w, y + h); Text: anchor point on the baseline
    // Path: points; a point with x NaN starts a new piece. closed: each piece is filled.
    std::vector<std::pair<double, double>> points;
    bool closed = false;
    std::string text; // Text: UTF-8, shown as it is
    double size = 8;  // Text: font size in points
    bool bold = false;
    Anchor anchor = Anchor::Left;
    bool upright = false; // Text: turned a quarter to read from below
};

struct Scene {
    double width = 0, height = 0; // the page, in points
    std::string title;            // the document's title ("Night report: ...")
    std::vector<Mark> marks;      // in drawing order
    // The clock axis: x = plotLeft + seconds since the first epoch's start * xPerSecond.
    double plotLeft = 0, plotRight = 0, xPerSecond = 0;

    double X(double seconds) const { return plotLeft + seconds * xPerSecond; }
    std::vector<const Mark *> Role(const std::string &role) const
    {
        std::vector<const Mark *> found;
        for (const Mark &m : marks)
            if (m.role == role)
                found.push_back(&m);
        return found;
    }
};

// The whole picture of a night, laid out on a landscape A4 page.
Scene NightScene(const EpochTable &table, const NightSummary &night);

// The width of a line of text in the picture's font, in points.
double TextWidth(const std::string &text, double size, bool bold);
// Text as the picture shows it: valid UTF-8, control characters dropped.
std::string PlainText(const std::string &text);

} // namespace nvnight::scene

#endif
