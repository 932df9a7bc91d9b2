// Writes the fuzzer's seeds into a directory: every valid and broken
// narration the tests build, each behind a first byte that chooses the size
// of the pieces it is checked in.

#include "narrations.hpp"

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: write_seeds DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::string> seeds{
        test_narrations::join(test_narrations::plain_run()),
        test_narrations::join(test_narrations::writer_first(10)),
        test_narrations::join(test_narrations::writer_first(10), "\r\n"),
        test_narrations::join(test_narrations::reader_first(20)),
        test_narrations::join(test_narrations::writer_points({0, 42})),
        "pthread_create() failed\n",
    };
    for (const auto &broken : test_narrations::broken_narrations()) {
        seeds.push_back(broken.text);
    }
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = dir + "/seed-" + std::to_string(i);
        std::ofstream out(path, std::ios::binary);
        out << static_cast<char>(i * 7) << seeds[i];
        if (!out.flush()) {
            std::cerr << "write_seeds: cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
