// libFuzzer target over everything that reads a narration: the checker, whole
// and in pieces, the summary, and both timelines. Beyond the sanitizers'
// own findings, it stops on a broken promise:
//   - a narration checked in pieces of any size gets the verdict it gets whole;
//   - a fault's description is printable text;
//   - no more lines are kept than a run can write;
//   - the terminal timeline is no wider than 100 columns;
//   - the JSON, the TAP and the JUnit XML of any input are printable ASCII
//     lines: every text from the narration comes to them escaped, and a
//     broken line's own text is printable and no longer than a few lines of
//     the program's.
//
// The first input byte chooses the size of the pieces, the rest is the
// narration; each piece arrives one millisecond after the one before, so the
// timed views are reached too.

#include "json_view.hpp"
#include "junit_view.hpp"
#include "narration.hpp"
#include "tap_view.hpp"
#include "timeline.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{

void require(bool promise)
{
    if (!promise) {
        __builtin_trap();
    }
}

bool printable(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
}

bool printable_lines(const std::string &document)
{
    return std::all_of(document.begin(), document.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\n' || (byte >= 0x20 && byte < 0x7f);
    });
}

void check_documents(const narration::result &checked)
{
    report::verdict verdict;
    if (checked.fault) {
        verdict = {report::break_kind::narration,
                   checked.fault->line,
                   narration::describe(*checked.fault),
                   {},
                   checked.fault->text};
        require(!verdict.text || (printable(*verdict.text) &&
                                  verdict.text->size() <= 4 * narration::longest_line + 64));
    }
    report::narration_report read;
    read.name = "fuzz";
    read.checked = checked;
    read.summary = narration::summarize(checked);
    read.verdict = verdict;
    require(printable_lines(json_view::document(read)));
    require(printable_lines(tap_view::document(read)));
    require(printable_lines(junit_view::document(read)));
}

void check_views(const narration::result &checked)
{
    const narration::summary summary = narration::summarize(checked);
    const auto caption = narration::summary_lines(summary, checked.lines.size());
    const timeline::lanes lanes = timeline::lanes_of(checked);
    const std::string text = timeline::terminal_view(lanes);
    std::size_t width = 0;
    for (const char c : text) {
        width = c == '\n' ? 0 : width + 1;
        require(width <= 100);
    }
    require(!timeline::svg_view(lanes, caption).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

    const narration::result whole = narration::check(text);
    narration::stream_checker checker;
    double ms = 0;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (!checker.feed(text.substr(at, piece), ms)) {
            break;
        }
        ms += 1;
    }
    const narration::result &streamed = checker.finish(ms);

    require(streamed.fault.has_value() == whole.fault.has_value());
    require(streamed.lines.size() == whole.lines.size());
    check_documents(streamed);
    require(whole.lines.size() <= narration::most_lines);
    if (whole.fault) {
        require(streamed.fault->line == whole.fault->line);
        require(streamed.fault->what == whole.fault->what);
        require(printable(narration::describe(*whole.fault)));
        return 0;
    }
    require(streamed.timed && !whole.timed);
    check_views(whole);
    check_views(streamed);
    return 0;
}
