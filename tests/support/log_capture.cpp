/*
 * Installs a log callback while a LogCapture lives and keeps the formatted messages in a list at
 * file scope. The callback filters by level, formats and appends; the accessors read the list
 * under the same mutex. The list and the level limit are shared, so a new capture empties what an
 * earlier one recorded.
 */
#include "tests/support/log_capture.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<LogEntry> g_entries;
int g_max_level = NX_LOG_TRACE;

void capture_callback(void *, int level, const char *fmt, va_list vl)
{
    // Only the low byte of a non-negative level counts: 0x120 is compared and stored as 0x20.
    const int lvl = level >= 0 ? (level & 0xff) : level;
    if (lvl > g_max_level)
        return;
    va_list copy;
    // vsnprintf uses up the list it is given, so each pass formats from a fresh copy.
    va_copy(copy, vl);
    char small[1024];
    const int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    std::string text;
    // n leaves out the terminator: a message of 1024 characters does not fit and is formatted
    // again with room for 1025.
    if (n >= static_cast<int>(sizeof(small))) {
        text.resize(n + 1);
        va_copy(copy, vl);
        vsnprintf(text.data(), n + 1, fmt, copy);
        va_end(copy);
        text.resize(n);
    } else if (n > 0) {
        text.assign(small, n);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.push_back({lvl, std::move(text)});
}

}  // namespace

LogCapture::LogCapture(int max_level)
    : previous_level_(nx_log_get_level())
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_entries.clear();
        g_max_level = max_level;
    }
    // The sink sees everything; the global level must not filter first.
    nx_log_set_level(NX_LOG_TRACE);
    nx_log_set_callback(capture_callback);
}

LogCapture::~LogCapture()
{
    // Puts back the default callback, whichever one was set before the capture.
    nx_log_set_callback(nx_log_default_callback);
    nx_log_set_level(previous_level_);
}

std::vector<LogEntry> LogCapture::entries() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_entries;
}

std::string LogCapture::text() const
{
    std::string all;
    for (const LogEntry &e : entries())
        all += e.text;
    return all;
}

bool LogCapture::contains(const std::string &needle) const
{
    return text().find(needle) != std::string::npos;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.clear();
}

std::string test_data_path(const std::string &name)
{
    return std::string(KORVID_TEST_DATA_DIR) + "/" + name;
}
