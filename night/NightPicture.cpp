// The night report's picture: an SVG document of the saturation trace,
// pulse rate, body position and the night's figures on a clock-time axis.
#include "NightDetail.h"

#include "StudyTime.h"

#include <algorithm>
#include <cmath>

namespace nvnight {

using namespace detail;

namespace {

constexpr LONGLONG kMTimePerMinute = 60 * kMTimePerSecond;

// Geometry of the picture.
constexpr double kWidth = 1500, kHeight = 860;
constexpr double kLeft = 86, kRight = 1110;
constexpr double kPanelX = 1140, kPanelW = 340;

struct Panel {
    double top, height;
    double lo, hi; // value range
    double Y(double v) const { return top + height - (std::clamp(v, lo, hi) - lo) / (hi - lo) * height; }
};

class CSvg {
public:
    void Add(const std::string &s) { m_text += s; m_text += '\n'; }
    std::string Text() const { return m_text; }

private:
    std::string m_text;
};

struct Axis {
    double seconds; // trace seconds across the plot
};

double XOf(double second, const Axis &a)
{
    return kLeft + (a.seconds > 0 ? second / a.seconds : 0) * (kRight - kLeft);
}

// A step line through per-epoch values; broken where an epoch has none or
// is marked in `skip` (index: epoch number).
std::string StepPath(const EpochChannel *c, size_t epochs, const std::vector<bool> &skip, const Axis &axis,
                     double perEpoch, const Panel &p)
{
    std::string d;
    bool open = false;
    for (size_t e = 1; e <= epochs; ++e) {
        if (!HasValue(c, e) || (e < skip.size() && skip[e])) {
            open = false;
            continue;
        }
        const double x0 = XOf(static_cast<double>(e - 1) * perEpoch, axis);
        const double x1 = XOf(static_cast<double>(e) * perEpoch, axis);
        const double y = p.Y(c->Value(e));
        d += open ? Format("V%.1fH%.1f", y, x1) : Format("M%.1f %.1fH%.1f", x0, y, x1);
        open = true;
    }
    return d;
}

// Tick spacing in minutes for a night of this many seconds.
int TickMinutes(double seconds)
{
    const double hours = seconds / 3600.0;
    return hours <= 1.5 ? 15 : hours <= 4 ? 30 : hours <= 14 ? 60 : 120;
}

// Ticks: trace seconds at which the clock (or the elapsed time) passes a
// multiple of the tick spacing, with their labels.
std::vector<std::pair<double, std::string>> Ticks(const EpochTable &table, double seconds)
{
    std::vector<std::pair<double, std::string>> ticks;
    const int step = TickMinutes(seconds);
    const LONGLONG stepMTime = step * kMTimePerMinute;
    const double perEpoch = table.epochSeconds > 0 ? table.epochSeconds : 1;
    if (table.HasClock()) {
        for (size_t e = 1; e <= table.epochStart.size(); ++e) {
            LONGLONG local = 0;
            if (!LocalClock(table.epochStart[e - 1], table.zone, &local))
                continue;
            const LONGLONG next = (local + stepMTime - 1) / stepMTime * stepMTime;
            const double offset = static_cast<double>(next - local) / kMTimePerSecond;
            if (offset < perEpoch) {
                const double at = (e - 1) * perEpoch + offset;
                if (at <= seconds)
                    ticks.emplace_back(at, HourMinute(next));
            }
        }
        return ticks;
    }
    for (double at = 0; at <= seconds; at += step * 60.0)
        ticks.emplace_back(at, ClockAt(table, at));
    return ticks;
}

const char kFont[] = "DejaVu Sans, Liberation Sans, Arial, Helvetica, sans-serif";
const char kInk[] = "#1d2733";
const char kMuted[] = "#5b6776";
const char kGrid[] = "#e3e8ee";
const char kSatTrace[] = "#4a90d9";
const char kSatAvg[] = "#0b3d91";
const char kSatMin[] = "#c0392b";
const char kPulseBand[] = "#f0aaa1";
const char kPulseAvg[] = "#a93226";
const char kPosition[] = "#2e7d32";
const char kEvent[] = "#e67e22";

void PanelFrame(CSvg &svg, const Panel &p, const char *title, const char *unit,
                const std::vector<double> &gridValues, bool percent)
{
    svg.Add(Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#ffffff\" stroke=\"#c9d1da\"/>", kLeft,
                   p.top, kRight - kLeft, p.height));
    for (double v : gridValues) {
        const double y = p.Y(v);
        svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>", kLeft, y, kRight, y, kGrid));
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\" text-anchor=\"end\">%s%s</text>",
                       kLeft - 6, y + 4, kMuted, Format("%.0f", v).c_str(), percent ? " %" : ""));
    }
    svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\" fill=\"%s\">%s</text>", kLeft,
                   p.top - 8, kInk, title));
    if (unit[0] != '\0')
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\" text-anchor=\"end\" "
                       "transform=\"rotate(-90 %.1f %.1f)\">%s</text>",
                       kLeft - 44, p.top + p.height / 2, kMuted, kLeft - 44, p.top + p.height / 2, unit));
}

