// Diagram configuration of the "mermaid" and "mermaidhtml" formatters.
#pragma once
#include "krtools/textformat/textformat.h"

enum NXDiagramType {
    NX_DIAGRAMTYPE_GRAPH,
    NX_DIAGRAMTYPE_ENTITYRELATIONSHIP,
};

struct NXTextDiagramConfig {
    NXDiagramType diagram_type;
    const char *diagram_css;
    const char *html_template;
};

// Stores a reference: the configuration must outlive the context.
void mermaid_set_diagram_config(NXTextContext *tctx, NXTextDiagramConfig *diagram_config);
