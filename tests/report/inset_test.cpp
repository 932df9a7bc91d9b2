// rwlock_report's SVG inset around the writer's request, read back from the
// picture itself.
//
// At the scale of a whole run, the read hold that a writer's request falls
// in and the writer's wait behind it are a few pixels wide, so the policy
// cannot be seen. The inset redraws the stretch from the writer's request
// to main's first read grant after it: every hold and wait in it must be at
// least 20 px wide and labelled, no two labels may overlap, and no leader
// line may cross a text. Text widths come from the same estimate the tool
// lays its labels out with (0.62 em per character); a real browser's
// rendering is checked by eye (docs/atlas.md keeps a screenshot).
//
// The narrowest bars come from a timed run with the probe preloaded: hold:50
// makes the writer ask during main's read hold of iteration 50, and main
// lets go as soon as the writer is blocked, microseconds later, so that
// hold's part in the inset lasts next to nothing beside the 100 ms write
// hold.
#include "child.hpp"
#include "narrations.hpp"
#include "report_files.hpp"
#include "svg_picture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using test_narrations::join;
using test_support::child_result;
using test_support::describe_end;
using test_support::run_child;

constexpr double narrowest_bar = 20;
constexpr double font_size = 11;
constexpr double char_width = font_size * 0.62;

using element = svg_picture::element;
using report_files::temp_path;

// The picture rwlock_report draws of a narration, or of a run with these arguments.
std::vector<element> picture(const std::vector<std::string> &arguments)
{
    const std::string svg = temp_path("picture.svg");
    std::vector<std::string> command = {RWLOCK_REPORT, "--svg", svg};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const child_result r = run_child(command);
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    const std::string text = test_support::read_file(svg);
    std::remove(svg.c_str());
    return svg_picture::parse(text);
}

std::vector<element> picture_of(const std::string &narration)
{
    const std::string path = temp_path("narration.txt");
    std::ofstream(path, std::ios::binary) << narration;
    std::vector<element> elements = picture({path});
    std::remove(path.c_str());
    return elements;
}

std::vector<element> in_inset(const std::vector<element> &elements, const std::string &name)
{
    std::vector<element> found;
    std::copy_if(elements.begin(), elements.end(), std::back_inserter(found),
                 [&](const element &e) { return e.group == "inset" && e.name == name; });
    return found;
}

std::vector<element> bars(const std::vector<element> &elements)
{
    std::vector<element> found = in_inset(elements, "rect");
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const element &e) {
                                   const std::string c = e.css_class();
                                   return c != "read-hold" && c != "write-hold" && c != "wait";
                               }),
                found.end());
    return found;
}

// A text's box, from its position, anchor and length.
struct box {
    double left;
    double right;
    double top;
    double bottom;
};

box box_of(const element &text)
{
    const double width = char_width * static_cast<double>(text.text.size());
    const double x = text.number("x");
    const double y = text.number("y");
    const auto anchor = text.attributes.find("text-anchor");
    double left = x;
    if (anchor != text.attributes.end() && anchor->second == "end") {
        left = x - width;
    } else if (anchor != text.attributes.end() && anchor->second == "middle") {
        left = x - width / 2;
    }
    return {left, left + width, y - font_size, y + 2};
}

// Where a vertical leader line meets a text's box, if it does.
bool crosses(const element &leader, const box &b)
{
    const double x = leader.number("x1");
    const double top = std::min(leader.number("y1"), leader.number("y2"));
    const double bottom = std::max(leader.number("y1"), leader.number("y2"));
    return b.left <= x && x <= b.right && top < b.bottom && b.top < bottom;
}

