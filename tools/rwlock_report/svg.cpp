/*
 * Draws a run as one SVG document: a lane of coloured bars for main, another for the writer,
 * labels for chosen lines, an axis and a legend. The axis class turns a step's index into a
 * horizontal place, while bars_of and labels_of choose which steps to show and return indices into
 * the same steps. svg_view collects the labels first, since their number sets the vertical layout,
 * and then appends the elements from top to bottom. Later elements paint over earlier ones, so
 * their order matters.
 */
#include "timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace timeline
{
namespace
{

using narration::kind;

// Lengths are in units of the viewBox. The plot runs from 120 to 970, which leaves 850 units for
// the axis and room on the left for the lane names.
constexpr double width = 1000;
constexpr double plot_left = 120;
constexpr double plot_right = width - 30;
constexpr double lane_height = 26;
constexpr double label_row = 15;

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// For text placed between tags or inside a double-quoted attribute. Each character is replaced on
// its own, so the ampersand of an inserted entity is not escaped again.
std::string escaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Maps a step to its place on the horizontal axis: its arrival time when the
// run was timed, its line number otherwise.
class axis
{
  public:
    // Both members must be set before the body runs, since position() reads them. A last value of
    // 437 gives a magnitude of 100; steps of 10 and 20 would need 43.7 and 21.85 ticks, 50 needs
    // 8.74, so the tick is 50 and the axis ends at 450.
    explicit axis(const lanes &lanes) : timed_(lanes.timed), steps_(lanes.steps)
    {
        // An empty run has no last step to ask for, so it gets an axis of length 1.
        const double last = steps_.empty() ? 1 : position(steps_.size() - 1);
        // A round step gives at most ten ticks; the axis ends on a tick.
        const double magnitude = std::pow(10.0, std::floor(std::log10(std::max(last, 1.0))));
        tick_ = magnitude;
        for (const double factor : {0.1, 0.2, 0.5, 1.0}) {
            if (last / (magnitude * factor) <= 10) {
                tick_ = magnitude * factor;
                break;
            }
        }
        if (!timed_) {
            tick_ = std::max(tick_, 1.0); // lines are counted whole
        }
        // At least one tick long, so that a run whose last value is 0 does not make x_of_value
        // divide by zero.
        end_ = std::max(tick_, std::ceil(last / tick_) * tick_);
    }

    double position(std::size_t i) const
    {
        // A timed run must have an arrival time on every step, as it is read here without a test.
        return timed_ ? *steps_[i].line.arrival_ms : static_cast<double>(steps_[i].line.number);
    }
    double x_of_value(double value) const
    {
        // With an end of 450, the value 437 lands at 120 + 850 * 437 / 450, about 945.4.
        return plot_left + (plot_right - plot_left) * value / end_;
    }
    double x(std::size_t i) const { return x_of_value(position(i)); }
    double tick() const { return tick_; }
    double end() const { return end_; }
    std::string unit() const { return timed_ ? " ms" : ""; }
    std::string title() const
    {
        return timed_ ? "time since the program started (ms)" : "line of the narration";
    }
    bool timed() const { return timed_; }

  private:
    bool timed_;
    // A reference, not a copy: the lanes given to the constructor must outlive the axis.
    const std::vector<step> &steps_;
    double tick_ = 1;
    double end_ = 1;
};

// Both ends are indices into the steps, and the step at "to" is the one that ended the activity,
// so neighbouring bars meet at the same place. css_class names a rule of the style sheet in
// svg_view.
struct bar {
    std::size_t from;
    std::size_t to;
    const char *css_class;
};

struct label {
    std::size_t at;
    std::string text;
};

// A thread's bars: from the line that starts an activity to the one that ends it,
// or to the last line when the process ended first.
std::vector<bar> bars_of(const std::vector<step> &steps, bool writer_lane)
{
    std::vector<bar> bars;
    std::optional<std::size_t> started;
    activity current = activity::absent;
    // Activities without a class give nullptr and leave a gap in the lane.
    const auto css = [&](activity a) -> const char * {
        switch (a) {
        case activity::holding:
            return writer_lane ? "write-hold" : "read-hold";
        case activity::waiting:
            return "wait";
        case activity::sleeping:
            return "sleep";
        default:
            return nullptr;
        }
    };
    // A hold ends, for the picture, at the line that announces the release.
    const kind release_call = writer_lane ? kind::writer_unlock_call : kind::main_unlock_call;
    // Changed just by lines of the lane's own thread, so lines of the other thread between the
    // release call and this thread's next line do not bring the hold back.
    bool releasing = false;
    // One round past the last step, with the activity taken as ended, closes a bar that is still
    // open. With no steps that is the sole round, and nothing has started by then, so steps.size()
    // - 1 is not evaluated.
    for (std::size_t i = 0; i <= steps.size(); ++i) {
        activity now = activity::ended;
        if (i < steps.size()) {
            const kind k = steps[i].line.kind;
            if (narration::is_writer(k) == writer_lane) {
                releasing = k == release_call;
            }
            now = writer_lane ? steps[i].writer : steps[i].main;
            if (releasing && now == activity::holding) {
                now = activity::idle;
            }
        }
        if (now == current) {
            continue;
        }
        if (started && css(current) != nullptr) {
            // In the extra round i is one past the end, so the bar stops at the last step instead.
            bars.push_back({*started, std::min(i, steps.size() - 1), css(current)});
        }
        started = i;
        current = now;
    }
    if (!writer_lane) {
        // main's waits matter only where the writer took part in them.
        bars.erase(std::remove_if(bars.begin(), bars.end(),
                                  [&](const bar &b) {
                                      // Compared as a std::string because comparing the pointers
                                      // would test addresses, not text.
                                      if (std::string(b.css_class) != "wait") {
                                          return false;
                                      }
                                      // One step within the bar, ends included, at which the
                                      // writer waits or holds is enough to keep it.
                                      for (std::size_t i = b.from; i <= b.to; ++i) {
                                          if (steps[i].writer == activity::waiting ||
                                              steps[i].writer == activity::holding) {
                                              return false;
                                          }
                                      }
                                      return true;
                                  }),
                   bars.end());
    }
    return bars;
}

// The lines that matter: all of the writer's; main's first and last lines, and
// its grants that the writer waited beside or that waited behind the writer.
std::vector<label> labels_of(const std::vector<step> &steps, bool writer_lane, const axis &scale)
{
    std::vector<label> labels;
    // Adds where the line stands on the axis in use: its time in a timed run, its line number
    // otherwise.
    const auto add = [&](std::size_t i) {
        std::string text = narration::text_of(steps[i].line);
        if (scale.timed()) {
            text += "  (" + number(*steps[i].line.arrival_ms) + " ms)";
        } else {
            text += "  (line " + std::to_string(steps[i].line.number) + ")";
        }
        labels.push_back({i, text});
    };
    // Set at main's first grant beside a waiting writer, so that a writer passed over many times
    // gives one such label and not one for each grant.
    bool granted_beside_waiting_writer = false;
    bool main_seen = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const kind k = steps[i].line.kind;
        if (writer_lane) {
            if (narration::is_writer(k)) {
                add(i);
            }
            continue;
        }
        if (narration::is_writer(k)) {
            continue;
        }
        const bool first_or_last = !main_seen || k == kind::main_exit;
        main_seen = true;
        bool around_writer = false;
        if (k == kind::main_rdlock_done && i > 0) {
            // The step before the grant tells what the writer was doing when main got the lock.
            const bool beside_waiting = steps[i - 1].writer == activity::waiting;
            around_writer = beside_waiting && !granted_beside_waiting_writer;
            granted_beside_waiting_writer = granted_beside_waiting_writer || beside_waiting;
            // Walks back from the grant to main's request, looking for a release by the writer in
            // between. With the request at step 10, the writer's release at 12 and the grant at
            // 14, it visits 13, 12 and 11, finds the release and stops at 10. Testing j before
            // lowering it ends the walk at 0 without wrapping round.
            for (std::size_t j = i; j-- > 0 && steps[j].line.kind != kind::main_rdlock_call;) {
                around_writer = around_writer || steps[j].line.kind == kind::writer_unlock_call;
            }
        }
        if (first_or_last || around_writer) {
            add(i);
        }
    }
    return labels;
}

} // namespace

