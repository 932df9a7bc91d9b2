#include "narrations.hpp"

#include "narration.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace test_narrations
{
namespace
{

std::string with_iteration(narration::kind k, int iteration)
{
    std::string text(narration::text_of(k));
    return text.replace(text.find("%d"), 2, std::to_string(iteration));
}

std::vector<std::string> main_lines()
{
    using narration::kind;
    std::vector<std::string> lines;
    for (int n = 0; n <= 99; ++n) {
        for (const kind k : {kind::main_rdlock_call, kind::main_rdlock_done, kind::main_unlock_call,
                             kind::main_unlock_done}) {
            lines.push_back(with_iteration(k, n));
        }
    }
    lines.emplace_back(narration::text_of(kind::main_exit));
    return lines;
}

} // namespace

std::vector<std::string> writer_points(const std::vector<int> &points)
{
    using narration::kind;
    constexpr std::array<kind, 5> writer{kind::writer_start, kind::writer_wrlock_call,
                                         kind::writer_wrlock_done, kind::writer_unlock_call,
                                         kind::writer_unlock_done};
    if (points.size() > writer.size() || !std::is_sorted(points.begin(), points.end())) {
        throw std::invalid_argument("writer_points: at most five points, in order");
    }
    const std::vector<std::string> main = main_lines();
    std::vector<std::string> lines;
    std::size_t next_writer = 0;
    for (std::size_t written = 0; written <= main.size(); ++written) {
        while (next_writer < points.size() && points[next_writer] == static_cast<int>(written)) {
            lines.emplace_back(narration::text_of(writer[next_writer++]));
        }
        if (written < main.size()) {
            lines.push_back(main[written]);
        }
    }
    if (next_writer != points.size()) {
        throw std::invalid_argument("writer_points: a point beyond main's last line");
    }
    return lines;
}

std::vector<std::string> plain_run()
{
    return writer_points({0});
}

std::vector<std::string> writer_first(int asked_in)
{
    // main's lines of iteration k are 4k .. 4k+3: the writer asks after
    // rdlock-done k, is granted after main's rdlock-call k+1, and releases
    // before main's rdlock-done k+1.
    const int k = asked_in;
    return writer_points({0, 4 * k + 2, 4 * k + 5, 4 * k + 5, 4 * k + 6});
}

std::string join(const std::vector<std::string> &lines, const std::string &line_end)
{
    std::string text;
    for (const auto &line : lines) {
        text += line + line_end;
    }
    return text;
}

int index_of(const std::vector<std::string> &lines, const std::string &text)
{
    const auto found = std::find(lines.begin(), lines.end(), text);
    if (found == lines.end()) {
        throw std::invalid_argument("no line \"" + text + "\"");
    }
    return static_cast<int>(found - lines.begin());
}

} // namespace test_narrations
