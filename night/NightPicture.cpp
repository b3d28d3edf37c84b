// The night report's picture laid out on a landscape A4 page: a header
// with the study, the recording and the analysis window; the saturation,
// pulse rate, body position and hypnogram on one linear clock axis (gaps in
// the recording drawn to scale); the night's figures beside them.
//
// The work is bounded by the night's epochs and the page: traces and steps
// are gathered into columns of the plot before anything is drawn, and no
// loop or allocation follows a value read from the file.
#include "NightDetail.h"
#include "NightPicture.h"
#include "NightScene.h"

#include "StudyTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace nvnight::scene {

using namespace nvnight::detail;

namespace {

// Lays the night out as a list of marks (rectangles, lines, paths and texts) with page
// coordinates. Building a CLayout does all the work: it makes the clock axis, then draws the
// header, panel frames, grid, shading, curves, lights-off lines, figures and notes in that order,
// and Take hands over the finished scene. The curves first go into Columns, one cell per half
// point of the plot, so their size depends on the page and not on the night's length. In paths, a
// NaN point separates one stroke or polygon from the next.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr LONGLONG kMTimePerMinute = 60 * kMTimePerSecond;

// Geometry of the page, in points.
constexpr double kMargin = 30;
// 504 points across, which at kColumn makes 1008 columns in each plot.
constexpr double kLeft = 80, kRight = 584;   // the plots
constexpr double kColumn = 0.5;              // width of one column of a plot
constexpr double kFigX = 602, kFigRight = kPageWidth - kMargin;
constexpr double kFigTop = 104, kFigBottom = kPageHeight - kMargin;
// The same number as kPulseHighest, the range given for PulseState in NightDetail.h. If only one
// of them changed, epochs judged good could hold values that the panel skips.
constexpr double kPulseCeiling = 300;        // beats per minute; above: not a pulse rate

constexpr Colour Rgb(unsigned rgb, double a = 1)
{
    return Colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, a};
}

constexpr Colour kInk = Rgb(0x1d2733), kMuted = Rgb(0x5b6776), kGrid = Rgb(0xe3e8ee), kFrame = Rgb(0xc9d1da);
constexpr Colour kSatTrace = Rgb(0x4a90d9), kSatAvg = Rgb(0x0b3d91), kSatMin = Rgb(0xc0392b);
constexpr Colour kEvent3 = Rgb(0xf5b041), kEvent4 = Rgb(0xa04000);
constexpr Colour kLost = Rgb(0x9aa5b1), kArtefact = Rgb(0x8e44ad), kGap = Rgb(0xd5dbe2);
constexpr Colour kBelow90 = Rgb(0xe67e22);
constexpr Colour kPulseBand = Rgb(0xf0aaa1), kPulseAvg = Rgb(0xa93226);
constexpr Colour kLying = Rgb(0x2e7d32), kUpright = Rgb(0xb9770e);
constexpr Colour kBeforeLightsOff = Rgb(0x8795a6, 0.13);
// Opacity 0, passed where a rectangle has no fill or no outline.
constexpr Colour kNone{0, 0, 0, 0};

struct Panel {
    double top, height;
    double lo = 0, hi = 1; // value range, bottom to top
    double Bottom() const { return top + height; }
    // Page y grows downwards, so higher values get a smaller y. With top 104, height 150 and a
    // range of 80 to 100, the value 90 lies at 254 - 0.5 x 150 = 179. Values outside the range are
    // held at the panel's edge; lo and hi must differ.
    double Y(double v) const { return top + height - (std::clamp(v, lo, hi) - lo) / (hi - lo) * height; }
};

// The clock axis: each epoch's start in seconds from the first epoch's
// start, from the study's clock when it runs forward, else epoch by epoch.
struct Axis {
    bool clock = false;
    double perEpoch = 1;
    std::vector<double> start; // index: epoch - 1
    double span = 0;           // seconds from the first epoch's start to the last one's end

    // Epoch numbers start at 1. A number outside the night gives the axis's end, so a lookup past
    // the last epoch still lands on the plot.
    double EpochStart(size_t e) const { return e >= 1 && e <= start.size() ? start[e - 1] : span; }
    // The time of second t of the trace (epoch by epoch from epoch 1).
    double TraceSecond(size_t t) const
    {
        // Second 95 with 30-second epochs is 5 seconds into epoch 4. Going through the epoch's own
        // start moves it past any recording gap before that epoch.
        const size_t per = static_cast<size_t>(perEpoch);
        return EpochStart(t / per + 1) + static_cast<double>(t % per);
    }
};

Axis MakeAxis(const EpochTable &table, size_t epochs, double perEpoch)
{
    Axis a;
    a.perEpoch = perEpoch;
    a.start.resize(epochs);
    a.clock = table.HasClock() && table.epochStart.size() >= epochs;
    // One step backwards anywhere gives up the clock for the whole night, because a curve cannot
    // be drawn on an axis that returns. Equal starts are accepted.
    for (size_t e = 1; a.clock && e < epochs; ++e)
        a.clock = table.epochStart[e] >= table.epochStart[e - 1];
    for (size_t e = 0; e < epochs; ++e)
        a.start[e] = a.clock ? static_cast<double>(table.epochStart[e] - table.epochStart[0]) / kMTimePerSecond
                             : static_cast<double>(e) * perEpoch;
    // The last epoch has no successor to end it, so its nominal length is added.
    a.span = epochs > 0 ? a.start.back() + perEpoch : 0;
    return a;
}

// Per-column values of a plot: the extreme or the mean of what falls in it.
struct Columns {
    enum Rule { Lowest, Highest, Mean, Last };
    explicit Columns(Rule r) : rule(r), value(Count(), kNaN), count(Count(), 0) {}
    static size_t Count() { return static_cast<size_t>(std::ceil((kRight - kLeft) / kColumn)); }
    static size_t At(double x)
    {
        // Clamped while still a double: a position left of the plot would be negative, and
        // converting that to size_t is undefined. The right edge itself falls into the last
        // column.
        const double c = std::floor((x - kLeft) / kColumn);
        return static_cast<size_t>(std::clamp(c, 0.0, static_cast<double>(Count() - 1)));
    }
    void Add(size_t c, double v)
    {
        double &cell = value[c];
        // The first value replaces the NaN that marks an empty cell; a sum or comparison that
        // began with NaN would not give a usable result.
        if (count[c]++ == 0 || rule == Last)
            cell = v;
        else if (rule == Lowest)
            cell = std::min(cell, v);
        else if (rule == Highest)
            cell = std::max(cell, v);
        else
            cell += v;
    }
    // Every column from x0 up to (not including) x1, at least one.
    void AddSpan(double x0, double x1, double v)
    {
        // The tiny step back keeps an end that lies on a column boundary out of the next column:
        // 80 to 81 fills columns 0 and 1, not 2. The maximum with a gives even a very short span
        // one column.
        const size_t a = At(x0), b = std::max(a, At(x1 - 1e-9));
        for (size_t c = a; c <= b; ++c)
            Add(c, v);
    }
    // Under Mean the cell holds a sum until it is read here; an empty column stays NaN, which the
    // drawing code takes as a break.
    double Get(size_t c) const { return count[c] == 0 ? kNaN : rule == Mean ? value[c] / count[c] : value[c]; }
    Rule rule;
    std::vector<double> value;
    std::vector<size_t> count;
};

