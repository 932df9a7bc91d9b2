// The probe's event log (preload/probe_protocol.h): one event a line, in the
// order the two threads logged them. The report tool reads it as a forced
// run goes, to know where the probe has got to; the test bench reads a whole
// log once its run is over, and the stretches of the run it measured.
#pragma once

#include "probe_protocol.h"
#include "program_contract.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace probe_log
{

// The log's bytes as they come, cut into events.
class events
{
  public:
    // Takes the next bytes; each event they complete is added to `done`,
    // without its newline.
    void feed(std::string_view bytes, std::vector<std::string> &done);
    // What is left of a last event that no newline ended.
    const std::string &rest() const { return pending_; }

  private:
    std::string pending_;
};

// What the log of a run that the probe forces to a point (its setting, such
// as "hold:50") tells: that it armed, that it let the writer go at the
// point, whether main is still held there, and why it refused, if it did.
// It keeps those facts, not the events.
class forced_run
{
  public:
    // What main waits for once the writer is let go at the point: the event
    // that ends the wait (the start of its line) and the wait in words; both
    // empty where main waits for nothing.
    forced_run(const std::string &point, std::string awaited_event, std::string awaited_words);

    void feed(std::string_view bytes);

    bool armed() const { return armed_; }
    bool released() const { return released_seen_; }
    const std::optional<std::string> &refusal() const { return refusal_; }
    // What the schedule still held main back for ("the writer holds the
    // lock"), when the run ended there.
    std::optional<std::string> main_held_until() const;

  private:
    void take(const std::string &event);

    events events_;
    std::string released_;
    std::string awaited_;
    std::string awaited_text_;
    bool armed_ = false;
    bool released_seen_ = false;
    bool awaited_seen_ = false;
    std::optional<std::string> refusal_;
};

// Every event of the log in the file at path, the last one too when no
// newline ended it; none when it cannot be read.
std::vector<std::string> read(const std::string &path);

long count_of(const std::vector<std::string> &log, const std::string &event);

// A stretch of the run that the probe times from the wrapped calls, and the
// least it lasts in the program, whose sleeps inside it add up to that.
struct stretch {
    std::string_view name;
    long least_us;
};
constexpr long us_per_ms = 1000;
constexpr stretch main_loop{RWLOCK_PROBE_STRETCH_MAIN_LOOP,
                            us_per_ms *RWLOCK_PROGRAM_ITERATIONS *RWLOCK_PROGRAM_MAIN_HOLD_MS};
constexpr stretch main_hold{RWLOCK_PROBE_STRETCH_MAIN_HOLD, us_per_ms *RWLOCK_PROGRAM_MAIN_HOLD_MS};
constexpr stretch writer_delay{RWLOCK_PROBE_STRETCH_WRITER_DELAY,
                               us_per_ms *RWLOCK_PROGRAM_WRITER_DELAY_MS};
constexpr stretch writer_hold{RWLOCK_PROBE_STRETCH_WRITER_HOLD,
                              us_per_ms *RWLOCK_PROGRAM_WRITER_HOLD_MS};

// The stretch's length as logged ("NAME: N us"), if it was.
std::optional<long> measured_us(const std::vector<std::string> &log, const stretch &s);

} // namespace probe_log
