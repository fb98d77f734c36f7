/*
 * Holds a stylesheet and an HTML page as string literals and hands them out as dictionary values.
 * resource_lookup() turns an id into a table row, then looks for that row's name in a process-wide
 * dictionary; the first request stores the text there and reads it back, and later requests find
 * the stored entry. resources_release() frees the dictionary. Both functions take the same mutex,
 * which covers the dictionary but not the use a caller makes of a returned pointer.
 */
#include "krtools/textformat/resman.h"

#include <mutex>

#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// The rules refer to the gradients kr-radgradient and kr-filtergradient by id without defining
// them, so the document the sheet is applied to has to. Edge colours depend on the path's id
// starting with video, audio or subtitle. The doubled backslashes leave one in the string, which
// CSS reads as a character escape.
const char graph_css[] =
    ".root{--kr-colvideo:#6eaa7b;--kr-colaudio:#477fb3;--kr-colsubtitle:#ad76ab;"
    "--kr-coltext:#666;}"
    "g.cluster.kr-inputfiles rect,g.cluster.kr-outputfiles rect,"
    "g.cluster.kr-inputstreams rect,g.cluster.kr-outputstreams rect,"
    "g.cluster.kr-decoders rect,g.cluster.kr-encoders rect{stroke:none;fill:none;}"
    "g.cluster rect{stroke:#dfdfdf !important;rx:8;ry:8;"
    "filter:drop-shadow(1px 2px 2px rgba(185,185,185,0.2));}"
    "g.cluster .cluster-label{font-weight:bold;color:var(--kr-coltext);}"
    "g.cluster.kr-inputfile rect,g.cluster.kr-outputfile rect{fill:url(#kr-radgradient);}"
    ".kr-inputfile .cluster-label div,.kr-outputfile .cluster-label div{display:flex;"
    "flex-direction:row;gap:6px;align-items:center;}"
    ".kr-inputfile .index::before{content:'In ';}"
    ".kr-outputfile .index::before{content:'Out ';}"
    ".kr-inputfile .file_extension,.kr-outputfile .file_extension,"
    ".kr-inputfile .demuxer_name,.kr-outputfile .muxer_name,"
    ".kr-inputfile .url,.kr-outputfile .url{font-weight:normal;}"
    ".kr-inputstream rect,.kr-outputstream rect{fill:white !important;rx:3;ry:3;}"
    ".kr-inputstream .name::before,.kr-outputstream .name::before{margin-right:4px;}"
    ".kr-inputstream.video .name::before,.kr-outputstream.video .name::before{"
    "content:'\\239A';color:var(--kr-colvideo);}"
    ".kr-inputstream.audio .name::before,.kr-outputstream.audio .name::before{"
    "content:'\\1F39D';color:var(--kr-colaudio);}"
    ".kr-inputstream.subtitle .name::before,.kr-outputstream.subtitle .name::before{"
    "content:'\\01AC';color:var(--kr-colsubtitle);}"
    ".kr-inputstream.attachment .name::before,.kr-outputstream.attachment .name::before{"
    "content:'\\1F4CE';}"
    ".kr-inputstream.data .name::before,.kr-outputstream.data .name::before{"
    "content:'\\27E8\\2219\\2219\\2219\\27E9';}"
    "g.cluster.kr-filters rect{stroke-dasharray:6 4 !important;}"
    ".kr-filters .id{display:none;}"
    ".kr-filters .description{font-family:monospace;font-weight:normal;}"
    ".kr-filter rect{rx:10;ry:10;fill:url(#kr-filtergradient) !important;}"
    ".kr-filter .nodeLabel{text-transform:uppercase;}"
    ".kr-decoder rect,.kr-encoder rect{fill:url(#kr-filtergradient) !important;}"
    "path[id^='video']{stroke:var(--kr-colvideo) !important;}"
    "path[id^='audio']{stroke:var(--kr-colaudio) !important;}"
    "path[id^='subtitle']{stroke:var(--kr-colsubtitle) !important;}"
    ".edgeLabel{font-size:0.8em;color:var(--kr-coltext);background:white !important;}";

