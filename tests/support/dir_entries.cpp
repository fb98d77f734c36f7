/*
 * Reads a single folder level, so subfolders appear by name beside files, and the set sorts the
 * names.
 */
#include "tests/support/dir_entries.h"

#include <dirent.h>

std::set<std::string> dir_entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}
