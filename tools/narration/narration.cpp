#include "narration.hpp"

#include <algorithm>

namespace narration
{
namespace
{

constexpr std::string_view iteration_mark = "%d";
// What main's iteration lines begin with: "[main] Iteration: ".
constexpr std::string_view iteration_prefix =
    text_of(iteration_sequence[0]).substr(0, text_of(iteration_sequence[0]).find(iteration_mark));
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// Beyond this a line is not one the program wrote, however it goes on; the
// extra bytes keep a CR before the LF and show a little of what follows.
constexpr std::size_t kept_of_a_line = longest_line + 16;

// The text after "%d" in an iteration line, e.g. ", call pthread_rwlock_rdlock()".
std::string_view iteration_suffix(kind k)
{
    const std::string_view text = text_of(k);
    return text.substr(text.find(iteration_mark) + iteration_mark.size());
}

// The tag a thread's lines begin with: "[main]", "[Thread]".
constexpr std::string_view tag_of(kind k)
{
    return text_of(k).substr(0, text_of(k).find(']') + 1);
}

// A line's text as a message shows it: quoted, printable, long ones cut.
std::string quoted(std::string_view text)
{
    constexpr std::size_t shown = 70;
    std::string shown_text = printable(text);
    const bool cut = shown_text.size() > shown;
    if (cut) {
        shown_text.resize(shown);
    }
    return "\"" + shown_text + (cut ? "...\"" : "\"");
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// What one line of input is: a kind (and iteration), or why it is none.
struct reading {
    std::optional<narration::line> line;
    std::string what;
    bool unknown_text = false; // no line of a run, and nothing more said of it
};

// Why an iteration number is not one main can print, or "" when it is.
std::string iteration_number_fault(std::string_view digits)
{
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!all_digits) {
        return "iteration number " + quoted(digits) + " is not a plain decimal number";
    }
    if (digits.size() > 1 && digits[0] == '0') {
        return "iteration number " + quoted(digits) + " has a leading zero";
    }
    if (digits.size() > 2 || std::stoi(std::string(digits)) > last_iteration) {
        return "iteration number " + std::string(digits) + " is out of range 0 to " +
               std::to_string(last_iteration);
    }
    return "";
}

// Why a line that is none of the program's texts is not, as near as can be
// said; `text` may be only the start of a longer line.
// What is recognisably wrong with text that is no line of a run, or nothing
// when it is just unknown.
std::optional<std::string> misshapen(std::string_view text, int number, bool whole)
{
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) {
        return number == 1 ? "a UTF-8 byte order mark, which the program never writes"
                           : "a UTF-8 byte order mark inside the narration";
    }
    if (!text.empty() && is_blank(text.front())) {
        return "unexpected leading white space: " + quoted(text);
    }
    if (whole && !text.empty() && is_blank(text.back())) {
        return "unexpected trailing white space: " + quoted(text);
    }
    // A tag that starts anywhere but at the front means another thread's
    // output ran into this line.
    for (const std::string_view tag :
         {tag_of(kind::main_exit), tag_of(kind::writer_start), text_of(kind::create_failed)}) {
        if (text.find(tag, 1) != std::string_view::npos) {
            return "two lines torn into one: " + quoted(text);
        }
    }
    return std::nullopt;
}

reading read_line(std::string_view text, int number)
{
    for (const kind_traits &t : kinds) {
        if (!t.per_iteration && text == t.text) {
            return {line{number, t.kind, -1, std::nullopt}, ""};
        }
    }
    if (text.substr(0, iteration_prefix.size()) == iteration_prefix) {
        const std::string_view rest = text.substr(iteration_prefix.size());
        const std::size_t digits_end = std::min(rest.find(','), rest.size());
        const std::string_view digits = rest.substr(0, digits_end);
        for (const kind k : iteration_sequence) {
            if (rest.substr(digits_end) != iteration_suffix(k)) {
                continue;
            }
            std::string number_fault = iteration_number_fault(digits);
            if (!number_fault.empty()) {
                return {std::nullopt, number_fault};
            }
            return {line{number, k, std::stoi(std::string(digits)), std::nullopt}, ""};
        }
    }
    if (std::optional<std::string> what = misshapen(text, number, true)) {
        return {std::nullopt, std::move(*what)};
    }
    return {std::nullopt, "unknown text " + quoted(text), true};
}

// The rules of a run, checked one line at a time against the model of both
// threads: the order each thread writes its lines in, and that the lock is
// never granted to one thread while the other holds it.
class narration_rules
{
  public:
    // The fault this line makes, or "" when a run can have written it.
    std::string accept(const narration::line &l, std::string_view text)
    {
        if (l.number == 1 && l.kind == kind::create_failed) {
            model_.take(l);
            return "";
        }
        if (l.kind == kind::create_failed) {
            return quoted(text_of(kind::create_failed)) +
                   " after other lines; it can only be the whole narration";
        }
        if (ended_by_failure()) {
            return "line after " + quoted(text_of(kind::create_failed)) +
                   ", which ends the narration";
        }
        // main holds standard output from its last line on, so nothing follows it.
        if (model_.current().main == activity::ended) {
            return "line after " + quoted(text_of(kind::main_exit)) +
                   ", which ends the narration: " + quoted(text);
        }
        std::string fault = is_writer(l.kind) ? writer_fault(l, text) : main_fault(l, text);
        if (fault.empty()) {
            model_.take(l);
        }
        return fault;
    }

