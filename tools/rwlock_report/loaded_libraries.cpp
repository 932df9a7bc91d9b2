#include "loaded_libraries.hpp"

#include "process/signals.hpp"
#include "tool_errors.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace loaded_libraries
{
namespace
{

// How long the loader may take to list what it would load: it maps a few
// files and ends, in a few milliseconds.
constexpr int listing_bound_ms = 5000;

// The loader's words for a library it leaves out:
// "ERROR: ld.so: object 'PATH' from LD_PRELOAD cannot be preloaded (REASON): ignored."
constexpr std::string_view left_out = "cannot be preloaded (";
constexpr std::string_view left_out_end = "): ignored.";

// The descriptor under which the listing is given the library, so that no
// character of its path can split the loader's list.
constexpr int library_fd = 3;

// What the ELF headers of a program say: whether it is one, and which
// dynamic loader it names (none: statically linked).
struct elf_program {
    bool is_elf = false;
    std::optional<std::string> interpreter;
};

template <typename header, typename segment> elf_program read_elf(int fd)
{
    elf_program found{true, std::nullopt};
    header h{};
    if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        h.e_phentsize != sizeof(segment)) {
        return {};
    }
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        segment s{};
        const auto at = static_cast<off_t>(h.e_phoff + i * sizeof s);
        if (pread(fd, &s, sizeof s, at) != static_cast<ssize_t>(sizeof s)) {
            return {};
        }
        if (s.p_type != PT_INTERP || s.p_filesz == 0 || s.p_filesz > 4096) {
            continue;
        }
        std::string path(static_cast<std::size_t>(s.p_filesz), '\0');
        if (pread(fd, path.data(), path.size(), static_cast<off_t>(s.p_offset)) !=
            static_cast<ssize_t>(path.size())) {
            return {};
        }
        path.resize(std::strlen(path.c_str()));
        found.interpreter = path;
    }
    return found;
}

elf_program elf_of(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::array<unsigned char, EI_NIDENT> ident{};
    elf_program found;
    if (pread(fd, ident.data(), ident.size(), 0) == static_cast<ssize_t>(ident.size()) &&
        std::memcmp(ident.data(), ELFMAG, SELFMAG) == 0) {
        found = ident[EI_CLASS] == ELFCLASS64   ? read_elf<Elf64_Ehdr, Elf64_Phdr>(fd)
                : ident[EI_CLASS] == ELFCLASS32 ? read_elf<Elf32_Ehdr, Elf32_Phdr>(fd)
                                                : elf_program{};
    }
    close(fd);
    return found;
}

// What the program's loader says when asked to list what it would load
// into the program with the library preloaded: whether it would, and its
// reason where it would not.
struct listing {
    bool asked = false; // the program names a loader, and it answered
    bool loads = false;
    std::optional<std::string> reason;
};

[[noreturn]] void list_in_child(const std::string &interpreter, const std::string &program,
                                const std::string &library, int output)
{
    signals::reset_for_child();
    const int nothing = open("/dev/null", O_RDONLY);
    const int opened = open(library.c_str(), O_RDONLY);
    if (nothing < 0 || opened < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
        dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0 ||
        dup2(opened, library_fd) < 0) {
        _exit(127);
    }
    setenv("LD_PRELOAD", ("/proc/self/fd/" + std::to_string(library_fd)).c_str(), 1);
    execl(interpreter.c_str(), interpreter.c_str(), "--list", program.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
}

// Reads what the listing writes, to its end or the bound; false if the
// bound passed first. Throws interrupted for a termination signal.
bool read_listing(int fd, std::string &said)
{
    const double deadline = signals::monotonic_ms() + listing_bound_ms;
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0},
                                  pollfd{signals::termination_fd(), POLLIN, 0}};
        const double left = deadline - signals::monotonic_ms();
        if (left <= 0) {
            return false;
        }
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(left) + 1);
        if (signals::termination() != 0) {
            throw interrupted{signals::termination()};
        }
        if (ready <= 0 || fds[0].revents == 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
        if (said.size() < 65536) {
            said.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
}

listing ask_the_loader(const std::string &program, const std::string &library)
{
    const elf_program elf = elf_of(program);
    if (!elf.interpreter) {
        return {};
    }
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        list_in_child(*elf.interpreter, program, library, ends[1]);
    }
    close(ends[1]);
    std::string said;
    bool ended = false;
    try {
        ended = child > 0 && read_listing(ends[0], said);
    } catch (...) {
        close(ends[0]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw;
    }
    close(ends[0]);
    if (child > 0) {
        if (!ended) {
            kill(child, SIGKILL);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ended = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    listing answer;
    answer.asked = ended;
    const std::string name = "/proc/self/fd/" + std::to_string(library_fd);
    for (std::size_t at = 0; at < said.size();) {
        std::size_t end = said.find('\n', at);
        end = end == std::string::npos ? said.size() : end;
        const std::string_view line(said.data() + at, end - at);
        at = end + 1;
        const std::size_t reason = line.find(left_out);
        const std::size_t reason_end = line.rfind(left_out_end);
        if (reason != std::string_view::npos && reason_end != std::string_view::npos &&
            reason_end > reason) {
            answer.reason = std::string(
                line.substr(reason + left_out.size(), reason_end - reason - left_out.size()));
        } else if (line.find(name + " ") != std::string_view::npos) {
            answer.loads = true;
        }
    }
    return answer;
}

} // namespace

void refuse_static_program(const std::string &program, const std::vector<std::string> &libraries)
{
    if (libraries.empty()) {
        return;
    }
    const elf_program elf = elf_of(program);
    if (elf.is_elf && !elf.interpreter) {
        throw tool_error("cannot preload " + shown(libraries.front()) + " into " + shown(program) +
                         ": it is statically linked, and no dynamic loader runs for it to preload "
                         "anything");
    }
}

proof::proof(std::vector<std::string> libraries)
{
    for (std::string &path : libraries) {
        libraries_.push_back({std::move(path), false});
    }
}

void proof::look(const live_run::program_run &run)
{
    for (library &l : libraries_) {
        l.seen = l.seen || run.has_mapped(l.path) == true;
    }
}

void proof::require(const std::string &program) const
{
    for (const library &l : libraries_) {
        if (l.seen) {
            continue;
        }
        // The maps may have been read too soon (a shell that starts the
        // program writes, then the program's loader is still at work) or too
        // late (the program had ended at once): the loader has the last word.
        const listing answer = ask_the_loader(program, l.path);
        if (!answer.asked || answer.loads) {
            continue;
        }
        throw tool_error("cannot run " + shown(program) + " with the library " + shown(l.path) +
                         ": the loader did not preload it (" +
                         (answer.reason ? "its reason: " + shown(*answer.reason)
                                        : std::string("it gave no reason")) +
                         "), and the run would have gone on without it");
    }
}

} // namespace loaded_libraries