// The __###__ line stands alone in the pre element that the script selects by its mermaid class,
// so text put in its place is what gets rendered. startOnLoad is off because the script calls
// mermaid.run itself once the fonts are ready. Zooming is attached in the callback, since the svg
// does not exist before rendering.
const char graph_html[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<title>Korvid Graph</title>\n"
    "<style>\n"
    "html { color: #666; font-family: Roboto, sans-serif; background: #f9f9f9; }\n"
    "body { margin: 0; }\n"
    ".banner { display: flex; align-items: center; gap: 12px; padding: 8px 16px; }\n"
    ".banner img { height: 32px; }\n"
    ".diagram { margin: 16px auto; max-width: 95%; background: white; padding: 16px;\n"
    "  border-radius: 8px; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.08); text-align: center; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"banner\"><img src=\"https://korvid.org/logo.png\" alt=\"logo\">"
    "<h1>Korvid Execution Graph</h1></div>\n"
    "<div class=\"diagram\">\n"
    "<pre class=\"mermaid\">\n"
    "__###__\n"
    "</pre>\n"
    "</div>\n"
    "<script type=\"module\">\n"
    "import mermaid from 'https://cdn.jsdelivr.net/npm/mermaid@11/dist/mermaid.esm.min.mjs';\n"
    "import wheelZoom from 'https://cdn.jsdelivr.net/npm/wheel-zoom@9.0.4/+esm';\n"
    "mermaid.initialize({ startOnLoad: false });\n"
    "document.fonts.ready.then(async () => {\n"
    "  await mermaid.run({ querySelector: '.mermaid', postRenderCallback: (id) => {\n"
    "    const svg = document.getElementById(id);\n"
    "    if (svg) wheelZoom.create(svg, { maxScale: 3 });\n"
    "  } });\n"
    "});\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

struct ResourceDefinition {
    NXResourceId id;
    // Dictionary key, which must be unique in the table: with a shared name, the id requested
    // second would find the first one's entry and return the wrong text.
    const char *name;
    const char *text;
};

// A new NXResourceId needs a row here; without one, resource_lookup() logs an error and returns
// null.
const ResourceDefinition resource_definitions[] = {
    { NX_RESOURCE_GRAPH_CSS, "graph.css", graph_css },
    { NX_RESOURCE_GRAPH_HTML, "graph.html", graph_html },
};

const NXClass resman_class = {.class_name = "ResourceManager"};

struct ResourceManagerContext {
    const NXClass *klass;
    NXDictionary *resource_dic;
};

std::mutex resman_mutex;
ResourceManagerContext resman_ctx = { &resman_class, nullptr };

// Returns null for an id without a row, which resource_lookup() turns into NXERROR(EINVAL).
const ResourceDefinition *find_resource(NXResourceId id)
{
    for (const ResourceDefinition &def : resource_definitions)
        if (def.id == id)
            return &def;
    return nullptr;
}

} // namespace

char *resource_lookup(NXResourceId resource_id)
{
    // Held from the first read to the last, so two threads asking for the same text cannot both
    // find it absent and store it twice.
    std::lock_guard<std::mutex> lock(resman_mutex);
    const ResourceDefinition *def = find_resource(resource_id);
    const char *name = def ? def->name : nullptr;

    // An id without a row has no name, so the dictionary is not consulted and control falls to the
    // error path below.
    NXDictionaryEntry *entry = name ? nx_dict_get(resman_ctx.resource_dic, name, nullptr, 0)
                                    : nullptr;
    if (entry)
        return entry->value;

    int ret = name ? nx_dict_set(&resman_ctx.resource_dic, name, def->text, 0)
                   : NXERROR(EINVAL);
    if (ret < 0) {
        nx_log(&resman_ctx, NX_LOG_ERROR, "Failed to store resource in dictionary: %d\n", ret);
        return nullptr;
    }
    // nx_dict_set() gives back only a status, so a second read is needed to reach the entry whose
    // value is returned.
    entry = nx_dict_get(resman_ctx.resource_dic, name, nullptr, 0);
    if (!entry) {
        nx_log(&resman_ctx, NX_LOG_ERROR,
               "Failed to retrieve resource from dictionary after storing it\n");
        return nullptr;
    }
    return entry->value;
}

void resources_release(void)
{
    // The lock keeps a release from cutting into a running lookup. Pointers handed out earlier are
    // not tracked, so callers must have finished with them.
    std::lock_guard<std::mutex> lock(resman_mutex);
    nx_dict_free(&resman_ctx.resource_dic);
}