    bool complete() const { return model_.current().main == activity::ended; }
    // Both threads' state after the last line accepted.
    const state &current() const { return model_.current(); }

  private:
    // Only "pthread_create() failed" ends main before any iteration.
    bool ended_by_failure() const
    {
        return model_.current().main == activity::ended && model_.current().main_iteration < 0;
    }

    std::string main_fault(const narration::line &l, std::string_view text) const
    {
        const state &now = model_.current();
        const line expected = *next_main_line(now);
        if (l.kind != expected.kind || l.iteration != expected.iteration) {
            return "expected " + quoted(text_of(expected)) + ", found " + quoted(text);
        }
        if (l.kind == kind::main_rdlock_done && now.writer == activity::holding) {
            return "read lock granted while the writer holds the lock";
        }
        return "";
    }

    std::string writer_fault(const narration::line &l, std::string_view text) const
    {
        const state &now = model_.current();
        const std::optional<kind> expected = next_writer_kind(now);
        if (!expected) {
            return "writer line after the writer's last line: " + quoted(text);
        }
        if (l.kind != *expected) {
            return "expected " + quoted(text_of(*expected)) + ", found " + quoted(text);
        }
        if (l.kind == kind::writer_wrlock_done && now.main == activity::holding) {
            return "write lock granted while main holds the read lock (iteration " +
                   std::to_string(now.main_iteration) + ")";
        }
        return "";
    }

    run_model model_;
};

} // namespace

struct stream_checker::state {
    result out;
    narration_rules rules;
    std::string pending; // the line being read, up to kept_of_a_line bytes
    bool overlong = false;
    bool every_line_timed = true;
    bool finished = false;

    // Checks one line, whose line end (if any) is already taken off.
    void take(std::string_view body, bool ended, std::optional<double> arrival_ms)
    {
        const int number = static_cast<int>(out.lines.size()) + 1;
        const auto fail = [&](std::string what, bool cut_short = false) {
            out.fault = fault{number, std::move(what), cut_short, printable(body)};
        };
        if (overlong) {
            fail(misshapen(body, number, false)
                     .value_or("longer than any line the program writes: " + quoted(body)));
            return;
        }
        if (!body.empty() && body.back() == '\r') {
            body.remove_suffix(1);
        }
        reading r = read_line(body, number);
        if (!r.line) {
            const bool cut_in_line = !ended && r.unknown_text;
            fail(cut_in_line ? "narration cut short in the middle of a line: " + quoted(body)
                             : r.what,
                 cut_in_line);
            return;
        }
        std::string broken = rules.accept(*r.line, body);
        if (!broken.empty()) {
            fail(std::move(broken));
            return;
        }
        r.line->arrival_ms = arrival_ms;
        every_line_timed = every_line_timed && arrival_ms.has_value();
        out.lines.push_back(*r.line);
        out.states.push_back(rules.current());
    }
};

stream_checker::stream_checker() : state_(std::make_unique<state>()) {}

stream_checker::~stream_checker() = default;

bool stream_checker::feed(std::string_view bytes, std::optional<double> arrival_ms)
{
    state &s = *state_;
    while (!s.out.fault && !s.finished && !bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        const std::size_t room = kept_of_a_line - s.pending.size();
        s.pending.append(piece.substr(0, room));
        s.overlong = s.overlong || piece.size() > room;
        if (s.overlong) {
            // No newline can make this line one of the program's: say so now,
            // rather than wait for one that may never come.
            s.take(s.pending, false, arrival_ms);
            break;
        }
        if (newline == std::string_view::npos) {
            break;
        }
        s.take(s.pending, true, arrival_ms);
        s.pending.clear();
        bytes.remove_prefix(newline + 1);
    }
    return !s.out.fault;
}

const result &stream_checker::read_so_far() const
{
    return state_->out;
}

const result &stream_checker::finish(std::optional<double> arrival_ms)
{
    state &s = *state_;
    if (s.finished) {
        return s.out;
    }
    s.finished = true;
    if (!s.out.fault && !s.pending.empty()) {
        s.take(s.pending, false, arrival_ms);
    }
    if (!s.out.fault && s.out.lines.empty()) {
        s.out.fault.emplace(fault{1, "empty narration", false, std::nullopt});
    } else if (!s.out.fault && !s.rules.complete()) {
        s.out.fault.emplace(fault{static_cast<int>(s.out.lines.size()) + 1,
                                  "narration cut short: main has not written its last line", true,
                                  std::nullopt});
    }
    s.out.timed = !s.out.lines.empty() && s.every_line_timed;
    return s.out;
}

result check(std::string_view text)
{
    stream_checker checker;
    checker.feed(text);
    return checker.finish();
}

int exit_status_of(const result &checked)
{
    return !checked.lines.empty() && checked.lines.front().kind == kind::create_failed ? 1 : 0;
}

std::string text_of(const line &l)
{
    if (!traits(l.kind).per_iteration) {
        return std::string(text_of(l.kind));
    }
    return std::string(iteration_prefix) + std::to_string(l.iteration) +
           std::string(iteration_suffix(l.kind));
}

std::string describe(const fault &f)
{
    return at_line(f.line, f.what);
}

std::string at_line(int line, const std::string &what)
{
    return "line " + std::to_string(line) + ": " + what;
}

} // namespace narration
