/*
 * Builds texts to feed the narration checker, kept as lists of lines until a last step joins them.
 * A valid narration is main's full sequence with the writer's lines slotted in at given points. A
 * broken one starts from a freshly built list, takes one edit, and carries the line number that
 * the edit returns, which is where the fault must be reported. List positions count from 0 and
 * reported lines from 1, hence the added ones in the edits. Helpers throw on a bad point or a text
 * that is not found, so a mistaken case cannot pass as a different narration.
 */
#include "narrations.hpp"

#include "narration.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace test_narrations
{
namespace
{

// Main's side alone, in the order it must be written: four lines for each iteration, then the exit
// line. With iterations 0 to 99 that puts the exit line at index 400, and the points given to
// writer_points are indexes into this list.
std::vector<std::string> main_lines()
{
    std::vector<std::string> lines;
    for (int n = 0; n < narration::iterations; ++n) {
        for (const narration::kind k : narration::iteration_sequence) {
            lines.push_back(narration::text_of(narration::line{0, k, n, std::nullopt}));
        }
    }
    lines.emplace_back(narration::text_of(narration::kind::main_exit));
    return lines;
}

} // namespace

// Point i is the number of main's lines written before the writer's line i. Fewer points than
// writer lines leave the writer cut off after its last placed line, and no points leave main
// alone.
std::vector<std::string> writer_points(const std::vector<int> &points)
{
    const auto &writer = narration::writer_sequence;
    // The merge below only moves forward, so a point smaller than the one before it would never be
    // reached. Equal points are allowed.
    if (points.size() > writer.size() || !std::is_sorted(points.begin(), points.end())) {
        throw std::invalid_argument("writer_points: at most five points, in order");
    }
    const std::vector<std::string> main = main_lines();
    std::vector<std::string> lines;
    std::size_t next_writer = 0;
    // Runs one step past main's last index, so that a point of 401 puts a writer line after main's
    // exit line.
    for (std::size_t written = 0; written <= main.size(); ++written) {
        while (next_writer < points.size() && points[next_writer] == static_cast<int>(written)) {
            lines.emplace_back(narration::text_of(writer[next_writer++]));
        }
        if (written < main.size()) {
            lines.push_back(main[written]);
        }
    }
    // A point that no count matched, too large or negative, blocks itself and those after it;
    // throwing keeps them from being dropped silently.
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

// The writer asks in iteration k but main is granted the lock in k+1, k+2 and k+3 first. The grant
// has to fall between two of main's holds: for k = 10 it is at point 56, after the unlock-done of
// iteration 13, and the writer's last two lines at 57 precede main's rdlock-done of iteration 14.
// Beyond k = 95 the points no longer fit before main's exit line.
std::vector<std::string> reader_first(int asked_in)
{
    const int k = asked_in;
    return writer_points({0, 4 * k + 2, 4 * k + 16, 4 * k + 17, 4 * k + 17});
}

// The last line gets a line end too; an empty list gives an empty text.
std::string join(const std::vector<std::string> &lines, const std::string &line_end)
{
    std::string text;
    for (const auto &line : lines) {
        text += line + line_end;
    }
    return text;
}

// Position from 0 of the first line equal to the whole text. Throwing when there is none stops an
// edit whose text has drifted from the program's wording.
int index_of(const std::vector<std::string> &lines, const std::string &text)
{
    const auto found = std::find(lines.begin(), lines.end(), text);
    if (found == lines.end()) {
        throw std::invalid_argument("no line \"" + text + "\"");
    }
    return static_cast<int>(found - lines.begin());
}

namespace
{

// One edit of a valid narration, returning the line (from 1) the checker must name.
using edit = std::function<int(std::vector<std::string> &)>;

// The base is a function, so every use starts from an unedited list. The expected message need
// only contain `what`.
struct broken_case {
    const char *name;
    std::function<std::vector<std::string>()> base;
    edit change;
    const char *what;
    // When false, the last character of the joined text is removed, for faults that depend on how
    // the input ends.
    bool ends_with_newline = true;
};

int move_after(std::vector<std::string> &lines, const std::string &moved, const std::string &anchor)
{
    lines.erase(lines.begin() + index_of(lines, moved));
    const int at = index_of(lines, anchor) + 1;
    lines.insert(lines.begin() + at, moved);
    return at + 1;
}

// Like move_after, but the moved line takes the anchor's place and pushes it down. The returned
// line is the right one only when the moved line itself is the first fault, as when it is moved to
// an earlier place.
int move_before(std::vector<std::string> &lines, const std::string &moved,
                const std::string &anchor)
{
    lines.erase(lines.begin() + index_of(lines, moved));
    const int at = index_of(lines, anchor);
    lines.insert(lines.begin() + at, moved);
    return at + 1;
}

int replace(std::vector<std::string> &lines, const std::string &old_text,
            const std::string &new_text)
{
    const int at = index_of(lines, old_text);
    lines[static_cast<std::size_t>(at)] = new_text;
    return at + 1;
}

const std::string wrlock_call = "[Thread] call pthread_rwlock_wrlock()";
const std::string wrlock_done = "[Thread] pthread_rwlock_wrlock() - done";
const std::string writer_unlock_call = "[Thread] call pthread_rwlock_unlock()";

// Does not check n, so a case can ask for iteration 100, which no run has.
std::string iteration_line(int n, const char *what)
{
    return "[main] Iteration: " + std::to_string(n) + ", " + what;
}

std::vector<broken_case> broken_cases()
{
    const auto base = [] { return writer_first(10); };
    const auto failure = [] { return std::vector<std::string>{"pthread_create() failed"}; };
    return {
        {"write grant inside a read hold", base,
         [](auto &l) { return move_after(l, wrlock_done, wrlock_call); },
         "write lock granted while main holds the read lock (iteration 10)"},
        {"read grant inside the write hold", base,
         [](auto &l) {
             return move_before(l, iteration_line(11, "pthread_rwlock_rdlock() - done"),
                                writer_unlock_call);
         },
         "read lock granted while the writer holds the lock"},
        {"a missing main line", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(20, "call pthread_rwlock_unlock()"));
             l.erase(l.begin() + at);
             return at + 1;
         },
         "expected \"[main] Iteration: 20, call pthread_rwlock_unlock()\", found \"[main] "
         "Iteration: 20, pthread_rwlock_unlock() - done\""},
        {"a repeated main line", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(30, "pthread_rwlock_rdlock() - done"));
             l.insert(l.begin() + at, l[static_cast<std::size_t>(at)]);
             // The first copy is still valid, so the fault is at the second, one line further
             // down.
             return at + 2;
         },
         "expected \"[main] Iteration: 30, call pthread_rwlock_unlock()\""},
        {"main's iterations out of order", base,
         [](auto &l) {
             return move_before(l, iteration_line(41, "call pthread_rwlock_rdlock()"),
                                iteration_line(40, "call pthread_rwlock_rdlock()"));
         },
         "expected \"[main] Iteration: 40, call pthread_rwlock_rdlock()\""},
        {"two whole lines torn into one", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(50, "call pthread_rwlock_unlock()"));
             // Append before erasing: afterwards the next line's text would be gone.
             l[static_cast<std::size_t>(at)] += l[static_cast<std::size_t>(at) + 1];
             l.erase(l.begin() + at + 1);
             return at + 1;
         },
         "two lines torn into one"},
        {"a line torn by another thread's line", base,
         [](auto &l) {
             return replace(l, wrlock_call,
                            "[Thread] call pthread_rwlo[main] Iteration: 10, call "
                            "pthread_rwlock_unlock()");
         },
         "two lines torn into one"},
        {"writer lines out of order", base,
         [](auto &l) { return move_before(l, writer_unlock_call, wrlock_done); },
         "expected \"[Thread] pthread_rwlock_wrlock() - done\", found \"[Thread] call "
         "pthread_rwlock_unlock()\""},
        {"writer line before the writer's first", base,
         [](auto &l) {
             l.erase(l.begin());
             return index_of(l, wrlock_call) + 1;
         },
         "expected \"[Thread] start, wait...\""},
        {"writer line after its last", base,
         [](auto &l) {
             // Goes in before the exit line, because after it any line is refused for a different
             // reason. It is then the last but one, hence the size minus one.
             l.insert(l.end() - 1, "[Thread] pthread_rwlock_unlock() - done, exit thread");
             return static_cast<int>(l.size()) - 1;
         },
         "writer line after the writer's last line"},
        {"an unknown text", base,
         [](auto &l) {
             return replace(l, iteration_line(5, "call pthread_rwlock_rdlock()"),
                            "[main] Iteration: 5, call pthread_rwlock_tryrdlock()");
         },
         "unknown text"},
        {"an empty line", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(6, "call pthread_rwlock_rdlock()"));
             l.insert(l.begin() + at, "");
             return at + 1;
         },
         "unknown text \"\""},
        {"iteration out of range", base,
         [](auto &l) {
             return replace(l, iteration_line(99, "call pthread_rwlock_rdlock()"),
                            iteration_line(100, "call pthread_rwlock_rdlock()"));
         },
         "iteration number 100 is out of range 0 to 99"},
        {"iteration with a leading zero", base,
         [](auto &l) {
             return replace(l, iteration_line(7, "call pthread_rwlock_rdlock()"),
                            "[main] Iteration: 07, call pthread_rwlock_rdlock()");
         },
         "leading zero"},
        {"iteration with a sign", base,
         [](auto &l) {
             return replace(l, iteration_line(0, "call pthread_rwlock_rdlock()"),
                            "[main] Iteration: +0, call pthread_rwlock_rdlock()");
         },
         "not a plain decimal number"},
        {"main line after Exit", base,
         [](auto &l) {
             l.push_back("[main] Exit");
             return static_cast<int>(l.size());
         },
         "line after \"[main] Exit\", which ends the narration: \"[main] Exit\""},
        // main keeps standard output from its last line on: the writer can
        // write nothing after it.
        {"writer line after Exit",
         [] {
             // Needs its own base: the writer must still have a line left to write when main
             // exits.
             return writer_points({0, 401});
         },
         [](const auto &l) { return index_of(l, wrlock_call) + 1; },
         "line after \"[main] Exit\", which ends the narration: \"[Thread] call "
         "pthread_rwlock_wrlock()\""},
        {"a byte order mark", base,
         [](auto &l) {
             l.front() = "\xEF\xBB\xBF" + l.front();
             return 1;
         },
         "a UTF-8 byte order mark, which the program never writes"},
        {"leading white space", base,
         [](auto &l) {
             const std::string line = iteration_line(8, "call pthread_rwlock_rdlock()");
             return replace(l, line, " " + line);
         },
         "unexpected leading white space: \" [main] Iteration: 8,"},
        {"trailing white space", base,
         [](auto &l) { return replace(l, "[main] Exit", "[main] Exit\t"); },
         "unexpected trailing white space: \"[main] Exit\\t\""},
        // ESC, BEL and the C1 control CSI, which terminals act on, shown as escapes.
        {"control bytes", base,
         [](auto &l) {
             // The literal is split after \x9b because a hex escape takes every hex digit that
             // follows, and would swallow the 31.
             return replace(l, iteration_line(9, "call pthread_rwlock_rdlock()"),
                            "[main] Iteration: 9, \x1b[2J\x07\x9b"
                            "31m\"\\");
         },
         "unknown text \"[main] Iteration: 9, \\x1b[2J\\x07\\x9b31m\\\"\\\\\""},
        {"a line longer than any the program writes", base,
         [](auto &l) { return replace(l, "[main] Exit", "[main] Exit" + std::string(100, '!')); },
         "longer than any line the program writes: \"[main] Exit!!!"},
        {"cut short", base,
         [](auto &l) {
             l.resize(200);
             // All 200 kept lines are valid; the fault is at the line that should have come next.
             return 201;
         },
         "narration cut short: main has not written its last line"},
        {"cut short in the middle of a line", base,
         [](auto &l) {
             l.resize(200);
             // The newline is removed as well, by the false flag of this case; otherwise the
             // shortened text would count as a complete line.
             l.back().resize(l.back().size() - 3);
             return 200;
         },
         "cut short in the middle of a line", false},
        {"empty input", base,
         [](auto &l) {
             l.clear();
             return 1;
         },
         "empty narration", false},
        {"a line after the failure line", failure,
         [](auto &l) {
             l.push_back("[main] Exit");
             return 2;
         },
         "line after \"pthread_create() failed\""},
        {"the failure line inside a run", base,
         [](auto &l) {
             const int at = index_of(l, iteration_line(60, "call pthread_rwlock_rdlock()"));
             l.insert(l.begin() + at, "pthread_create() failed");
             return at + 1;
         },
         "\"pthread_create() failed\" after other lines"},
    };
}

} // namespace

