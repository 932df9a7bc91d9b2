// Writes the fuzzer's seeds into a directory: every valid and broken
// narration the tests build, each behind a first byte that chooses the size
// of the pieces it is checked in; and its dictionary: the program's texts,
// split where the iteration number goes.

#include "narration.hpp"
#include "narrations.hpp"

#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: write_seeds DIR DICTIONARY\n";
        return 2;
    }
    const std::string dir = argv[1];
    std::set<std::string> words;
    for (const narration::kind_traits &t : narration::kinds) {
        const std::size_t mark = t.text.find("%d");
        words.insert(narration::printable(t.text.substr(0, mark)));
        if (mark != std::string_view::npos) {
            words.insert(narration::printable(t.text.substr(mark + 2)));
        }
    }
    std::ofstream dictionary(argv[2], std::ios::binary | std::ios::trunc);
    for (const std::string &word : words) {
        dictionary << '"' << word << "\"\n";
    }
    dictionary << "\"\\x0d\\x0a\"\n\"\\x0a\"\n";
    if (!dictionary.flush()) {
        std::cerr << "write_seeds: cannot write " << argv[2] << "\n";
        return 1;
    }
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