std::string svg_view(const lanes &lanes, const std::vector<std::string> &caption)
{
    const std::vector<step> &steps = lanes.steps;
    const axis scale(lanes);
    const std::vector<label> main_labels = labels_of(steps, false, scale);
    const std::vector<label> writer_labels = labels_of(steps, true, scale);

    // Each height follows from the one above it. Two caption lines and three labels for main put
    // main_top at 40 + 30 + 16 + 45 = 131 and writer_top at 181; four labels for the writer then
    // put the axis at 279, the legend at 327 and the bottom at 351.
    const double caption_top = 40;
    const double main_top = caption_top + label_row * static_cast<double>(caption.size()) + 16 +
                            label_row * static_cast<double>(main_labels.size());
    const double writer_top = main_top + lane_height + 24;
    const double axis_y =
        writer_top + lane_height + 12 + label_row * static_cast<double>(writer_labels.size());
    const double legend_y = axis_y + 48;
    const double height = legend_y + 24;

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
           number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    // The class names here must agree with those bars_of returns and the legend uses; a shape
    // whose class has no rule is filled black, SVG's default.
    out += "<style>.read-hold{fill:#3b6fb6}.write-hold{fill:#c8372d}.wait{fill:#f0a030}"
           ".sleep{fill:#d8d8d8}.lane{fill:#f6f6f6;stroke:#bbbbbb}.leader{stroke:#888888;"
           "stroke-width:0.6}.tick{stroke:#999999}.label{fill:#222222}</style>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text id=\"title\" x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">"
           "rwlock_exercise: main (reader) and the writer on one read-write lock</text>\n";
    out += "<g id=\"caption\">\n";
    for (std::size_t i = 0; i < caption.size(); ++i) {
        out += "<text x=\"12\" y=\"" + number(caption_top + label_row * static_cast<double>(i)) +
               "\" font-size=\"12\">" + escaped(caption[i]) + "</text>\n";
    }
    out += "</g>\n";

    // Draws one lane: its name, its background, its bars and then its labels, each tied to the
    // lane's edge by a thin line.
    const auto lane = [&](const char *id, const char *name, double top, bool writer_lane,
                          const std::vector<label> &labels, bool labels_above) {
        out += "<g id=\"" + std::string(id) + "\">\n";
        out += "<text class=\"lane-name\" x=\"12\" y=\"" + number(top + lane_height / 2 + 4) +
               "\" font-size=\"12\" font-weight=\"bold\">" + name + "</text>\n";
        out += "<rect class=\"lane\" x=\"" + number(plot_left) + "\" y=\"" + number(top) +
               "\" width=\"" + number(plot_right - plot_left) + "\" height=\"" +
               number(lane_height) + "\"/>\n";
        for (const bar &b : bars_of(steps, writer_lane)) {
            const double x0 = scale.x(b.from);
            // At least one unit wide, so that an activity that began and ended at the same value
            // can still be seen.
            const double w = std::max(1.0, scale.x(b.to) - x0);
            // Sleep is drawn as a thinner bar, 10 units high where the others have 20.
            const double inset = std::string(b.css_class) == "sleep" ? 8 : 3;
            out += "<rect class=\"" + std::string(b.css_class) + "\" x=\"" + number(x0) +
                   "\" y=\"" + number(top + inset) + "\" width=\"" + number(w) + "\" height=\"" +
                   number(lane_height - 2 * inset) + "\"/>\n";
        }
        for (std::size_t r = 0; r < labels.size(); ++r) {
            const double x = scale.x(labels[r].at);
            const double row = static_cast<double>(r) + 1;
            // One row for each label, so that labels close in time do not overlap. Above main,
            // three labels with main_top at 131 get the baselines 97, 112 and 127, the last one
            // nearest the lane. This branch measures from main_top and not from top, so it suits
            // main's lane alone.
            const double y =
                labels_above ? main_top - label_row * (static_cast<double>(labels.size()) - row) - 4
                             : top + lane_height + label_row * row;
            const double lane_edge = labels_above ? top : top + lane_height;
            // Text in the right half ends at its leader line instead of starting there, which
            // keeps long labels from running off the right edge.
            const bool right_half = x > (plot_left + plot_right) / 2;
            out += "<line class=\"leader\" x1=\"" + number(x) + "\" y1=\"" + number(lane_edge) +
                   "\" x2=\"" + number(x) + "\" y2=\"" + number(y - 3) + "\"/>\n";
            out += "<text class=\"label\" x=\"" + number(right_half ? x - 3 : x + 3) + "\" y=\"" +
                   number(y) + "\" text-anchor=\"" + (right_half ? "end" : "start") + "\">" +
                   escaped(labels[r].text) + "</text>\n";
        }
        out += "</g>\n";
    };
    lane("lane-main", "main", main_top, false, main_labels, true);
    lane("lane-writer", "writer", writer_top, true, writer_labels, false);

    out += "<g id=\"axis\">\n";
    out += "<line class=\"tick\" x1=\"" + number(plot_left) + "\" y1=\"" + number(axis_y) +
           "\" x2=\"" + number(plot_right) + "\" y2=\"" + number(axis_y) + "\"/>\n";
    // Each value is a multiple of the step, so rounding errors do not add up, and the half tick of
    // allowance keeps the final tick from being lost to them. A tick of 50 and an end of 450 give
    // ten marks, 0 to 450.
    for (int step = 0; step * scale.tick() <= scale.end() + scale.tick() / 2; ++step) {
        const double value = step * scale.tick();
        const double x = scale.x_of_value(value);
        out += "<line class=\"tick\" x1=\"" + number(x) + "\" y1=\"" + number(axis_y) + "\" x2=\"" +
               number(x) + "\" y2=\"" + number(axis_y + 4) + "\"/>\n";
        char text[32];
        // %g drops needless zeros, so a mark reads 50 or 0.5 and not 50.0.
        std::snprintf(text, sizeof text, "%g", value);
        out += "<text x=\"" + number(x) + "\" y=\"" + number(axis_y + 15) +
               "\" text-anchor=\"middle\">" + text + "</text>\n";
    }
    out += "<text x=\"" + number((plot_left + plot_right) / 2) + "\" y=\"" + number(axis_y + 30) +
           "\" text-anchor=\"middle\">" + scale.title() + "</text>\n";
    out += "</g>\n";

    out += "<g id=\"legend\">\n";
    double x = plot_left;
    for (const auto &[css, name] :
         {std::pair<const char *, const char *>{"read-hold", "main holds the read lock"},
          {"write-hold", "writer holds the write lock"},
          {"wait", "waits for the lock"},
          {"sleep", "writer sleeps"}}) {
        out += "<rect class=\"" + std::string(css) + "\" x=\"" + number(x) + "\" y=\"" +
               number(legend_y - 9) + "\" width=\"14\" height=\"10\"/>\n";
        out += "<text x=\"" + number(x + 19) + "\" y=\"" + number(legend_y) + "\">" + name +
               "</text>\n";
        // A fixed pitch puts the four entries at 120, 320, 520 and 720, so a name has to fit in
        // the 181 units after its swatch.
        x += 200;
    }
    out += "</g>\n</svg>\n";
    return out;
}

} // namespace timeline
