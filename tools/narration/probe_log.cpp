/*
 * Splits a probe's log into newline-ended events and draws from them how a forced run went. Bytes
 * may come in pieces: an unfinished event waits in events until its newline, and forced_run::feed
 * hands finished ones to take, which sets the flags that main_held_until reads. For a log file,
 * read gathers the events that count_of and measured_us then search.
 */
#include "probe_log.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace probe_log
{
namespace
{

// Longer than any event the probe logs (preload.h's preload_line_size): what
// goes past it is not kept.
constexpr std::size_t longest_event = 256;

// A point's word, without its iteration: "hold:50" is "hold".
std::string word_of(const std::string &point)
{
    return point.substr(0, point.find(':'));
}

} // namespace

void events::feed(std::string_view bytes, std::vector<std::string> &done)
{
    for (const char c : bytes) {
        if (c != '\n') {
            // Bytes past the limit are dropped until the newline, so an overlong event still
            // counts as one, cut to 256 bytes.
            if (pending_.size() < longest_event) {
                pending_ += c;
            }
            continue;
        }
        done.push_back(pending_);
        pending_.clear();
    }
}

forced_run::forced_run(const std::string &point, std::string awaited_event,
                       std::string awaited_words)
    : released_(RWLOCK_PROBE_EVENT_RELEASED + word_of(point)), awaited_(std::move(awaited_event)),
      awaited_text_(std::move(awaited_words))
{
}

void forced_run::feed(std::string_view bytes)
{
    std::vector<std::string> done;
    events_.feed(bytes, done);
    for (const std::string &event : done) {
        take(event);
    }
}

std::optional<std::string> forced_run::main_held_until() const
{
    return released_seen_ && !awaited_seen_ && !awaited_.empty() ? std::optional(awaited_text_)
                                                                 : std::nullopt;
}

void forced_run::take(const std::string &event)
{
    armed_ = armed_ || event == RWLOCK_PROBE_EVENT_ARMED;
    // The awaited event counts only after the release, and by its start alone, so more text may
    // follow it.
    if (event == released_) {
        released_seen_ = true;
    } else if (released_seen_ && event.compare(0, awaited_.size(), awaited_) == 0) {
        awaited_seen_ = true;
    }
    const std::string refused = RWLOCK_PROBE_EVENT_REFUSED;
    // The first refusal stays; later ones do not replace it.
    if (!refusal_ && event.compare(0, refused.size(), refused) == 0) {
        refusal_ = event.substr(refused.size());
    }
}

std::vector<std::string> read(const std::string &path)
{
    // A file that cannot be opened reads as an empty log.
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    events reader;
    std::vector<std::string> log;
    reader.feed(text, log);
    // A last event without its newline is kept too.
    if (!reader.rest().empty()) {
        log.push_back(reader.rest());
    }
    return log;
}

long count_of(const std::vector<std::string> &log, const std::string &event)
{
    return std::count(log.begin(), log.end(), event);
}

std::optional<long> measured_us(const std::vector<std::string> &log, const stretch &s)
{
    const std::string prefix = std::string(s.name) + ": ";
    for (const std::string &event : log) {
        // The first match decides: for a stretch named "x", "x: 120" gives 120.
        if (event.compare(0, prefix.size(), prefix) == 0) {
            return std::stol(event.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

} // namespace probe_log