// Marks every column from x0 up to (not including) x1, at least one.
void MarkColumns(std::vector<bool> &columns, double x0, double x1)
{
    const size_t a = Columns::At(x0), b = std::max(a, Columns::At(x1 - 1e-9));
    for (size_t c = a; c <= b; ++c)
        columns[c] = true;
}

// Built, read once with Take and dropped. It keeps references to the table and the summary, so
// both must outlive it.
class CLayout {
public:
    CLayout(const EpochTable &table, const NightSummary &night);
    Scene Take() { return std::move(m_scene); }

private:
    double X(double seconds) const { return m_scene.X(seconds); }
    double ColumnX(size_t c) const { return kLeft + static_cast<double>(c) * kColumn; }

    Mark &Add(Mark m)
    {
        m_scene.marks.push_back(std::move(m));
        return m_scene.marks.back();
    }
    void Rect(const char *role, double x, double y, double w, double h, Colour fill, Colour stroke = kNone)
    {
        Mark m;
        m.kind = Mark::Rect;
        m.role = role;
        m.x = x, m.y = y, m.w = w, m.h = h;
        m.fill = fill;
        m.stroke = stroke;
        m.width = 0.6;
        Add(std::move(m));
    }
    void Line(const char *role, double x0, double y0, double x1, double y1, Colour stroke, double width = 0.5,
              std::vector<double> dash = {})
    {
        Mark m;
        m.kind = Mark::Line;
        m.role = role;
        // w and h are the way from the first point to the second, not a size, so they can be 0 or
        // negative.
        m.x = x0, m.y = y0, m.w = x1 - x0, m.h = y1 - y0;
        m.stroke = stroke;
        m.width = width;
        m.dash = std::move(dash);
        Add(std::move(m));
    }
    void Text(const char *role, double x, double y, const std::string &text, double size, Colour colour,
              Anchor anchor = Anchor::Left, bool bold = false)
    {
        Mark m;
        m.kind = Mark::Text;
        m.role = role;
        m.x = x, m.y = y;
        // Each text mark goes through PlainText here, so callers can pass text from the study as
        // it is.
        m.text = PlainText(text);
        m.size = size;
        m.fill = colour;
        m.anchor = anchor;
        m.bold = bold;
        Add(std::move(m));
    }
    // Why a panel is empty, in its middle.
    void Empty(const Panel &p, const std::string &why)
    {
        // A white patch, 5 points wider than the words on each side, keeps grid lines from running
        // through them.
        const double w = TextWidth(why, 8, false) + 10, y = p.top + p.height / 2 + 3;
        Rect("emptyBack", (kLeft + kRight - w) / 2, y - 9, w, 12, Rgb(0xffffff));
        Text("empty", (kLeft + kRight) / 2, y, why, 8, kMuted, Anchor::Centre);
    }
    // Legend entries right-aligned above a panel, beside its title.
    struct Key {
        Colour colour;
        // True draws the sample as a filled box, false as a short line.
        bool box;
        const char *text;
    };
    void Legend(const Panel &p, const std::vector<Key> &keys);
    void Frame(const Panel &p, const char *title);
    // A step line through per-column values.
    void StepLine(const char *role, const Columns &cols, const Panel &p, Colour stroke, double width);
    // Runs of marked columns as a strip along a panel's bottom.
    void Strip(const char *role, const std::vector<bool> &marked, double y, double h, Colour fill);

    void Header();
    void Clock();
    void Saturation();
    void Pulse();
    void Position();
    void Hypnogram();
    void LightsOffAndGaps();
    void LightsOffLine();
    double WindowEndX() const;
    void FiguresBox();
    void RulesNote(bool notCounted);

    const EpochTable &m_table;
    const NightSummary &m_night;
    const Channels m_ch;
    const size_t m_epochs;
    const double m_perEpoch;
    const Axis m_axis;
    Scene m_scene;
    // Top and height of each panel. The first ends at 254 and the next begins at 278; the same 24
    // points between the other panels hold titles and legends. Saturation and Pulse replace the
    // value range of their panel before they draw in it.
    Panel m_sat{104, 150}, m_pulse{278, 62}, m_position{364, 64}, m_stages{452, 60};
    bool m_notCounted = false; // some event mark is one the figures leave out
};

// The order of the calls matters. Shading comes before the curves and the lights-off lines after
// them, Saturation needs the gap marks for its legend, and RulesNote needs the flag that
// Saturation sets. An epoch length of 0 is raised to 1, because the axis divides by it.
CLayout::CLayout(const EpochTable &table, const NightSummary &night)
    : m_table(table), m_night(night), m_ch(FindChannels(table)), m_epochs(night.epochs),
      m_perEpoch(static_cast<double>(std::max<size_t>(SecondsPerEpoch(table), 1))),
      m_axis(MakeAxis(table, night.epochs, static_cast<double>(std::max<size_t>(SecondsPerEpoch(table), 1))))
{
    m_scene.width = kPageWidth;
    m_scene.height = kPageHeight;
    m_scene.plotLeft = kLeft;
    m_scene.plotRight = kRight;
    // Points per second: an eight-hour night of 28800 seconds gets 504 / 28800 = 0.0175. An empty
    // night gets 0 instead of a division by zero. It must be set before anything calls X.
    m_scene.xPerSecond = m_axis.span > 0 ? (kRight - kLeft) / m_axis.span : 0;
    Header();
    for (Panel *p : {&m_sat, &m_pulse, &m_position, &m_stages})
        Frame(*p, p == &m_sat      ? "Oxygen saturation (SpO2)"
                  : p == &m_pulse  ? "Pulse rate"
                  : p == &m_position ? "Body position"
                                     : "Sleep stages");
    Clock();
    LightsOffAndGaps();
    Saturation();
    Pulse();
    Position();
    Hypnogram();
    LightsOffLine();
    FiguresBox();
    RulesNote(m_notCounted);
}

void CLayout::Frame(const Panel &p, const char *title)
{
    Rect("panel", kLeft, p.top, kRight - kLeft, p.height, Rgb(0xffffff), kFrame);
    Text("title", kLeft, p.top - 6, title, 9, kInk, Anchor::Left, true);
}

