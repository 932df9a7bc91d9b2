#include "timeline.hpp"

#include <algorithm>
#include <cstdio>

namespace timeline
{
namespace
{

using narration::kind;

// The short name of a line in its lane.
std::string label_of(const narration::line &l)
{
    const std::string label(narration::traits(l.kind).label);
    return narration::traits(l.kind).per_iteration ? std::to_string(l.iteration) + " " + label
                                                   : label;
}

using narration::activity;

// A release's call and its "- done" line show the lock as held: it may be,
// until the release returns.
const char *glyph(activity a)
{
    if (narration::may_hold(a)) {
        return "##";
    }
    switch (a) {
    case activity::requesting:
        return "~~";
    case activity::sleeping:
        return "..";
    default:
        return "  ";
    }
}

std::string writer_phrase(activity a)
{
    if (narration::may_hold(a)) {
        return "writer holding the lock";
    }
    switch (a) {
    case activity::absent:
        return "writer not started";
    case activity::sleeping:
        return "writer sleeping";
    case activity::requesting:
        return "writer waiting";
    default:
        return "writer ended";
    }
}

// A number as pattern (one printf conversion of a double) writes it.
std::string printed(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Where main's iterations begin and end among the steps, and which to show.
struct iteration_block {
    std::size_t first = 0; // index of the iteration's rdlock-call step
    std::size_t end = 0;   // one past its last step (the next rdlock-call, or Exit)
    bool shown = false;
};

std::vector<iteration_block> blocks_of(const std::vector<step> &steps)
{
    std::vector<iteration_block> blocks;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const kind k = steps[i].line.kind;
        if (k == kind::main_rdlock_call || k == kind::main_exit) {
            if (!blocks.empty()) {
                blocks.back().end = i;
            }
            if (k == kind::main_exit) {
                break;
            }
            blocks.push_back({i, steps.size(), false});
        }
    }
    // Show the first and last iterations, those with a writer line, and their
    // neighbours; a single quiet iteration between shown ones is not worth a fold.
    std::vector<bool> busy(blocks.size(), false);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t i = blocks[b].first; i < blocks[b].end; ++i) {
            busy[b] = busy[b] || narration::is_writer(steps[i].line.kind);
        }
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const bool near_busy =
            busy[b] || (b > 0 && busy[b - 1]) || (b + 1 < blocks.size() && busy[b + 1]);
        blocks[b].shown = b == 0 || b + 1 == blocks.size() || near_busy;
    }
    for (std::size_t b = 1; b + 1 < blocks.size(); ++b) {
        if (!blocks[b].shown && blocks[b - 1].shown && blocks[b + 1].shown) {
            blocks[b].shown = true;
        }
    }
    return blocks;
}

// Notes that say why a row matters. A wait or a hold is timed by the
// program's own clock where the watch saw its calls, else by the lines'
// arrival.
std::string note_of(const std::vector<step> &steps, std::size_t i)
{
    const step &s = steps[i];
    const auto since = [&](kind earlier) -> std::string {
        for (std::size_t j = i; j-- > 0;) {
            if (steps[j].line.kind != earlier) {
                continue;
            }
            const std::optional<double> took = duration(steps[j], s);
            return took ? printed("%.1f ms", *took) : "";
        }
        return "";
    };
    switch (s.line.kind) {
    case kind::writer_wrlock_done: {
        const std::string waited = since(kind::writer_wrlock_call);
        return waited.empty() ? "" : "waited " + waited;
    }
    case kind::writer_unlock_call: {
        const std::string held = since(kind::writer_wrlock_done);
        return held.empty() ? "" : "held " + held;
    }
    case kind::main_rdlock_done:
        if (s.state.granted_while_writer_waits) {
            return "granted while the writer waits";
        }
        if (s.state.waited_behind_writer) {
            const std::string waited = since(kind::main_rdlock_call);
            return "waited behind the writer" + (waited.empty() ? "" : " " + waited);
        }
        return "";
    default:
        return "";
    }
}

} // namespace

std::optional<double> duration(const step &from, const step &to)
{
    if (from.call_ms && to.call_ms) {
        return *to.call_ms - *from.call_ms;
    }
    return narration::ms_between(from.line, to.line);
}

lanes lanes_of(const narration::result &checked, const std::vector<std::optional<double>> &call_ms)
{
    lanes out;
    out.timed = checked.timed;
    const std::vector<narration::state> states = narration::states_of(checked);
    for (std::size_t i = 0; i < states.size(); ++i) {
        out.steps.push_back(
            {checked.lines[i], states[i], i < call_ms.size() ? call_ms[i] : std::nullopt});
    }
    return out;
}

std::string terminal_view(const lanes &lanes)
{
    const std::vector<step> &steps = lanes.steps;
    const bool timed = lanes.timed;
    // The widest label of each lane with its glyph and a space: "## 99 rdlock
    // done " and "## unlock done, exit thread"; main's lane one wider, so that
    // the lanes stand apart.
    constexpr int main_lane_width = 18;
    constexpr int writer_lane_width = 27;
    std::string out;
    const auto row = [&](const std::string &line_number, const std::string &ms,
                         const std::string &main_lane, const std::string &writer_lane,
                         const std::string &note) {
        char text[256];
        std::snprintf(text, sizeof text, "%5s %s%-*s %-*s", line_number.c_str(),
                      timed ? (ms + "  ").c_str() : "", main_lane_width, main_lane.c_str(),
                      writer_lane_width, writer_lane.c_str());
        std::string r = text;
        if (!note.empty()) {
            r += " " + note;
        }
        while (!r.empty() && r.back() == ' ') {
            r.pop_back();
        }
        out += r + "\n";
    };
    const auto ms_of = [&](std::size_t i) { return printed("%9.1f", *steps[i].line.arrival_ms); };

    row("line", timed ? "       ms" : "", "main", "writer", "");
    const std::vector<iteration_block> blocks = blocks_of(steps);
    std::size_t next_block = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        while (next_block < blocks.size() && blocks[next_block].end <= i) {
            ++next_block;
        }
        if (next_block < blocks.size() && blocks[next_block].first == i &&
            !blocks[next_block].shown) {
            std::size_t last = next_block;
            while (last + 1 < blocks.size() && !blocks[last + 1].shown) {
                ++last;
            }
            const iteration_block &from = blocks[next_block];
            const iteration_block &to = blocks[last];
            const std::size_t folded = last - next_block + 1;
            std::string text = "... iterations " +
                               std::to_string(steps[from.first].line.iteration) + "-" +
                               std::to_string(steps[to.first].line.iteration) + " folded (lines " +
                               std::to_string(steps[from.first].line.number) + "-" +
                               std::to_string(steps[to.end - 1].line.number) + ")";
            if (const std::optional<double> span = duration(steps[from.first], steps[to.end])) {
                text += printed(": %.1f ms", *span) +
                        printed(", %.2f ms each", *span / static_cast<double>(folded));
            }
            text += "; " + writer_phrase(steps[from.first].state.writer);
            out += "      " + text + "\n";
            i = to.end - 1;
            next_block = last + 1;
            continue;
        }
        const step &s = steps[i];
        const bool writer_line = narration::is_writer(s.line.kind);
        const std::string label = label_of(s.line);
        row(std::to_string(s.line.number), timed ? ms_of(i) : "",
            std::string(glyph(s.state.main)) + " " + (writer_line ? "" : label),
            std::string(glyph(s.state.writer)) + " " + (writer_line ? label : ""),
            note_of(steps, i));
    }
    out += "      ## holds the lock   ~~ waits for it   .. writer sleeping\n";
    return out;
}

} // namespace timeline
