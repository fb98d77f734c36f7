// Test helper: the lines of a run's log that hold one of some words (any
// case), such as those naming damage or a loss, one line each.
#pragma once

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

inline std::string lines_with_words(const std::string &log, std::initializer_list<const char *> words)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        for (const char *word : words)
            if (lower.find(word) != std::string::npos) {
                out += line + "\n";
                break;
            }
        at = end + 1;
    }
    return out;
}