void CLayout::Legend(const Panel &p, const std::vector<Key> &keys)
{
    double x = kRight;
    double y = p.top - 6;
    const double titleEnd = kLeft + 150;
    // Entries are placed from the right edge leftwards, so the list is walked backwards to make it
    // read in its own order from left to right.
    for (size_t k = keys.size(); k-- > 0;) {
        const double w = TextWidth(keys[k].text, 6.5, false) + 16;
        if (x - w < titleEnd) {
            x = kRight;
            y -= 9;
        }
        x -= w;
        if (keys[k].box)
            Rect("legend", x, y - 5, 9, 5, keys[k].colour);
        else
            Line("legend", x, y - 2.5, x + 9, y - 2.5, keys[k].colour, 1.4);
        Text("legend", x + 12, y, keys[k].text, 6.5, kInk);
        x -= 4;
    }
}

// Keeps only the corners of the curve: a run of equal columns costs two points, however long it
// is. Each change adds the old height and the new one at the same x, which draws the vertical
// step.
void CLayout::StepLine(const char *role, const Columns &cols, const Panel &p, Colour stroke, double width)
{
    Mark m;
    m.kind = Mark::Path;
    m.role = role;
    m.stroke = stroke;
    m.width = width;
    bool open = false;
    double lastY = 0;
    for (size_t c = 0; c < cols.value.size(); ++c) {
        const double v = cols.Get(c);
        // An empty column ends the stroke at its left edge. The NaN point after it keeps the next
        // run from being joined across the hole.
        if (std::isnan(v)) {
            if (open)
                m.points.emplace_back(ColumnX(c), lastY), m.points.emplace_back(kNaN, kNaN);
            open = false;
            continue;
        }
        const double y = p.Y(v);
        if (!open || y != lastY) {
            if (open)
                m.points.emplace_back(ColumnX(c), lastY);
            m.points.emplace_back(ColumnX(c), y);
        }
        open = true;
        lastY = y;
    }
    // A run that reaches the last column has no later column to close it, so it is ended at the
    // plot's edge.
    if (open)
        m.points.emplace_back(kRight, lastY);
    Add(std::move(m));
}

void CLayout::Strip(const char *role, const std::vector<bool> &marked, double y, double h, Colour fill)
{
    // Joins neighbouring marked columns into one rectangle: 20 columns in a row give one mark 10
    // points wide, not 20 marks.
    for (size_t c = 0; c < marked.size();) {
        if (!marked[c]) {
            ++c;
            continue;
        }
        size_t end = c;
        while (end < marked.size() && marked[end])
            ++end;
        Rect(role, ColumnX(c), y, std::max(static_cast<double>(end - c) * kColumn, 1.0), h, fill); // visible in print
        c = end;
    }
}

// A text field from the study, cut to a length a header line can show.
std::string Field(const std::string &text)
{
    const size_t kLongest = 120;
    // The limit counts bytes, not characters.
    if (text.size() <= kLongest)
        return text;
    size_t cut = kLongest;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Moving back to the character's first
    // byte drops it whole: with a two-byte character at bytes 119 and 120, the cut moves from 120
    // to 119.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "\xE2\x80\xA6";
}

// An identification field without its leading and trailing blanks; empty
// when it says nothing: blank, or only EDF+'s "X" for each unknown subfield
// (after the recording field's "Startdate").
std::string Identification(const std::string &text)
{
    const size_t a = text.find_first_not_of(' ');
    if (a == std::string::npos)
        return std::string();
    const std::string trimmed = text.substr(a, text.find_last_not_of(' ') - a + 1);
    bool known = false;
    // Steps over the 10 characters of "Startdate ", which would otherwise count as something
    // known.
    size_t at = trimmed.rfind("Startdate ", 0) == 0 ? 10 : 0;
    while (at < trimmed.size() && !known) {
        // At the last word find returns npos, which the minimum turns into the text's length. Two
        // blanks in a row give an empty word, and the test below does not count it as known. "X X
        // X X" therefore gives an empty result, while "X F X X" is kept whole.
        const size_t end = std::min(trimmed.find(' ', at), trimmed.size());
        known = end > at && trimmed.compare(at, end - at, "X") != 0;
        at = end + 1;
    }
    return known ? trimmed : std::string();
}

void CLayout::Header()
{
    // The stored study name comes first, then the study's path, then the epoch file's own path.
    const std::string name = !m_table.studyName.empty() ? m_table.studyName
                                                         : FileName(m_table.study.empty() ? m_table.path : m_table.study);
    m_scene.title = PlainText("Night report: " + Field(FileName(name)));
    Text("header", kMargin, 40, m_scene.title, 15, kInk, Anchor::Left, true);
    std::string line = "Study: " + Field(m_table.study.empty() ? "not found beside the epoch file" : m_table.study);
    // The recording's own start is preferred, then the first epoch's clock. Without either the
    // line says that the axis shows elapsed time.
    if (m_table.recordingStart > 0)
        line += "  \xC2\xB7  Recording started " + FormatLocalTime(m_table.recordingStart, m_table.zone).substr(0, 19) +
                " (" + ZoneText(m_table.zone) + ")";
    else if (m_table.HasClock())
        line += "  \xC2\xB7  First epoch " + FormatLocalTime(m_table.epochStart.front(), m_table.zone).substr(0, 19) +
                " (" + ZoneText(m_table.zone) + ")";
    else
        line += "  \xC2\xB7  Clock unknown: times are hours since the first epoch";
    Text("header", kMargin, 55, line, 7.5, kMuted);
    const std::string patient = Identification(m_table.patient), recording = Identification(m_table.recording);
    std::string ids;
    // When both fields say nothing, one sentence replaces two entries that would each read "none".
    if (patient.empty() && recording.empty())
        ids = "Patient and recording identification: none in the study";
    else
        ids = "Patient: " + (patient.empty() ? std::string("none in the study") : Field(patient)) +
              "  \xC2\xB7  Recording: " + (recording.empty() ? std::string("none in the study") : Field(recording));
    Text("header", kMargin, 66, ids, 7.5, kMuted);
    Text("header", kMargin, 77,
         "Analysis window: " + AnalysedSpan(m_table, m_night) + "  \xC2\xB7  " + FileName(Field(m_table.path)) + ", " +
             Format("%zu epoch%s of %.0f s", m_epochs, m_epochs == 1 ? "" : "s", m_perEpoch),
         7.5, kMuted);
}

