#include "narration.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace narration
{
namespace
{

constexpr std::string_view iteration_prefix = "[main] Iteration: ";
constexpr std::string_view iteration_mark = "%d";

constexpr std::array<kind, 4> iteration_kinds{kind::main_rdlock_call, kind::main_rdlock_done,
                                              kind::main_unlock_call, kind::main_unlock_done};
constexpr std::array<kind, 5> writer_sequence{kind::writer_start, kind::writer_wrlock_call,
                                              kind::writer_wrlock_done, kind::writer_unlock_call,
                                              kind::writer_unlock_done};
constexpr std::array<kind, 11> all_kinds{
    kind::create_failed,      kind::main_rdlock_call,   kind::main_rdlock_done,
    kind::main_unlock_call,   kind::main_unlock_done,   kind::main_exit,
    kind::writer_start,       kind::writer_wrlock_call, kind::writer_wrlock_done,
    kind::writer_unlock_call, kind::writer_unlock_done};

bool is_iteration_kind(kind k)
{
    return k == kind::main_rdlock_call || k == kind::main_rdlock_done ||
           k == kind::main_unlock_call || k == kind::main_unlock_done;
}

// The text after "%d" in an iteration line, e.g. ", call pthread_rwlock_rdlock()".
std::string_view iteration_suffix(kind k)
{
    const std::string_view text = text_of(k);
    return text.substr(text.find(iteration_mark) + iteration_mark.size());
}

// A line's text as a message shows it: quoted, control bytes as '?', long ones cut.
std::string quoted(std::string_view text)
{
    constexpr std::size_t shown = 70;
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c < 0x20 || c == 0x7f) ? '?' : text[i];
    }
    out += text.size() > shown ? "...\"" : "\"";
    return out;
}

// What one line of input is: a kind (and iteration), or why it is none.
struct reading {
    std::optional<narration::line> line;
    std::string what;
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
    if (digits.size() > 2) {
        return "iteration number " + std::string(digits) + " is out of range 0 to 99";
    }
    return "";
}

reading read_line(std::string_view text, int number)
{
    for (const kind k : all_kinds) {
        if (!is_iteration_kind(k) && text == text_of(k)) {
            return {line{number, k, -1}, ""};
        }
    }
    if (text.substr(0, iteration_prefix.size()) == iteration_prefix) {
        const std::string_view rest = text.substr(iteration_prefix.size());
        const std::size_t digits_end = std::min(rest.find(','), rest.size());
        const std::string_view digits = rest.substr(0, digits_end);
        for (const kind k : iteration_kinds) {
            if (rest.substr(digits_end) != iteration_suffix(k)) {
                continue;
            }
            std::string number_fault = iteration_number_fault(digits);
            if (!number_fault.empty()) {
                return {std::nullopt, number_fault};
            }
            return {line{number, k, std::stoi(std::string(digits))}, ""};
        }
    }
    // A tag that starts anywhere but at the front means another thread's
    // output ran into this line.
    for (const std::string_view tag : {"[main]", "[Thread]", "pthread_create() failed"}) {
        if (text.find(tag, 1) != std::string_view::npos) {
            return {std::nullopt, "two lines torn into one: " + quoted(text)};
        }
    }
    return {std::nullopt, "unknown text " + quoted(text)};
}

// Follows main and the writer through a narration, one line at a time.
class contract
{
  public:
    // The fault this line makes, or "" when a run can have written it.
    std::string accept(const narration::line &l, std::string_view text)
    {
        if (l.kind == kind::create_failed) {
            return l.number == 1 ? ""
                                 : "\"pthread_create() failed\" after other lines; it can "
                                   "only be the whole narration";
        }
        if (l.number == 2 && create_failed_) {
            return "line after \"pthread_create() failed\", which ends the narration";
        }
        return is_writer(l.kind) ? accept_writer(l, text) : accept_main(l, text);
    }

    void note_first(const narration::line &l) { create_failed_ = l.kind == kind::create_failed; }

    bool complete() const { return create_failed_ || main_next_ > iterations * 4; }