// A legend entry at (x, y): a short line or box, then the text; returns the next x.
double Legend(CSvg &svg, double x, double y, const char *color, bool box, const char *text)
{
    if (box)
        svg.Add(Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"18\" height=\"9\" fill=\"%s\"/>", x, y - 8, color));
    else
        svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2.5\"/>", x,
                       y - 4, x + 18, y - 4, color));
    svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\">%s</text>", x + 23, y, kInk, text));
    return x + 23 + 6.2 * static_cast<double>(std::char_traits<char>::length(text)) + 18;
}

const char kLost[] = "#9aa5b1";

// Epochs marked lost, as a strip along the bottom of the panel.
std::string LostStrip(const std::vector<bool> &lost, const Axis &axis, double perEpoch, const Panel &p)
{
    std::string d;
    for (size_t e = 1; e < lost.size();) {
        if (!lost[e]) {
            ++e;
            continue;
        }
        size_t end = e;
        while (end < lost.size() && lost[end])
            ++end;
        const double x0 = XOf(static_cast<double>(e - 1) * perEpoch, axis);
        const double x1 = std::max(XOf(static_cast<double>(end - 1) * perEpoch, axis), x0 + 1.5);
        d += Format("M%.1f %.1fH%.1fv5H%.1fZ", x0, p.top + p.height - 5, x1, x0);
        e = end;
    }
    return d.empty() ? std::string() : Format("<path d=\"%s\" fill=\"%s\"/>", d.c_str(), kLost);
}


} // namespace

