// Writes one byte past the end of a heap block: the fault that
// AddressSanitizer exists to see.

#include <cstddef>

int main(int argc, char ** /*argv*/)
{
    // A size the compiler cannot know, so that it neither warns about nor
    // removes the write.
    const auto size = static_cast<std::size_t>(argc) * 16;
    char *block = new char[size];
    volatile char *past_the_end = block + size;
    *past_the_end = 1;
    delete[] block;
    return 0;
}
