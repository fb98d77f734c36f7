// Test helper: the names in a folder.
#pragma once

#include <set>
#include <string>

// The names of the entries in dir, those starting with a dot left out;
// empty when it cannot be read.
std::set<std::string> dir_entries(const std::string &dir);