// Tick spacing in minutes: the first of these that gives at most 12 ticks.
double TickMinutes(double seconds)
{
    // For eight hours, 30 minutes would give 16 ticks and 60 minutes gives 8, so 60 is chosen.
    for (double m : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 180.0, 360.0, 720.0, 1440.0, 2880.0, 10080.0})
        if (seconds / (m * 60) <= 12)
            return m;
    // Beyond 84 days even weekly ticks are too many, so the spacing becomes whole days: 100 days /
    // 12 is 8.3, rounded up to 9 days or 12960 minutes.
    return std::ceil(seconds / 12 / 86400) * 1440;
}

void CLayout::Clock()
{
    const double axisY = m_stages.Bottom();
    const char *caption = m_axis.clock ? "local clock time of the study" : "hours since the first epoch";
    Text("caption", (kLeft + kRight) / 2, axisY + 24, caption, 7, kMuted, Anchor::Centre);
    // A night without length keeps its caption but gets no ticks.
    if (m_axis.span <= 0)
        return;
    const double step = TickMinutes(m_axis.span) * 60;
    double first = 0;
    LONGLONG origin = 0;
    if (m_axis.clock && LocalClock(m_table.epochStart.front(), m_table.zone, &origin)) {
        const LONGLONG stepMTime = static_cast<LONGLONG>(step) * kMTimePerSecond;
        // Rounds the local start up to the next multiple of the step, so that ticks fall on round
        // local times and not on multiples since the first epoch. With a step of 3600 seconds and
        // a start 1000 seconds past a multiple, the first tick lies at 2600 seconds.
        first = static_cast<double>((origin + stepMTime - 1) / stepMTime * stepMTime - origin) / kMTimePerSecond;
    }
    // The small allowance keeps a tick that falls on the axis's end in spite of rounding.
    for (double t = first; t <= m_axis.span + 1e-6; t += step) {
        const double x = X(t);
        std::string label;
        LONGLONG local = 0;
        // If there is no clock, or the conversion fails, the label is the elapsed time: 5400
        // seconds read "1:30".
        if (m_axis.clock && LocalClock(m_table.epochStart.front() + static_cast<LONGLONG>(t) * kMTimePerSecond,
                                       m_table.zone, &local))
            label = HourMinute(local);
        else
            label = Format("%lld:%02lld", static_cast<long long>(t / 3600), static_cast<long long>(t / 60) % 60);
        for (const Panel *p : {&m_sat, &m_pulse, &m_position, &m_stages})
            Line("grid", x, p->top, x, p->Bottom(), kGrid);
        Line("tickmark", x, axisY, x, axisY + 4, kMuted);
        Text("tick", x, axisY + 12, label, 7, kInk, Anchor::Centre);
    }
}

void CLayout::LightsOffAndGaps()
{
    const Panel *panels[] = {&m_sat, &m_pulse, &m_position, &m_stages};
    // A window that starts at epoch 1 has nothing before it to shade.
    if (m_night.firstEpoch > 1 && m_epochs > 0)
        for (const Panel *p : panels)
            Rect("beforeLightsOff", kLeft, p->top, X(m_axis.EpochStart(m_night.firstEpoch)) - kLeft, p->height,
                 kBeforeLightsOff);
    // After lights on: drawn, not counted, shaded as before lights off.
    if (m_night.toLightsOn && m_night.lastEpoch < m_epochs)
        for (const Panel *p : panels)
            Rect("afterLightsOn", WindowEndX(), p->top, kRight - WindowEndX(), p->height, kBeforeLightsOff);
    // Gaps in the recording: the clock runs on between two epochs.
    for (size_t e = 2; m_axis.clock && e <= m_epochs; ++e) {
        // With 30-second epochs that start at 300 and 450 seconds, the gap runs from 330 to 450.
        // Without the clock there are no gaps, since the epochs are then laid end to end.
        const double from = m_axis.EpochStart(e - 1) + m_perEpoch, to = m_axis.EpochStart(e);
        // Up to one second between epochs is left undrawn.
        if (to - from <= 1)
            continue;
        // A short gap in a long night would be a hairline, so it is given at least 0.8 points.
        for (const Panel *p : panels)
            Rect("gap", X(from), p->top, std::max(X(to) - X(from), 0.8), p->height, kGap);
        const std::string label = "gap " + Duration(to - from);
        // The label is left out where it would be wider than the gap; the shading still shows it.
        if (X(to) - X(from) > TextWidth(label, 6.5, false) + 4)
            Text("gapLabel", (X(from) + X(to)) / 2, m_sat.top + 24, label, 6.5, kMuted, Anchor::Centre);
    }
}

// The end of the analysis window on the clock axis: the end of its last epoch.
double CLayout::WindowEndX() const
{
    return X(m_axis.EpochStart(m_night.lastEpoch) + m_perEpoch);
}

// Lights off and lights on across the panels, over the traces.
void CLayout::LightsOffLine()
{
    if (m_epochs == 0)
        return;
    if (m_night.firstEpoch > 1) {
        const double x = X(m_axis.EpochStart(m_night.firstEpoch));
        for (const Panel *p : {&m_sat, &m_pulse, &m_position, &m_stages})
            Line("lightsOff", x, p->top, x, p->Bottom(), kInk, 0.9, {4, 2});
        // ClockAt takes a second of the trace, not a place on the axis: epoch 41 with 30-second
        // epochs starts at second 1200.
        Text("lightsOffLabel", x + 3, m_sat.Bottom() - 12,
             "Lights off " + ClockAt(m_table, static_cast<double>(m_night.firstEpoch - 1) * m_perEpoch), 7, kInk,
             Anchor::Left, true);
    }
    // An empty window, whose last epoch lies before its first, gets no line.
    if (m_night.toLightsOn && m_night.lastEpoch >= m_night.firstEpoch) {
        const double x = WindowEndX();
        for (const Panel *p : {&m_sat, &m_pulse, &m_position, &m_stages})
            Line("lightsOn", x, p->top, x, p->Bottom(), kInk, 0.9, {4, 2});
        Text("lightsOnLabel", x - 3, m_sat.Bottom() - 12,
             "Lights on " + ClockAt(m_table, WindowEndSecond(m_table, m_night)), 7, kInk, Anchor::Right, true);
    }
}