// The checks every inset must pass, whatever the run.
void expect_readable_inset(const std::vector<element> &elements, const std::string &what)
{
    const std::vector<element> inset_bars = bars(elements);
    ASSERT_FALSE(inset_bars.empty()) << what << ": no inset";
    for (const element &bar : inset_bars) {
        EXPECT_GE(bar.number("width"), narrowest_bar)
            << what << ": a " << bar.css_class() << " bar at x " << bar.number("x");
    }
    const std::vector<element> labels = in_inset(elements, "text");
    const auto label_count = std::count_if(
        labels.begin(), labels.end(), [](const element &e) { return e.css_class() == "label"; });
    // One label per bar, and one for each end of the stretch.
    EXPECT_EQ(static_cast<std::size_t>(label_count), inset_bars.size() + 2) << what;

    const double picture_width = elements.front().number("width");
    std::vector<box> boxes;
    for (const element &e : elements) {
        if (e.name == "text") {
            boxes.push_back(box_of(e));
            if (e.group == "inset") {
                EXPECT_LE(boxes.back().right, picture_width) << what << ": '" << e.text << "'";
            }
        }
    }
    std::vector<box> inset_boxes(labels.size());
    std::transform(labels.begin(), labels.end(), inset_boxes.begin(), box_of);
    for (std::size_t i = 0; i < inset_boxes.size(); ++i) {
        for (std::size_t j = i + 1; j < inset_boxes.size(); ++j) {
            const box &a = inset_boxes[i];
            const box &b = inset_boxes[j];
            EXPECT_FALSE(a.left < b.right && b.left < a.right && a.top < b.bottom &&
                         b.top < a.bottom)
                << what << ": '" << labels[i].text << "' overlaps '" << labels[j].text << "'";
        }
    }
    for (const element &leader : in_inset(elements, "line")) {
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_FALSE(crosses(leader, boxes[i]))
                << what << ": the leader at x " << leader.number("x1") << " crosses a text";
        }
    }
}

bool has_label(const std::vector<element> &elements, const std::string &starting)
{
    const std::vector<element> texts = in_inset(elements, "text");
    return std::any_of(texts.begin(), texts.end(),
                       [&](const element &e) { return e.text.rfind(starting, 0) == 0; });
}

std::size_t count_class(const std::vector<element> &elements, const std::string &css_class)
{
    const std::vector<element> inset_bars = bars(elements);
    return static_cast<std::size_t>(
        std::count_if(inset_bars.begin(), inset_bars.end(),
                      [&](const element &e) { return e.css_class() == css_class; }));
}

TEST(ReportInset, WriterServedFirstShowsTheWriteHoldBeforeMainsNextGrant)
{
    const std::vector<element> elements = picture_of(join(test_narrations::writer_first(10)));
    expect_readable_inset(elements, "writer first");
    EXPECT_EQ(count_class(elements, "write-hold"), 1U);
    EXPECT_EQ(count_class(elements, "read-hold"), 1U) << "main's hold the request fell in";
    EXPECT_EQ(count_class(elements, "wait"), 2U) << "the writer's, then main's behind it";
    EXPECT_TRUE(has_label(elements, "holds, iteration 10: "));
    EXPECT_TRUE(has_label(elements, "waits, iteration 11: "));
    EXPECT_TRUE(has_label(elements, "granted, iteration 11"));
}

TEST(ReportInset, ReaderServedFirstShowsTheOvertakingGrant)
{
    const std::vector<element> elements = picture_of(join(test_narrations::reader_first(20)));
    expect_readable_inset(elements, "reader first");
    EXPECT_EQ(count_class(elements, "write-hold"), 0U) << "the writer still waits at the grant";
    EXPECT_TRUE(has_label(elements, "waits, iteration 21: "));
    EXPECT_TRUE(has_label(elements, "granted, iteration 21"));
}

TEST(ReportInset, NoInsetWhereTheWriterNeverAsked)
{
    const std::vector<element> elements = picture_of(join(test_narrations::plain_run()));
    EXPECT_TRUE(in_inset(elements, "rect").empty());
    EXPECT_TRUE(in_inset(elements, "text").empty());
}

// Timed runs: the holds and waits that decide last a millisecond or much
// less beside a 100 ms write hold, and must still be drawn wide enough.
TEST(ReportInset, ATimedRunKeepsEveryBarWide)
{
    const std::vector<element> elements = picture({"--run", "--tick", "4"});
    expect_readable_inset(elements, "a --tick 4 run");
    EXPECT_TRUE(has_label(elements, "asks (line "));
}

TEST(ReportInset, AHoldOfMicrosecondsIsDrawnWide)
{
    // rwlock_report --run starts a program without arguments or settings of
    // its own, so a script gives the probe its settings; the preload entry
    // reaches the program through rwlock_report and the shell, descriptor and all.
    const std::string script = temp_path("probed.sh");
    std::ofstream(script) << "#!/bin/sh\nexec env '" << test_support::preload({RWLOCK_PROBE})
                          << "' RWLOCK_PROBE_WRITER_AT=hold:50 RWLOCK_PROBE_LOG=/dev/null '"
                          << RWLOCK_EXERCISE << "'\n";
    ASSERT_EQ(chmod(script.c_str(), S_IRWXU), 0);
    const std::vector<element> elements = picture({"--run", "--program", script});
    std::remove(script.c_str());
    expect_readable_inset(elements, "a run forced to hold:50");
    EXPECT_TRUE(has_label(elements, "holds, iteration 50: "));
}

} // namespace
