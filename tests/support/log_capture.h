// Test helper: installs a log sink for its lifetime and records every
// message (level and formatted text) so tests can assert exact messages.
#pragma once

#include <string>
#include <vector>

#include "libnxutil/log.h"

struct LogEntry {
    int level;
    std::string text;
};

class LogCapture {
public:
    // Records messages at or below max_level (all by default).
    explicit LogCapture(int max_level = NX_LOG_TRACE);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogEntry> entries() const;
    // All recorded text joined, in order.
    std::string text() const;
    // True when some message contains the given text.
    bool contains(const std::string &needle) const;
    void clear();

private:
    int previous_level_;
};

// Absolute path of a file under tests/data/.
std::string test_data_path(const std::string &name);