// Works in two halves. First the columns are filled, from the per-second trace when there is one,
// else from the epoch channels; the lowest value met then sets the panel's range. Drawing starts
// only after that, because Panel::Y depends on the range.
void CLayout::Saturation()
{
    Panel &p = m_sat;
    const size_t per = static_cast<size_t>(m_perEpoch);
    // In hundredths of a percent, so the epoch channels' percent values are multiplied by 100 for
    // the comparison.
    const int plausible = m_night.rules.lowestPlausible;
    Columns trLo(Columns::Lowest), trHi(Columns::Highest), lowest(Columns::Lowest), mean(Columns::Mean);
    std::vector<bool> lost(Columns::Count(), false), artefact(Columns::Count(), false);
    bool any = false;
    double drawnLowest = 100;
    if (m_night.hasTrace && per > 0) {
        const std::vector<int16_t> &tr = m_night.trace;
        // The recording may end inside the last epoch: its seconds after
        // its last value are not lost, they were never recorded.
        size_t recordedTo = tr.size();
        const size_t lastEpoch = m_epochs > 0 ? (m_epochs - 1) * per : 0;
        // Looks back no further than the last epoch. If that epoch holds no value at all,
        // recordedTo stays at the trace's end and its seconds are drawn as lost.
        for (size_t t = tr.size(); t-- > lastEpoch;)
            if (tr[t] != kSecondNoValue) {
                recordedTo = t + 1;
                break;
            }
        for (size_t e = 1; e <= m_epochs; ++e) {
            double lo = kNaN, sum = 0;
            size_t n = 0;
            for (size_t s = 0; s < per; ++s) {
                const size_t t = (e - 1) * per + s;
                // The trace or its list of valid seconds can be shorter than the epochs promise;
                // the rest of the epoch is then left blank.
                if (t >= tr.size() || t >= m_night.valid.size())
                    break;
                const double at = m_axis.EpochStart(e) + static_cast<double>(s);
                if (tr[t] == kSecondNoValue) {
                    if (t < recordedTo)
                        MarkColumns(lost, X(at), X(at + 1));
                    continue;
                }
                // A value is there but was rejected: it is marked as artefact and kept out of the
                // trace, the minimum and the average.
                if (!m_night.valid[t]) {
                    MarkColumns(artefact, X(at), X(at + 1));
                    continue;
                }
                const double v = tr[t] / 100.0;
                trLo.AddSpan(X(at), X(at + 1), v);
                trHi.AddSpan(X(at), X(at + 1), v);
                lo = n == 0 ? v : std::min(lo, v);
                sum += v;
                ++n;
            }
            // An epoch without a valid second adds nothing, which leaves a break in both epoch
            // curves.
            if (n > 0) {
                const double x0 = X(m_axis.EpochStart(e)), x1 = X(m_axis.EpochStart(e) + m_perEpoch);
                lowest.AddSpan(x0, x1, lo);
                // When several epochs share one column, Mean averages their averages with equal
                // weight, whatever number of valid seconds each had.
                mean.AddSpan(x0, x1, sum / static_cast<double>(n));
                drawnLowest = std::min(drawnLowest, lo);
                any = true;
            }
        }
    } else {
        size_t last = 0;
        // Finds the last epoch with a value, so that empty epochs after it are not drawn as lost.
        for (size_t e = 1; e <= m_epochs; ++e)
            if (HasValue(m_ch.satMin, e) || HasValue(m_ch.satAvg, e))
                last = e;
        for (size_t e = 1; e <= m_epochs; ++e) {
            const double x0 = X(m_axis.EpochStart(e)), x1 = X(m_axis.EpochStart(e) + m_perEpoch);
            const bool hasMin = HasValue(m_ch.satMin, e), hasAvg = HasValue(m_ch.satAvg, e);
            if (!hasMin && !hasAvg) {
                if (e < last)
                    MarkColumns(lost, x0, x1);
                continue;
            }
            const double lo = hasMin ? m_ch.satMin->Value(e) : m_ch.satAvg->Value(e);
            // The minimum, or the average when there is no minimum, decides for the whole epoch:
            // if it is implausible, neither value is drawn.
            if (lo * 100 < plausible || lo > 100) {
                MarkColumns(artefact, x0, x1);
                continue;
            }
            if (hasMin)
                lowest.AddSpan(x0, x1, lo);
            // An average below its own minimum or above 100 contradicts itself and is skipped,
            // while the minimum stays.
            if (hasAvg && m_ch.satAvg->Value(e) >= lo && m_ch.satAvg->Value(e) <= 100)
                mean.AddSpan(x0, x1, m_ch.satAvg->Value(e));
            drawnLowest = std::min(drawnLowest, lo);
            any = true;
        }
    }

    // The range: down to a round value below the lowest drawn, labelled at
    // multiples of 5 (10 for a wide range), so that 90 and 100 are always there.
    const double floorOf = std::max(50.0, std::min(80.0, drawnLowest - 2));
    const double step = 100 - floorOf > 30 ? 10 : 5;
    // A lowest value of 87 gives a floor of 80. With 73 the floor is 71, the step 5 and the bottom
    // 70; with 71.5 the floor is 69.5, the range exceeds 30, the step becomes 10 and the bottom
    // 60. The bottom is never below 50, and lower values are drawn on the edge.
    p.lo = std::floor(floorOf / step) * step;
    p.hi = 100;
    for (double v = p.lo; v <= 100 + 1e-9; v += step) {
        Line("grid", kLeft, p.Y(v), kRight, p.Y(v), kGrid);
        Text("satLabel", kLeft - 4, p.Y(v) + 2.5, Format("%.0f %%", v), 7, kMuted, Anchor::Right);
    }
    Line("below90", kLeft, p.Y(90), kRight, p.Y(90), kBelow90, 0.6, {3, 2});
    // The artefact strip lies just above the lost strip, so a column that holds both kinds of
    // seconds shows both.
    Strip("artefact", artefact, p.Bottom() - 9, 4, kArtefact);
    Strip("lost", lost, p.Bottom() - 4, 4, kLost);

    if (m_epochs == 0) {
        Empty(p, "no epochs in this file");
    } else if (!any) {
        // Tells a file that has no saturation channel from one whose values are missing or
        // rejected.
        if (!m_night.hasTrace && m_ch.satMin == nullptr && m_ch.satAvg == nullptr)
            Empty(p, "no saturation channel in this file");
        else
            Empty(p, "no valid saturation value: every second is missing or rejected by the rules");
    }

    // The per-second trace, one stroke from lowest to highest per column.
    {
        Mark m;
        m.kind = Mark::Path;
        m.role = "trace";
        m.stroke = Rgb(0x4a90d9, 0.8);
        m.width = kColumn;
        for (size_t c = 0; c < trLo.value.size(); ++c) {
            if (std::isnan(trLo.Get(c)))
                continue;
            // The stroke runs down the middle of its column, from the highest value to the lowest.
            const double x = ColumnX(c) + kColumn / 2, y0 = p.Y(trHi.Get(c));
            m.points.emplace_back(x, y0);
            // A column with one steady value would have no height, so the stroke is made at least
            // 0.4 points long.
            m.points.emplace_back(x, std::max(p.Y(trLo.Get(c)), y0 + 0.4));
            m.points.emplace_back(kNaN, kNaN);
        }
        Add(std::move(m));
    }
    StepLine("epochMinimum", lowest, p, kSatMin, 0.7);
    StepLine("epochAverage", mean, p, kSatAvg, 0.7);

    // Desaturations, the rows the figures count from: 3 % events in the
    // upper row, 4 % events below them; an event the figures leave out (its
    // nadir in wake on a staged night) only outlined.
    const size_t offset = (m_night.firstEpoch - 1) * per;
    // Event times count from the window's start; offset moves them to seconds of the whole trace,
    // which the axis expects.
    for (const NightEvent &ev : m_night.figures.events) {
        if (ev.seconds == 0 || per == 0)
            continue;
        const double x0 = X(m_axis.TraceSecond(offset + ev.start));
        // The end is the event's last second plus one, not the second after it: if a gap follows
        // the event, the next trace second lies beyond the gap and the mark would stretch across
        // it.
        const double x1 = X(m_axis.TraceSecond(offset + ev.start + ev.seconds - 1) + 1);
        const double w = std::max(x1 - x0, 0.8);
        if (ev.drop3)
            Rect(ev.counted ? "event3" : "event3NotCounted", x0, p.top + 1.5, w, 4, ev.counted ? kEvent3 : kNone, kEvent3);
        if (ev.drop4)
            Rect(ev.counted ? "event4" : "event4NotCounted", x0, p.top + 6.5, w, 6, ev.counted ? kEvent4 : kNone, kEvent4);
        m_notCounted = m_notCounted || !ev.counted;
    }

    // The night's lowest saturation where it happened, the figure beside it.
    if (m_night.hasTrace && m_night.oximetry.hasValues && per > 0) {
        // Back to the trace's hundredths for an exact comparison. Rounding is needed because a
        // percent value times 100 can come out just below the whole number, and a plain cast would
        // then miss it.
        const int target = static_cast<int>(std::lround(m_night.oximetry.lowest * 100));
        // Starts at the window, not at the recording, and marks the first second that holds the
        // value when several do.
        for (size_t t = offset; t < m_night.trace.size() && t < m_night.valid.size(); ++t)
            if (m_night.valid[t] && m_night.trace[t] == target) {
                const double x = X(m_axis.TraceSecond(t)) + 0.5, y = p.Y(m_night.oximetry.lowest);
                Mark m;
                m.kind = Mark::Path;
                m.role = "lowest";
                m.closed = true;
                m.fill = kInk;
                // A small triangle whose tip points up at the value from 1 point below it.
                m.points = {{x, y + 1}, {x - 3, y + 5.5}, {x + 3, y + 5.5}};
                Add(std::move(m));
                // Kept 40 points from either side, so near an edge the label moves inwards while
                // the triangle stays in place.
                Text("lowestLabel", std::clamp(x, kLeft + 40, kRight - 40), y + 13,
                     Format("lowest %.1f %%", m_night.oximetry.lowest), 6.5, kInk, Anchor::Centre, true);
                break;
            }
    }
    std::vector<Key> keys = {{kSatTrace, true, "per second"},        {kSatAvg, false, "epoch average"},
                             {kSatMin, false, "epoch minimum"},      {kEvent3, true, "3 % desaturation"},
                             {kEvent4, true, "4 % desaturation"},    {kArtefact, true, "artefact (rejected)"},
                             {kLost, true, "signal lost"}};
    // Works because LightsOffAndGaps ran earlier; the entry appears only when a gap was really
    // drawn.
    if (!m_scene.Role("gap").empty())
        keys.push_back({kGap, true, "not recorded"});
    Legend(p, keys);
}

