// Whether a message would be kept, asked before its arguments are built.
#pragma once

// Whether a message of this level from this object reaches the sink: a
// caller whose arguments cost something to build (a box's name, a time
// string) asks first where the line is mostly dropped.
bool nx_log_wanted(void *avcl, int level);
