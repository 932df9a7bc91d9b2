// One fault for each static-analysis tool, which static_analysis.sh expects
// that tool to report: proof that each one, with this project's settings, can
// fail. This file is never built, and the clean run over every other source
// leaves it out.

int  misformatted; // clang-format: two spaces after the type

int else_after_return(int value) // clang-tidy: readability-else-after-return
{
    if (value != 0) {
        return 1;
    } else {
        return 0;
    }
}

int read_past_the_end() // cppcheck: arrayIndexOutOfBounds
{
    int values[2] = {0, 0};
    return values[2];
}