std::string NightReportSvg(const EpochTable &table, const NightSummary &night)
{
    const Channels ch = FindChannels(table);
    const double perEpoch = static_cast<double>(SecondsPerEpoch(table));
    const Axis axis{static_cast<double>(night.epochs) * perEpoch};
    const size_t epochs = night.epochs;
    CSvg svg;
    svg.Add(Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                   "font-family=\"%s\">",
                   kWidth, kHeight, kWidth, kHeight, kFont));
    svg.Add(Format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"#f7f9fb\"/>", kWidth, kHeight));

    // Heading.
    const std::string name = FileName(table.study.empty() ? table.path : table.study);
    std::string when;
    if (table.HasClock())
        when = FormatLocalTime(table.epochStart.front(), table.zone).substr(0, 16) + " to " +
               FormatLocalTime(table.epochStart.back() + static_cast<LONGLONG>(perEpoch) * kMTimePerSecond, table.zone)
                   .substr(0, 16);
    else
        when = "clock unknown: times are hours since the first epoch";
    svg.Add(Format("<text x=\"%.1f\" y=\"34\" font-size=\"22\" font-weight=\"bold\" fill=\"%s\">Night report: %s</text>",
                   kLeft, kInk, Xml(name).c_str()));
    svg.Add(Format("<text x=\"%.1f\" y=\"56\" font-size=\"12.5\" fill=\"%s\">%s  \xC2\xB7  %zu epoch%s of %.0f s  \xC2\xB7  %s</text>",
                   kLeft, kMuted, Xml(when).c_str(), epochs, epochs == 1 ? "" : "s", perEpoch, Xml(FileName(table.path)).c_str()));

    const std::vector<bool> satLost = SaturationLost(night, ch, SecondsPerEpoch(table));
    const std::vector<bool> pulseLost = PulseLost(ch, epochs);

    // Panels.
    double satLo = 80;
    if (night.oximetry.hasValues)
        satLo = std::min(satLo, std::floor((night.oximetry.lowest - 2) / 5) * 5);
    for (size_t e = 1; e <= epochs; ++e)
        if (HasValue(ch.satMin, e) && !satLost[e])
            satLo = std::min(satLo, std::floor((ch.satMin->Value(e) - 2) / 5) * 5);
    satLo = std::max(satLo, 50.0);
    const Panel sat{100, 300, satLo, 100};
    double pulseLo = 1e9, pulseHi = -1e9;
    for (size_t e = 1; e <= epochs; ++e) {
        for (const EpochChannel *c : {ch.pulseMin, ch.pulseAvg, ch.pulseMax})
            if (HasValue(c, e) && !pulseLost[e]) {
                pulseLo = std::min(pulseLo, c->Value(e));
                pulseHi = std::max(pulseHi, c->Value(e));
            }
    }
    if (pulseLo > pulseHi) {
        pulseLo = 40;
        pulseHi = 120;
    }
    pulseLo = std::floor((pulseLo - 5) / 10) * 10;
    pulseHi = std::ceil((pulseHi + 5) / 10) * 10;
    const Panel pulse{440, 170, pulseLo, pulseHi};
    const Panel position{650, 130, 0.5, 5.5};

    // Before lights off: shaded, not part of the figures.
    const double lightsOffX = XOf(static_cast<double>(night.firstEpoch - 1) * perEpoch, axis);

    std::vector<double> satGrid;
    for (double v = satLo; v <= 100; v += satLo < 70 ? 10 : 5)
        satGrid.push_back(v);
    PanelFrame(svg, sat, "Oxygen saturation (SpO2)", "SpO2 %", satGrid, true);
    std::vector<double> pulseGrid;
    const double pulseStep = pulseHi - pulseLo > 80 ? 20 : 10;
    for (double v = pulseLo; v <= pulseHi; v += pulseStep)
        pulseGrid.push_back(v);
    PanelFrame(svg, pulse, "Pulse rate", "beats/min", pulseGrid, false);
    PanelFrame(svg, position, "Body position", "", {}, false);

    for (const Panel *p : {&sat, &pulse, &position})
        if (night.firstEpoch > 1)
            svg.Add(Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#8795a6\" opacity=\"0.13\"/>",
                           kLeft, p->top, lightsOffX - kLeft, p->height));

    // Saturation: the per-second trace as one min-max stroke per pixel column.
    svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e67e22\" stroke-dasharray=\"5 4\" "
                   "stroke-width=\"1\"/>",
                   kLeft, sat.Y(90), kRight, sat.Y(90)));
    svg.Add(LostStrip(satLost, axis, perEpoch, sat));
    svg.Add(Format("<path d=\"%s\" stroke=\"%s\" stroke-width=\"1.2\" fill=\"none\"/>",
                   StepPath(ch.satMin, epochs, satLost, axis, perEpoch, sat).c_str(), kSatMin));
    if (night.hasTrace && !night.trace.empty()) {
        const std::vector<bool> &valid = night.valid;
        const int columns = static_cast<int>(kRight - kLeft);
        std::string d;
        const double perColumn = static_cast<double>(night.trace.size()) / columns;
        for (int x = 0; x < columns; ++x) {
            const size_t a = static_cast<size_t>(x * perColumn);
            const size_t b = std::min(night.trace.size(), static_cast<size_t>((x + 1) * perColumn) + 1);
            int lo = 20000, hi = -1;
            for (size_t t = a; t < b; ++t)
                if (valid[t]) {
                    lo = std::min<int>(lo, night.trace[t]);
                    hi = std::max<int>(hi, night.trace[t]);
                }
            if (hi < 0)
                continue;
            const double y0 = sat.Y(hi / 100.0), y1 = std::max(sat.Y(lo / 100.0), y0 + 0.8);
            d += Format("M%.1f %.1fV%.1f", kLeft + x + 0.5, y0, y1);
        }
        svg.Add(Format("<path d=\"%s\" stroke=\"%s\" stroke-width=\"1\" fill=\"none\" opacity=\"0.75\"/>", d.c_str(),
                       kSatTrace));
    }
    svg.Add(Format("<path d=\"%s\" stroke=\"%s\" stroke-width=\"1.3\" fill=\"none\" opacity=\"0.9\"/>",
                   StepPath(ch.satAvg, epochs, satLost, axis, perEpoch, sat).c_str(), kSatAvg));
    // 3 % desaturations as ticks along the top of the panel.
    {
        const double offset = static_cast<double>((night.firstEpoch - 1)) * perEpoch;
        std::string d;
        for (const Desaturation &ev : night.oximetry.events3) {
            const double x = XOf(offset + static_cast<double>(ev.start), axis);
            d += Format("M%.1f %.1fv8", x, sat.top + 3);
        }
        if (!d.empty())
            svg.Add(Format("<path d=\"%s\" stroke=\"%s\" stroke-width=\"1.4\"/>", d.c_str(), kEvent));
    }
    {
        double x = kLeft + 260;
        x = Legend(svg, x, sat.top - 8, kSatTrace, true, "per second");
        x = Legend(svg, x, sat.top - 8, kSatAvg, false, "epoch average");
        x = Legend(svg, x, sat.top - 8, kSatMin, false, "epoch minimum");
        x = Legend(svg, x, sat.top - 8, kLost, true, "signal lost");
        svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.4\"/>", x + 9,
                       sat.top - 16, x + 9, sat.top - 8, kEvent));
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\">3 %% desaturation</text>", x + 23,
                       sat.top - 8, kInk));
    }

    // Pulse: the band between the epoch minimum and maximum, and the average.
    {
        std::string d;
        size_t e = 1;
        while (e <= epochs) {
            if (!HasValue(ch.pulseMin, e) || !HasValue(ch.pulseMax, e) || pulseLost[e]) {
                ++e;
                continue;
            }
            size_t end = e;
            while (end <= epochs && HasValue(ch.pulseMin, end) && HasValue(ch.pulseMax, end) && !pulseLost[end])
                ++end;
            // Along the maxima left to right, back along the minima.
            std::string poly;
            for (size_t k = e; k < end; ++k) {
                const double x0 = XOf(static_cast<double>(k - 1) * perEpoch, axis);
                const double x1 = XOf(static_cast<double>(k) * perEpoch, axis);
                const double y = pulse.Y(ch.pulseMax->Value(k));
                poly += Format("%s%.1f %.1fL%.1f %.1f", k == e ? "M" : "L", x0, y, x1, y);
            }
            for (size_t k = end; k-- > e;) {
                const double x0 = XOf(static_cast<double>(k - 1) * perEpoch, axis);
                const double x1 = XOf(static_cast<double>(k) * perEpoch, axis);
                const double y = pulse.Y(ch.pulseMin->Value(k));
                poly += Format("L%.1f %.1fL%.1f %.1f", x1, y, x0, y);
            }
            d += poly + "Z";
            e = end;
        }
        svg.Add(LostStrip(pulseLost, axis, perEpoch, pulse));
        svg.Add(Format("<path d=\"%s\" fill=\"%s\" stroke=\"none\"/>", d.c_str(), kPulseBand));
        svg.Add(Format("<path d=\"%s\" stroke=\"%s\" stroke-width=\"1.1\" fill=\"none\"/>",
                       StepPath(ch.pulseAvg, epochs, pulseLost, axis, perEpoch, pulse).c_str(), kPulseAvg));
        double x = kLeft + 260;
        x = Legend(svg, x, pulse.top - 8, kPulseBand, true, "epoch minimum to maximum");
        x = Legend(svg, x, pulse.top - 8, kPulseAvg, false, "epoch average");
        Legend(svg, x, pulse.top - 8, kLost, true, "signal lost");
    }

    // Body position: steps over the five positions.
    for (int code = 1; code <= 5; ++code) {
        const double y = position.Y(6 - code);
        svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>", kLeft, y, kRight, y, kGrid));
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\" text-anchor=\"end\">%s</text>", kLeft - 6,
                       y + 4, kMuted, PositionName(code)));
    }
    if (ch.position != nullptr) {
        std::string d;
        bool open = false;
        for (size_t e = 1; e <= epochs; ++e) {
            const double v = HasValue(ch.position, e) ? ch.position->Value(e) : 0;
            if (v < 1 || v > 5) {
                open = false;
                continue;
            }
            const double x0 = XOf(static_cast<double>(e - 1) * perEpoch, axis);
            const double x1 = XOf(static_cast<double>(e) * perEpoch, axis);
            const double y = position.Y(6 - v);
            d += open ? Format("V%.1fH%.1f", y, x1) : Format("M%.1f %.1fH%.1f", x0, y, x1);
            open = true;
        }
        svg.Add(Format("<path d=\"%s\" stroke=\"%s\" stroke-width=\"2.2\" fill=\"none\" stroke-linejoin=\"round\"/>",
                       d.c_str(), kPosition));
    } else {
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" fill=\"%s\" text-anchor=\"middle\">no body position "
                       "channel in this file</text>",
                       (kLeft + kRight) / 2, position.top + position.height / 2, kMuted));
    }

    // Lights off across the panels.
    if (night.firstEpoch > 1) {
        for (const Panel *p : {&sat, &pulse, &position})
            svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.5\" "
                           "stroke-dasharray=\"6 3\"/>",
                           lightsOffX, p->top, lightsOffX, p->top + p->height, kInk));
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" font-weight=\"bold\" fill=\"%s\">Lights off %s</text>",
                       lightsOffX + 4, sat.top + sat.height - 8, kInk,
                       ClockAt(table, static_cast<double>(night.firstEpoch - 1) * perEpoch).c_str()));
    }

    // Gaps in the recording: the clock jumps between two epochs.
    for (size_t e = 2; e <= table.epochStart.size() && e <= epochs; ++e) {
        const double step = static_cast<double>(table.epochStart[e - 1] - table.epochStart[e - 2]) / kMTimePerSecond;
        if (step <= perEpoch + 1)
            continue;
        const double x = XOf(static_cast<double>(e - 1) * perEpoch, axis);
        for (const Panel *p : {&sat, &pulse, &position})
            svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\" "
                           "opacity=\"0.6\"/>",
                           x, p->top, x, p->top + p->height, kLost));
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"10.5\" fill=\"%s\">gap %s</text>", x + 4,
                       sat.top + sat.height - 22, kMuted, Duration(step - perEpoch).c_str()));
    }

    // Clock-time axis.
    const double axisY = position.top + position.height;
    for (const auto &tick : Ticks(table, axis.seconds)) {
        const double x = XOf(tick.first, axis);
        for (const Panel *p : {&sat, &pulse})
            svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>", x, p->top, x,
                           p->top + p->height, kGrid));
        svg.Add(Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>", x, axisY, x, axisY + 6,
                       kMuted));
        svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11.5\" fill=\"%s\" text-anchor=\"middle\">%s</text>", x,
                       axisY + 20, kInk, Xml(tick.second).c_str()));
    }
    svg.Add(Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\" text-anchor=\"middle\">%s</text>",
                   (kLeft + kRight) / 2, axisY + 40, kMuted,
                   table.HasClock() ? "local clock time of the study" : "hours since the first epoch"));

    // The figures beside the picture.
    const std::vector<FigureGroup> groups = Figures(table, night);
    double y = 100;
    const double boxTop = y - 8;
    std::string rows;
    rows += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"15\" font-weight=\"bold\" fill=\"%s\">Night figures</text>\n",
                   kPanelX + 18, y + 16, kInk);
    y += 34;
    rows += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\">%s</text>\n", kPanelX + 18, y, kMuted,
                   Xml(AnalysedSpan(table, night)).c_str());
    y += 14;
    for (const FigureGroup &g : groups) {
        y += 28;
        rows += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"12.5\" font-weight=\"bold\" fill=\"%s\">%s</text>\n",
                       kPanelX + 18, y, kSatAvg, Xml(g.title).c_str());
        y += 6;
        for (const Figure &f : g.rows) {
            y += 20;
            rows += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"12.5\" fill=\"%s\">%s</text>\n", kPanelX + 18, y, kInk,
                           Xml(f.label).c_str());
            if (f.bar >= 0)
                rows += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"10\" fill=\"%s\" opacity=\"0.8\"/>\n"
                               "<rect x=\"%.1f\" y=\"%.1f\" width=\"120\" height=\"10\" fill=\"none\" stroke=\"%s\"/>\n",
                               kPanelX + 140, y - 9, 120 * std::clamp(f.bar, 0.0, 1.0), kSatTrace, kPanelX + 140, y - 9,
                               kGrid);
            rows += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"12.5\" fill=\"%s\" text-anchor=\"end\" "
                           "font-weight=\"bold\">%s</text>\n",
                           kPanelX + kPanelW - 18, y, kInk, Xml(f.value).c_str());
            rows += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", kPanelX + 18, y + 6,
                           kPanelX + kPanelW - 18, y + 6, kGrid);
        }
    }
    y += 30;
    const char *const notes[] = {"Events: SpO2 at least 3 or 4 points below the mean",
                                 "of the valid seconds of the 120 s before, for 10 s",
                                 "or more. Invalid: no value, below 50 %, or a step",
                                 "of more than 4 points from the second before.",
                                 "Rules and sources: docs/oximetry.md"};
    for (const char *note : notes) {
        rows += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"10.5\" fill=\"%s\">%s</text>\n", kPanelX + 18, y, kMuted,
                       note);
        y += 15;
    }
    svg.Add(Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" rx=\"8\" fill=\"#ffffff\" stroke=\"#c9d1da\"/>",
                   kPanelX, boxTop, kPanelW, y - boxTop));
    svg.Add(rows);
    svg.Add("</svg>");
    return svg.Text();
}

} // namespace nvnight