std::vector<broken_narration> broken_narrations()
{
    std::vector<broken_narration> out;
    for (const auto &c : broken_cases()) {
        auto lines = c.base();
        // The edit works on the list in place, so it has to run before the join.
        const int line = c.change(lines);
        std::string text = join(lines);
        // The empty case also asks for no newline, and pop_back on an empty string is undefined.
        if (!c.ends_with_newline && !text.empty()) {
            text.pop_back();
        }
        out.push_back({c.name, std::move(text), line, c.what});
    }
    return out;
}

// Mixes valid and broken inputs without an expected verdict, for checks that must hold whatever
// the input is.
std::vector<named_input> inputs_of_every_kind()
{
    // The binary input passes its length, 16, because it begins with a zero byte, at which a plain
    // C string would end.
    std::vector<named_input> inputs{
        {"empty", ""},
        {"binary", std::string("\0\x01\x7f\x80\xbf\xc0\xff\xfe\n\xed\xa0\x80\xf4\x90\x80\x80", 16)},
        {"cut short", join(writer_first(10)).substr(0, 3000)},
        {"a line of 100000 bytes", std::string(100000, '\xe9') + "\n"},
        {"CR LF", join(writer_first(10), "\r\n")},
        {"reader served first", join(reader_first(10))},
        {"the failure line", "pthread_create() failed\n"},
    };
    for (const broken_narration &b : broken_narrations()) {
        inputs.push_back({b.name, b.text});
    }
    return inputs;
}

} // namespace test_narrations