// Goes through the epochs twice: first to find the range of the values and which epochs are lost,
// then to fill the columns. The grid and all curves need the range from the first pass.
void CLayout::Pulse()
{
    Panel &p = m_pulse;
    // Pulse rates over 0 and up to the ceiling are drawn; the rest is lost or out of range.
    auto usable = [](const EpochChannel *c, size_t e) {
        return HasValue(c, e) && c->Value(e) > 0 && c->Value(e) <= kPulseCeiling;
    };
    // The figures' rule: an epoch is lost (0 or less) or out of range, and then left out.
    std::vector<bool> pulseLost(m_epochs + 1, false);
    // Both start at the far end, so the first usable value sets the two of them.
    double lo = kPulseCeiling, hi = 0;
    size_t outOfRange = 0;
    bool any = false;
    for (size_t e = 1; e <= m_epochs; ++e) {
        const PulseState state = PulseOf(m_ch, e);
        outOfRange += state == PulseState::OutOfRange ? 1 : 0;
        if (state != PulseState::Good) {
            // Out-of-range epochs are counted for the note in the panel and are not shown as
            // signal lost.
            pulseLost[e] = state == PulseState::Lost;
            continue;
        }
        for (const EpochChannel *c : {m_ch.pulseMin, m_ch.pulseAvg, m_ch.pulseMax})
            if (usable(c, e)) {
                lo = std::min(lo, c->Value(e));
                hi = std::max(hi, c->Value(e));
                any = true;
            }
    }
    // With nothing to draw, an ordinary range is still needed for the grid; after rounding it
    // becomes 30 to 130 with lines every 20.
    if (!any)
        lo = 40, hi = 120;
    // At least 5 beats of room on each side, rounded outwards to tens: rates of 52 to 88 give 40
    // to 100, a range of 60 and so a grid step of 10.
    p.lo = std::max(0.0, std::floor((lo - 5) / 10) * 10);
    p.hi = std::min(kPulseCeiling + 10, std::ceil((hi + 5) / 10) * 10);
    const double range = p.hi - p.lo;
    const double step = range <= 60 ? 10 : range <= 120 ? 20 : 50;
    // Starts at the first multiple of the step inside the panel, since the bottom need not be one:
    // 30 with a step of 20 starts at 40.
    for (double v = std::ceil(p.lo / step) * step; v <= p.hi + 1e-9; v += step) {
        Line("grid", kLeft, p.Y(v), kRight, p.Y(v), kGrid);
        Text("pulseLabel", kLeft - 4, p.Y(v) + 2.5, Format("%.0f", v), 7, kMuted, Anchor::Right);
    }
    Text("unit", kLeft - 4, p.top - 6, "/min", 6.5, kMuted, Anchor::Right);

    Columns bandLo(Columns::Lowest), bandHi(Columns::Highest), mean(Columns::Mean);
    std::vector<bool> lost(Columns::Count(), false);
    for (size_t e = 1; e <= m_epochs; ++e) {
        const double x0 = X(m_axis.EpochStart(e)), x1 = X(m_axis.EpochStart(e) + m_perEpoch);
        if (pulseLost[e])
            MarkColumns(lost, x0, x1);
        if (PulseOf(m_ch, e) != PulseState::Good)
            continue;
        // Minimum and maximum are added as a pair or not at all, so bandLo and bandHi are empty in
        // the same columns. The outline below tests only bandLo and relies on that.
        if (usable(m_ch.pulseMin, e) && usable(m_ch.pulseMax, e) && m_ch.pulseMin->Value(e) <= m_ch.pulseMax->Value(e)) {
            bandLo.AddSpan(x0, x1, m_ch.pulseMin->Value(e));
            bandHi.AddSpan(x0, x1, m_ch.pulseMax->Value(e));
        }
        if (usable(m_ch.pulseAvg, e))
            mean.AddSpan(x0, x1, m_ch.pulseAvg->Value(e));
    }
    // The band between minimum and maximum: along the maxima, back along the minima.
    {
        Mark m;
        m.kind = Mark::Path;
        m.role = "pulseBand";
        m.closed = true;
        m.fill = kPulseBand;
        for (size_t c = 0; c < bandLo.value.size();) {
            if (std::isnan(bandLo.Get(c))) {
                ++c;
                continue;
            }
            // Each run of filled columns becomes a closed shape of its own, so the band does not
            // bridge epochs that were left out.
            size_t end = c;
            while (end < bandLo.value.size() && !std::isnan(bandLo.Get(end)))
                ++end;
            for (size_t k = c; k < end; ++k) {
                m.points.emplace_back(ColumnX(k), p.Y(bandHi.Get(k)));
                m.points.emplace_back(ColumnX(k + 1), p.Y(bandHi.Get(k)));
            }
            // Back from right to left, so that the outline closes without crossing itself.
            for (size_t k = end; k-- > c;) {
                m.points.emplace_back(ColumnX(k + 1), p.Y(bandLo.Get(k)));
                m.points.emplace_back(ColumnX(k), p.Y(bandLo.Get(k)));
            }
            m.points.emplace_back(kNaN, kNaN);
            c = end;
        }
        Add(std::move(m));
    }
    StepLine("pulseAverage", mean, p, kPulseAvg, 0.7);
    Strip("lost", lost, p.Bottom() - 4, 4, kLost);
    if (m_epochs == 0)
        Empty(p, "no epochs in this file");
    else if (m_ch.pulseMin == nullptr && m_ch.pulseMax == nullptr && m_ch.pulseAvg == nullptr)
        Empty(p, "no pulse rate channel in this file");
    else if (!any)
        Empty(p, "no pulse rate value: the signal is lost or out of range throughout");
    if (outOfRange > 0)
        Text("note", kRight - 4, p.top + 9,
             Format("%zu epoch%s without a plausible pulse rate (outside 0 to %.0f /min) left out", outOfRange,
                    outOfRange == 1 ? "" : "s", kPulseCeiling),
             6.5,
             kSatMin, Anchor::Right);
    Legend(p, {{kPulseBand, true, "epoch minimum to maximum"}, {kPulseAvg, false, "epoch average"},
               {kLost, true, "signal lost"}});
}

