#include "timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace timeline
{
namespace
{

using narration::kind;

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
    explicit axis(const lanes &lanes) : timed_(lanes.timed), steps_(lanes.steps)
    {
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
        end_ = std::max(tick_, std::ceil(last / tick_) * tick_);
    }

    double position(std::size_t i) const
    {
        return timed_ ? *steps_[i].line.arrival_ms : static_cast<double>(steps_[i].line.number);
    }
    double x_of_value(double value) const
    {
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
    const std::vector<step> &steps_;
    double tick_ = 1;
    double end_ = 1;
};

struct bar {
    std::size_t from;
    std::size_t to;
    const char *css_class;
};

struct label {
    std::size_t at;
    std::string text;
};

// The bar a thread's activity makes in its lane, if any. A hold ends, for the
// picture, at the line that calls its release.
const char *css_of(narration::activity a, bool writer_lane)
{
    switch (a) {
    case narration::activity::holding:
        return writer_lane ? "write-hold" : "read-hold";
    case narration::activity::requesting:
        return "wait";
    case narration::activity::sleeping:
        return "sleep";
    default:
        return nullptr;
    }
}

// A thread's bars: from the line that starts an activity to the one that ends it,
// or to the last line when the process ended first.
std::vector<bar> bars_of(const std::vector<step> &steps, bool writer_lane)
{
    std::vector<bar> bars;
    std::optional<std::size_t> started;
    const char *current = nullptr;
    for (std::size_t i = 0; i <= steps.size(); ++i) {
        const char *now = nullptr;
        if (i < steps.size()) {
            const narration::state &s = steps[i].state;
            now = css_of(writer_lane ? s.writer : s.main, writer_lane);
        }
        if (now == current) {
            continue;
        }
        if (started && current != nullptr) {
            bars.push_back({*started, std::min(i, steps.size() - 1), current});
        }
        started = i;
        current = now;
    }
    if (!writer_lane) {
        // main's waits matter only where the writer took part in them.
        bars.erase(std::remove_if(bars.begin(), bars.end(),
                                  [&](const bar &b) {
                                      if (std::string(b.css_class) != "wait") {
                                          return false;
                                      }
                                      for (std::size_t i = b.from; i <= b.to; ++i) {
                                          const narration::activity w = steps[i].state.writer;
                                          if (w == narration::activity::requesting ||
                                              narration::may_hold(w)) {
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
    const auto add = [&](std::size_t i) {
        std::string text = narration::text_of(steps[i].line);
        if (scale.timed()) {
            text += "  (" + number(*steps[i].line.arrival_ms) + " ms)";
        } else {
            text += "  (line " + std::to_string(steps[i].line.number) + ")";
        }
        labels.push_back({i, text});
    };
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
        const narration::state &s = steps[i].state;
        // The first grant beside the waiting writer, and every one behind it.
        const bool around_writer = s.waited_behind_writer ||
                                   (s.granted_while_writer_waits && !granted_beside_waiting_writer);
        granted_beside_waiting_writer =
            granted_beside_waiting_writer || s.granted_while_writer_waits;
        if (first_or_last || around_writer) {
            add(i);
        }
    }
    return labels;
}

// --- the inset around the writer's request ---------------------------------
//
// At the scale of the whole run, what decides the policy (a read hold of a
// millisecond or less, a writer's wait of a fraction of one) is a few pixels
// wide. The inset redraws the stretch from the writer's request to main's
// first read grant after it, line by line: each step between two lines gets
// at least inset_min_step pixels, and the rest of the width goes by time, so
// every hold and wait in it is wide enough to see and to label. Its axis is
// therefore not to scale; each bar's label gives its length.

constexpr double inset_min_step = 24;
constexpr double inset_label_gap = 6;
// Label rows are placed from an estimate of each text's width: about 0.62 em
// per character covers sans-serif text at this size with room to spare.
constexpr double char_width = 11 * 0.62;
// Room right of the inset's last line for the labels that start there.
constexpr double inset_label_room = 220;

double text_width(const std::string &text)
{
    return char_width * static_cast<double>(text.size());
}

// A label to place in rows beside a lane: its leader starts at x on the
// lane's edge, and its text starts just right of x in the row chosen.
struct placed_label {
    double x;
    std::string text;
    int row = 0; // 1 is next to the lane
};

// Chooses each label's row so that no two texts in a row overlap and no
// leader crosses a text. Labels are taken from the right: a text starts
// right of its own leader, so the leaders of labels further left never
// reach it, and a row beyond every row used is always free.
int place_rows(std::vector<placed_label> &labels)
{
    std::sort(labels.begin(), labels.end(),
              [](const placed_label &a, const placed_label &b) { return a.x > b.x; });
    int rows = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        placed_label &label = labels[i];
        const double begin = label.x;
        const double end = label.x + 3 + text_width(label.text) + inset_label_gap;
        for (int row = 1;; ++row) {
            bool free = true;
            for (std::size_t j = 0; j < i && free; ++j) {
                const placed_label &other = labels[j];
                const double other_begin = other.x;
                const double other_end = other.x + 3 + text_width(other.text) + inset_label_gap;
                const bool same_row_overlap =
                    other.row == row && begin < other_end && other_begin < end;
                // This leader passes the rows nearer the lane; the other's
                // passes the rows nearer the lane than its own.
                const bool leader_crosses_other =
                    other.row < row && other_begin <= label.x && label.x <= other_end;
                const bool other_leader_crosses =
                    row < other.row && begin <= other.x && other.x <= end;
                free = !same_row_overlap && !leader_crosses_other && !other_leader_crosses;
            }
            if (free) {
                label.row = row;
                rows = std::max(rows, row);
                break;
            }
        }
    }
    return rows;
}

struct inset_window {
    std::size_t request; // the writer's request line
    std::size_t grant;   // main's first read grant after it
};

std::optional<inset_window> inset_window_of(const std::vector<step> &steps)
{
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].line.kind != kind::writer_wrlock_call) {
            continue;
        }
        for (std::size_t j = i + 1; j < steps.size(); ++j) {
            if (steps[j].line.kind == kind::main_rdlock_done) {
                return inset_window{i, j};
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// How long a bar of the inset lasts: in ms when the run was timed, in lines
// otherwise.
std::string length_of(const std::vector<step> &steps, std::size_t from, std::size_t to)
{
    if (const std::optional<double> took = duration(steps[from], steps[to])) {
        return number(*took) + " ms";
    }
    return "lines " + std::to_string(steps[from].line.number) + "-" +
           std::to_string(steps[to].line.number);
}

std::string inset_bar_text(const std::vector<step> &steps, const bar &b, std::size_t from,
                           std::size_t to, bool writer_lane)
{
    const std::string what = std::string(b.css_class) == "wait" ? "waits" : "holds";
    if (writer_lane) {
        return what + " " + length_of(steps, from, to);
    }
    return what + ", iteration " + std::to_string(steps[b.from].line.iteration) + ": " +
           length_of(steps, from, to);
}

// The inset as an SVG group whose top is at `top`; its height goes to `height`.
std::string inset_view(const std::vector<step> &steps, const inset_window &window, double top,
                       double &height)
{
    // Each step of the window gets inset_min_step pixels, and the width left
    // over is shared by time.
    const std::size_t count = window.grant - window.request;
    const double left = plot_left;
    const double span =
        std::max(plot_right - inset_label_room - left, inset_min_step * static_cast<double>(count));
    std::vector<double> xs{left};
    const double total_ms =
        narration::ms_between(steps[window.request].line, steps[window.grant].line).value_or(0);
    const double spare = span - inset_min_step * static_cast<double>(count);
    for (std::size_t i = window.request; i < window.grant; ++i) {
        double share = spare / static_cast<double>(count);
        if (total_ms > 0) {
            share = spare * *narration::ms_between(steps[i].line, steps[i + 1].line) / total_ms;
        }
        xs.push_back(xs.back() + inset_min_step + share);
    }
    const auto x_of = [&](std::size_t i) { return xs[i - window.request]; };

    struct inset_bar {
        double x0;
        double x1;
        const char *css_class;
    };
    const auto lane_bars = [&](bool writer_lane, std::vector<placed_label> &labels) {
        std::vector<inset_bar> out;
        for (const bar &b : bars_of(steps, writer_lane)) {
            const std::size_t from = std::max(b.from, window.request);
            const std::size_t to = std::min(b.to, window.grant);
            if (from >= to || std::string(b.css_class) == "sleep") {
                continue;
            }
            out.push_back({x_of(from), x_of(to), b.css_class});
            labels.push_back(
                {(x_of(from) + x_of(to)) / 2, inset_bar_text(steps, b, from, to, writer_lane)});
        }
        return out;
    };
    std::vector<placed_label> main_labels;
    std::vector<placed_label> writer_labels;
    const std::vector<inset_bar> main_bars = lane_bars(false, main_labels);
    const std::vector<inset_bar> writer_bars = lane_bars(true, writer_labels);
    writer_labels.push_back(
        {x_of(window.request),
         "asks (line " + std::to_string(steps[window.request].line.number) + ")"});
    main_labels.push_back(
        {x_of(window.grant),
         "granted, iteration " + std::to_string(steps[window.grant].line.iteration)});
    const int main_rows = place_rows(main_labels);
    const int writer_rows = place_rows(writer_labels);

    const double title_y = top + 14;
    const double main_top = title_y + 10 + label_row * main_rows + 4;
    const double writer_top = main_top + lane_height + 10;
    height = writer_top + lane_height + label_row * writer_rows + 12 - top;

    std::string out = "<g id=\"inset\">\n";
    out += "<text class=\"inset-title\" x=\"12\" y=\"" + number(title_y) +
           "\" font-size=\"12\" font-weight=\"bold\">Around the writer's request, lines " +
           std::to_string(steps[window.request].line.number) + " to " +
           std::to_string(steps[window.grant].line.number) +
           ", line by line (not to scale)</text>\n";
    const auto draw_lane = [&](const char *name, double lane_top,
                               const std::vector<inset_bar> &bars,
                               const std::vector<placed_label> &labels, bool above) {
        out += "<text class=\"lane-name\" x=\"12\" y=\"" + number(lane_top + lane_height / 2 + 4) +
               "\" font-size=\"12\" font-weight=\"bold\">" + name + "</text>\n";
        out += "<rect class=\"lane\" x=\"" + number(left) + "\" y=\"" + number(lane_top) +
               "\" width=\"" + number(xs.back() - left) + "\" height=\"" + number(lane_height) +
               "\"/>\n";
        for (const inset_bar &b : bars) {
            out += "<rect class=\"" + std::string(b.css_class) + "\" x=\"" + number(b.x0) +
                   "\" y=\"" + number(lane_top + 3) + "\" width=\"" + number(b.x1 - b.x0) +
                   "\" height=\"" + number(lane_height - 6) + "\"/>\n";
        }
        const double edge = above ? lane_top : lane_top + lane_height;
        for (const placed_label &label : labels) {
            const double row = static_cast<double>(label.row);
            const double y = above ? lane_top - label_row * (row - 1) - 6
                                   : lane_top + lane_height + label_row * row;
            out += "<line class=\"leader\" x1=\"" + number(label.x) + "\" y1=\"" + number(edge) +
                   "\" x2=\"" + number(label.x) + "\" y2=\"" + number(above ? y : y - 9) + "\"/>\n";
            out += "<text class=\"label\" x=\"" + number(label.x + 3) + "\" y=\"" + number(y) +
                   "\">" + escaped(label.text) + "</text>\n";
        }
    };
    draw_lane("main", main_top, main_bars, main_labels, true);
    draw_lane("writer", writer_top, writer_bars, writer_labels, false);
    out += "</g>\n";
    return out;
}

} // namespace

std::string svg_view(const lanes &lanes, const std::vector<std::string> &caption)
{
    const std::vector<step> &steps = lanes.steps;
    const axis scale(lanes);
    const std::vector<label> main_labels = labels_of(steps, false, scale);
    const std::vector<label> writer_labels = labels_of(steps, true, scale);

    const double caption_top = 40;
    const double main_top = caption_top + label_row * static_cast<double>(caption.size()) + 16 +
                            label_row * static_cast<double>(main_labels.size());
    const double writer_top = main_top + lane_height + 24;
    const double axis_y =
        writer_top + lane_height + 12 + label_row * static_cast<double>(writer_labels.size());
    const double legend_y = axis_y + 48;
    const std::optional<inset_window> window = inset_window_of(steps);
    double inset_height = 0;
    const std::string inset_svg =
        window ? inset_view(steps, *window, legend_y + 24, inset_height) : std::string();
    const double height = legend_y + 24 + inset_height;

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
           number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    out += "<style>.read-hold{fill:#3b6fb6}.write-hold{fill:#c8372d}.wait{fill:#f0a030}"
           ".sleep{fill:#d8d8d8}.lane{fill:#f6f6f6;stroke:#bbbbbb}.leader{stroke:#888888;"
           "stroke-width:0.6}.tick{stroke:#999999}.label{fill:#222222}"
           ".inset-window{fill:none;stroke:#444444;stroke-width:1;stroke-dasharray:3 2}</style>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text id=\"title\" x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">"
           "rwlock_exercise: main (reader) and the writer on one read-write lock</text>\n";
    out += "<g id=\"caption\">\n";
    for (std::size_t i = 0; i < caption.size(); ++i) {
        out += "<text x=\"12\" y=\"" + number(caption_top + label_row * static_cast<double>(i)) +
               "\" font-size=\"12\">" + escaped(caption[i]) + "</text>\n";
    }
    out += "</g>\n";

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
            const double w = std::max(1.0, scale.x(b.to) - x0);
            const double inset = std::string(b.css_class) == "sleep" ? 8 : 3;
            out += "<rect class=\"" + std::string(b.css_class) + "\" x=\"" + number(x0) +
                   "\" y=\"" + number(top + inset) + "\" width=\"" + number(w) + "\" height=\"" +
                   number(lane_height - 2 * inset) + "\"/>\n";
        }
        for (std::size_t r = 0; r < labels.size(); ++r) {
            const double x = scale.x(labels[r].at);
            const double row = static_cast<double>(r) + 1;
            const double y =
                labels_above ? main_top - label_row * (static_cast<double>(labels.size()) - row) - 4
                             : top + lane_height + label_row * row;
            const double lane_edge = labels_above ? top : top + lane_height;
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
    for (int step = 0; step * scale.tick() <= scale.end() + scale.tick() / 2; ++step) {
        const double value = step * scale.tick();
        const double x = scale.x_of_value(value);
        out += "<line class=\"tick\" x1=\"" + number(x) + "\" y1=\"" + number(axis_y) + "\" x2=\"" +
               number(x) + "\" y2=\"" + number(axis_y + 4) + "\"/>\n";
        char text[32];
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
        x += 200;
    }
    out += "</g>\n";
    if (window) {
        // Where the inset's stretch lies in the run, across both lanes.
        const double x0 = scale.x(window->request);
        const double x1 = std::max(x0 + 2, scale.x(window->grant));
        out += "<rect class=\"inset-window\" x=\"" + number(x0 - 1) + "\" y=\"" +
               number(main_top - 2) + "\" width=\"" + number(x1 - x0 + 2) + "\" height=\"" +
               number(writer_top + lane_height - main_top + 4) + "\"/>\n";
    }
    out += inset_svg + "</svg>\n";
    return out;
}

} // namespace timeline
