// The picture that --svg writes, replaced whole or not at all.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// An output file, replaced whole or not at all: written to a new file beside
// it, which takes its place only once complete, so that a full disk, a file
// size limit or another report writing the same picture never leaves half a
// picture. The new file is made before any work, so that a place that
// cannot be written fails at once. A file that the user may not write is
// not replaced, though the directory would let a new one take its place: as
// cp(1) does, root may. A device or a pipe (/dev/null, /dev/stdout) just
// takes the content. Throws tool_error for a place it cannot or must not
// write.
class output_file
{
  public:
    explicit output_file(const std::string &path);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Whether the picture would replace this very file.
    bool is(const struct stat &input) const;

    // Writes the whole content, and puts it in the file's place.
    void fill(const std::string &content);

  private:
    void discard();

    std::string path_;
    std::string target_;
    std::string temporary_; // empty for a device or once renamed
    int fd_ = -1;
};

// Refuses a picture that would replace the narration it is drawn from,
// read through input_fd.
void refuse_input_as_output(int input_fd, const std::optional<output_file> &svg,
                            const std::string &name);

// Refuses a picture that would replace a file the run or the judgement
// reads: each input is what it is ("the program") and its path.
void refuse_inputs_as_output(const std::optional<output_file> &svg,
                             const std::vector<std::pair<std::string, std::string>> &inputs);