void CLayout::Position()
{
    const Panel &p = m_position;
    // Rows: the lying positions, then upright apart below a rule.
    const double row = p.height / 6;
    // Codes 1 to 4 lie in the middle of rows one to four, code 5 in the middle of the sixth. The
    // fifth row stays free for the dashed rule.
    auto rowY = [&](int code) { return p.top + row * (code == 5 ? 5.5 : code - 0.5); };
    for (int code = 1; code <= 5; ++code) {
        Line("grid", kLeft, rowY(code), kRight, rowY(code), kGrid);
        Text("positionLabel", kLeft - 4, rowY(code) + 2.5, PositionName(code), 7, code == 5 ? kUpright : kMuted,
             Anchor::Right);
    }
    Line("uprightRule", kLeft, p.top + row * 4.5, kRight, p.top + row * 4.5, kFrame, 0.6, {2, 2});
    Columns cols(Columns::Last);
    bool any = false;
    for (size_t e = 1; e <= m_epochs && m_ch.position != nullptr; ++e) {
        const double v = HasValue(m_ch.position, e) ? m_ch.position->Value(e) : 0;
        // A missing, unknown or out-of-range value becomes 0, which has no row and draws nothing.
        const int code = v >= 1 && v <= 5 ? static_cast<int>(std::lround(v)) : 0;
        // Code 0 is added as well: with the Last rule a later epoch without a position then clears
        // a column it shares with an earlier one.
        cols.AddSpan(X(m_axis.EpochStart(e)), X(m_axis.EpochStart(e) + m_perEpoch), code);
        any = any || code != 0;
    }
    // Lying: one step line; upright: blocks in its own row.
    Mark lying;
    lying.kind = Mark::Path;
    lying.role = "lying";
    lying.stroke = kLying;
    lying.width = 1.4;
    bool open = false;
    for (size_t c = 0; c < cols.value.size(); ++c) {
        const double v = cols.Get(c);
        const int code = std::isnan(v) ? 0 : static_cast<int>(v);
        if (code >= 1 && code <= 4) {
            // One column ends at the x where the next begins, so a change of position draws its
            // own vertical line.
            lying.points.emplace_back(ColumnX(c), rowY(code));
            lying.points.emplace_back(ColumnX(c + 1), rowY(code));
            open = true;
        } else if (open) {
            lying.points.emplace_back(kNaN, kNaN);
            open = false;
        }
    }
    Add(std::move(lying));
    std::vector<bool> upright(cols.value.size(), false);
    // An empty column is NaN, which is not equal to 5, so it stays unmarked.
    for (size_t c = 0; c < cols.value.size(); ++c)
        upright[c] = cols.Get(c) == 5;
    Strip("upright", upright, rowY(5) - row * 0.35, row * 0.7, kUpright);
    if (m_epochs == 0)
        Empty(p, "no epochs in this file");
    else if (m_ch.position == nullptr)
        Empty(p, "no body position channel in this file");
    else if (!any)
        Empty(p, "no body position recorded: every epoch holds none");
}

