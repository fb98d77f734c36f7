// Process-wide store of the built-in text resources of graph output.
#pragma once

enum NXResourceId {
    NX_RESOURCE_GRAPH_CSS,
    NX_RESOURCE_GRAPH_HTML,
};

// The text stays owned by the store and valid until resources_release().
char *resource_lookup(NXResourceId resource_id);
void resources_release(void);