  private:
    std::string accept_main(const narration::line &l, std::string_view text)
    {
        if (main_next_ > iterations * 4) {
            return "main line after \"[main] Exit\": " + quoted(text);
        }
        const bool exit_next = main_next_ == iterations * 4;
        const kind expected_kind =
            exit_next ? kind::main_exit : iteration_kinds[static_cast<std::size_t>(main_next_ % 4)];
        const int expected_iteration = exit_next ? -1 : main_next_ / 4;
        if (l.kind != expected_kind || l.iteration != expected_iteration) {
            return "expected " + quoted(text_of(line{0, expected_kind, expected_iteration})) +
                   ", found " + quoted(text);
        }
        if (l.kind == kind::main_rdlock_done && writer_holds_) {
            return "read lock granted while the writer holds the lock";
        }
        if (l.kind == kind::main_rdlock_done) {
            main_holds_ = true;
        } else if (l.kind == kind::main_unlock_call) {
            main_holds_ = false;
        }
        ++main_next_;
        return "";
    }

    std::string accept_writer(const narration::line &l, std::string_view text)
    {
        if (writer_next_ == writer_sequence.size()) {
            return "writer line after the writer's last line: " + quoted(text);
        }
        const kind expected = writer_sequence[writer_next_];
        if (l.kind != expected) {
            return "expected " + quoted(text_of(expected)) + ", found " + quoted(text);
        }
        if (l.kind == kind::writer_wrlock_done && main_holds_) {
            return "write lock granted while main holds the read lock (iteration " +
                   std::to_string(main_next_ / 4) + ")";
        }
        if (l.kind == kind::writer_wrlock_done) {
            writer_holds_ = true;
        } else if (l.kind == kind::writer_unlock_call) {
            writer_holds_ = false;
        }
        ++writer_next_;
        return "";
    }

    bool create_failed_ = false;
    int main_next_ = 0; // index of main's next line: 4 per iteration, then Exit
    std::size_t writer_next_ = 0;
    bool main_holds_ = false;   // from rdlock-done to unlock-call
    bool writer_holds_ = false; // from wrlock-done to unlock-call
};

} // namespace

std::string_view text_of(kind k)
{
    switch (k) {
    case kind::create_failed:
        return "pthread_create() failed";
    case kind::main_rdlock_call:
        return "[main] Iteration: %d, call pthread_rwlock_rdlock()";
    case kind::main_rdlock_done:
        return "[main] Iteration: %d, pthread_rwlock_rdlock() - done";
    case kind::main_unlock_call:
        return "[main] Iteration: %d, call pthread_rwlock_unlock()";
    case kind::main_unlock_done:
        return "[main] Iteration: %d, pthread_rwlock_unlock() - done";
    case kind::main_exit:
        return "[main] Exit";
    case kind::writer_start:
        return "[Thread] start, wait...";
    case kind::writer_wrlock_call:
        return "[Thread] call pthread_rwlock_wrlock()";
    case kind::writer_wrlock_done:
        return "[Thread] pthread_rwlock_wrlock() - done";
    case kind::writer_unlock_call:
        return "[Thread] call pthread_rwlock_unlock()";
    case kind::writer_unlock_done:
        return "[Thread] pthread_rwlock_unlock() - done, exit thread";
    }
    return "";
}

bool is_writer(kind k)
{
    return std::find(writer_sequence.begin(), writer_sequence.end(), k) != writer_sequence.end();
}

std::string text_of(const line &l)
{
    const std::string_view text = text_of(l.kind);
    if (!is_iteration_kind(l.kind)) {
        return std::string(text);
    }
    return std::string(iteration_prefix) + std::to_string(l.iteration) +
           std::string(iteration_suffix(l.kind));
}

std::string describe(const fault &f)
{
    return "line " + std::to_string(f.line) + ": " + f.what;
}

result check(std::string_view text)
{
    result out;
    contract rules;
    int number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        const bool ended = newline != std::string_view::npos;
        std::string_view body = text.substr(start, ended ? newline - start : text.size() - start);
        start = ended ? newline + 1 : text.size();
        if (!body.empty() && body.back() == '\r') {
            body.remove_suffix(1);
        }
        ++number;

        const reading r = read_line(body, number);
        if (!r.line) {
            const bool cut_in_line = !ended && r.what.rfind("unknown text", 0) == 0;
            out.fault = narration::fault{
                number, cut_in_line ? "narration cut short in the middle of a line: " + quoted(body)
                                    : r.what};
            return out;
        }
        if (number == 1) {
            rules.note_first(*r.line);
        }
        std::string broken = rules.accept(*r.line, body);
        if (!broken.empty()) {
            out.fault = narration::fault{number, std::move(broken)};
            return out;
        }
        out.lines.push_back(*r.line);
    }
    if (number == 0) {
        out.fault = narration::fault{1, "empty narration"};
    } else if (!rules.complete()) {
        out.fault =
            narration::fault{number + 1, "narration cut short: main has not written its last line"};
    }
    return out;
}

} // namespace narration