void CLayout::Hypnogram()
{
    const Panel &p = m_stages;
    struct StageRow {
        const char *name;
        Colour colour;
    };
    static const StageRow kRows[] = {{"W", Rgb(0xe0a800)},  {"R", Rgb(0xc0392b)},  {"N1", Rgb(0x7fb3d5)},
                                     {"N2", Rgb(0x2e86c1)}, {"N3", Rgb(0x1b4f72)}, {"MT / ?", Rgb(0xaab7b8)}};
    // Stage code to row: 0 wake, 1 N1, 2 N2, 3 and 4 N3, 5 REM, 6 movement, 7 unscorable; else none.
    static const int kRowOf[8] = {0, 2, 3, 4, 4, 1, 5, 5};
    if (!m_table.stagingSet.empty())
        Text("stagingSet", kLeft + TextWidth("Sleep stages", 9, true) + 8, p.top - 6,
             "staging set " + Field(m_table.stagingSet), 7, kMuted);
    const double row = p.height / 6;
    for (int r = 0; r < 6; ++r)
        Text("stageLabel", kLeft - 4, p.top + row * (r + 0.5) + 2.5, kRows[r].name, 7, kMuted, Anchor::Right);
    Columns cols(Columns::Last);
    bool any = false;
    // The staging set can be shorter than the night; epochs after its end stay empty.
    for (size_t e = 1; e <= m_epochs && e <= m_table.stages.size(); ++e) {
        const BYTE code = m_table.stages[e - 1];
        // Codes of 8 and above become -1, a value that matches no row and is not counted as
        // staged.
        const int r = code < 8 ? kRowOf[code] : -1;
        cols.AddSpan(X(m_axis.EpochStart(e)), X(m_axis.EpochStart(e) + m_perEpoch), r);
        any = any || r >= 0;
    }
    if (any) {
        // One strip for each row, so that each stage has its own colour. The last row stands for
        // two codes, movement and unscorable, and uses the role "stageOther".
        for (int r = 0; r < 6; ++r) {
            std::vector<bool> in(cols.value.size(), false);
            for (size_t c = 0; c < in.size(); ++c)
                in[c] = cols.Get(c) == r;
            const std::string role = std::string("stage") + kRows[r].name;
            Strip(r == 5 ? "stageOther" : role.c_str(), in, p.top + row * r + row * 0.1, row * 0.8, kRows[r].colour);
        }
    }
    if (m_epochs == 0)
        Empty(p, "no epochs in this file");
    else if (m_table.stages.empty())
        Empty(p, "not staged: the epoch file holds no staging set");
    else if (!any)
        Empty(p, "not staged: every epoch of the staging set is \"not staged\"");
}

// The figures beside the panels, at a size that fits the page. A staged
// night has many groups; when they fit only in type smaller than
// kFigureMinSize, the groups the panels show best (the time in each body
// position, then the time at each saturation band) are left to the text
// report, and the box says so.
void CLayout::FiguresBox()
{
    constexpr double kFigureMaxSize = 7.5, kFigureMinSize = 6.5, kLineSpacing = 1.3;
    std::vector<FigureGroup> groups = Figures(m_table, m_night);
    std::vector<std::string> omitted;
    // In units of a row: the title lines, each group's heading and rows, the omissions' line.
    auto lines = [&]() {
        // Counts the omission line too, since leaving out a group adds that line while it removes
        // the group's own.
        double n = 1.2 + 1.0 + (omitted.empty() ? 0 : 1.6);
        for (const FigureGroup &g : groups)
            n += 1.6 + static_cast<double>(g.rows.size());
        return n;
    };
    const double room = kFigBottom - (kFigTop + 6);
    // The size at which the lines just fill the room, but no more than 7.5.
    auto sizeFor = [&]() { return std::min(kFigureMaxSize, room / lines() / kLineSpacing); };
    // The size is tested again before each removal, so the second group goes only when dropping
    // the first was not enough.
    for (const char *leave : {"Body position", "Time at SpO2"}) {
        if (sizeFor() >= kFigureMinSize)
            break;
        for (size_t i = 0; i < groups.size(); ++i)
            if (groups[i].title.compare(0, std::strlen(leave), leave) == 0) {
                // The title is saved before the erase, because the note at the foot of the box
                // lists it.
                omitted.push_back(groups[i].title);
                groups.erase(groups.begin() + static_cast<long>(i));
                break;
            }
    }
    // May still be below the minimum when both groups are gone: fitting the page comes before the
    // type size.
    const double size = sizeFor(), rowH = size * kLineSpacing;
    const double x0 = kFigX + 10, x1 = kFigRight - 10;
    // Added first, so that the text comes after its background, and with height 0, because the
    // height is known only when the last row is placed.
    Rect("figuresBox", kFigX, kFigTop - 10, kFigRight - kFigX, 0, Rgb(0xffffff), kFrame);
    // Kept as an index, which stays right while further marks are appended.
    const size_t box = m_scene.marks.size() - 1;
    double y = kFigTop + 6;
    Text("figure", x0, y, "Night figures", size + 2, kInk, Anchor::Left, true);
    y += rowH * 1.2;
    Text("figure", x0, y, AnalysedSpan(m_table, m_night), size * 0.9, kMuted);
    for (const FigureGroup &g : groups) {
        y += rowH * 1.6;
        Text("figureGroup", x0, y, g.title, size, kSatAvg, Anchor::Left, true);
        for (const Figure &f : g.rows) {
            y += rowH;
            Text("figureLabel", x0, y, f.label, size, kInk);
            // A negative bar means that the figure has none. The frame shows the full 52 points,
            // so 0.5 fills 26 of them.
            if (f.bar >= 0) {
                const double bx = x0 + 72, bw = 52;
                Rect("bar", bx, y - size * 0.8, bw * std::clamp(f.bar, 0.0, 1.0), size * 0.8, Rgb(0x4a90d9, 0.8));
                Rect("barFrame", bx, y - size * 0.8, bw, size * 0.8, kNone, kGrid);
            }
            Text("figureValue", x1, y, f.value, size, kInk, Anchor::Right, true);
            Line("figureRule", x0, y + rowH * 0.3, x1, y + rowH * 0.3, kGrid);
        }
    }
    if (!omitted.empty()) {
        std::string list;
        for (const std::string &title : omitted)
            list += (list.empty() ? "" : "; ") + title;
        y += rowH * 1.6;
        Text("figuresOmitted", x0, y, "In the text report: " + list, size * 0.9, kMuted);
    }
    y += rowH;
    m_scene.marks[box].h = y - (kFigTop - 10);
}

// How events and invalid seconds are found, under the clock axis and no
// wider than the plots.
void CLayout::RulesNote(bool notCounted)
{
    std::vector<std::string> lines = {
        "Events: SpO2 at least 3 or 4 points below the mean of the valid seconds of the 120 s before, for 10 s or more.",
        "Invalid (artefact): below 50 %, above 100 % or a step of more than 4 points from the second before. "
        "Rules and sources: docs/oximetry.md"};
    // Placed second, straight after the sentence on events that it belongs to.
    if (notCounted)
        lines.insert(lines.begin() + 1, "Outlined event marks lie in wake: the figures do not count them.");
    double y = m_stages.Bottom() + 34;
    for (const std::string &line : lines) {
        Text("rulesNote", kLeft, y, line, 6, kMuted);
        y += 7.5;
    }
}

} // namespace

// The constructor lays out the whole page, so the scene is complete before Take moves it out of
// the layout.
Scene NightScene(const EpochTable &table, const NightSummary &night)
{
    CLayout layout(table, night);
    return layout.Take();
}

} // namespace nvnight::scene
