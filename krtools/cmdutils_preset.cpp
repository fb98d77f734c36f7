// Preset files: "key=value" lines that stand for a list of options of the
// file group they are named in.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid_opt.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/nxstring.h"

namespace {

// The installation's own preset folder, searched last.
const char installed_data_dir[] = "/usr/local/share/korvid";

// preset_file_open cannot see how large the buffer it gets is and writes up to this many bytes, so
// a caller's path buffer must be at least this big.
constexpr size_t preset_path_size = 1000;

// Moves the entries of a pending dictionary into the group's own one.
int move_pending(NXDictionary **pending, NXDictionary **group_dict)
{
    int ret = 0;
    // Without a group the entries are dropped. The pending dictionary is freed either way, also
    // after a failed copy.
    if (group_dict)
        ret = nx_dict_copy(group_dict, *pending, 0);
    nx_dict_free(pending);
    return ret;
}

// Applies one preset line. Library options go straight into the group's
// dictionaries: the pending ones belong to the command-line split, which
// is over when presets are read.
int apply_preset_option(FileOptions *o, const char *key, const char *value)
{
    // The globals are borrowed for one option: set aside here, nulled so that option_passthrough
    // starts empty, and put back below. An early return in between would lose the saved
    // dictionaries.
    NXDictionary *saved[4] = {pending_codec_opts, pending_format_opts, pending_scaler_opts,
                              pending_resampler_opts};
    pending_codec_opts = pending_format_opts = pending_scaler_opts = pending_resampler_opts =
        nullptr;

    // The program's own table comes first. Any failure there, not just an unknown name, leads on
    // to the libraries.
    int ret = option_parse_one(o, key, value, korvid_options);
    if (ret < 0)
        ret = option_passthrough(nullptr, key, value);

    CmdOptionGroup *g = o->group;
    int moved = move_pending(&pending_codec_opts, g ? &g->codec_opts : nullptr);
    if (moved >= 0)
        moved = move_pending(&pending_format_opts, g ? &g->format_opts : nullptr);
    if (moved >= 0)
        moved = move_pending(&pending_scaler_opts, g ? &g->scaler_opts : nullptr);
    if (moved >= 0)
        moved = move_pending(&pending_resampler_opts, g ? &g->resampler_opts : nullptr);
    options_uninit();

    pending_codec_opts = saved[0];
    pending_format_opts = saved[1];
    pending_scaler_opts = saved[2];
    pending_resampler_opts = saved[3];
    return ret < 0 ? ret : moved;
}

} // namespace

// Leaves the last path tried in the buffer, which option_preset uses in its messages. The caller
// closes the file; null means that nothing could be opened.
FILE *preset_file_open(char *path, const char *name, int is_path, const char *codec_name)
{
    if (is_path) {
        nx_strlcpy(path, name, preset_path_size);
        return fopen(path, "re");
    }

    const char *folders[] = {getenv("KORVID_DATADIR"), getenv("HOME"), installed_data_dir};
    const char *subfolders[] = {"", "/.korvid", ""};
    for (int i = 0; i < 3; i++) {
        if (!folders[i])
            continue;
        // With name "fast", codec "libx264" and HOME set to "/home/u", this tries
        // /home/u/.korvid/fast.krpreset and then /home/u/.korvid/libx264-fast.krpreset before it
        // goes to the next folder.
        snprintf(path, preset_path_size, "%s%s/%s.krpreset", folders[i], subfolders[i], name);
        if (FILE *f = fopen(path, "re"))
            return f;
        if (codec_name) {
            snprintf(path, preset_path_size, "%s%s/%s-%s.krpreset", folders[i], subfolders[i],
                     codec_name, name);
            if (FILE *f = fopen(path, "re"))
                return f;
        }
    }
    return nullptr;
}

int option_preset(void *target, const char *key, const char *value)
{
    auto *o = static_cast<FileOptions *>(target);
    char path[preset_path_size];
    char line[preset_path_size];
    char tmp_line[preset_path_size];
    int ret = 0;

    // The depth is 0 for a preset named at the top level, so three files can be nested and a
    // fourth is refused. This also stops a preset that names itself.
    if (o->preset_depth > 2) {
        nx_log(nullptr, NX_LOG_ERROR, "too deep recursion\n");
        return NXERROR(EINVAL);
    }

    // The first letter of the option's name picks the media type whose codec is looked up. An "f"
    // instead makes the value a path, and no folder is searched.
    const char *codec_name = option_list_value_for_type_letter(&o->codec, key[0]);
    FILE *f = preset_file_open(path, value, key[0] == 'f', codec_name);
    if (!f) {
        if (!strncmp(value, "libx264-lossless", strlen("libx264-lossless")))
            nx_log(nullptr, NX_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            nx_log(nullptr, NX_LOG_FATAL, "File for preset '%s' not found\n", value);
        return NXERROR(ENOENT);
    }

    o->preset_depth++;
    while (fgets(line, sizeof(line), f)) {
        if (line[0] == '#' || line[0] == '\r' || line[0] == '\n')
            continue;
        // Messages show the line without its end.
        line[strcspn(line, "\r\n")] = 0;
        // nx_strtok writes into its buffer, so the split works on a copy and the messages can show
        // the whole line.
        nx_strlcpy(tmp_line, line, sizeof(tmp_line));

        char *save = nullptr;
        char *opt_key = nx_strtok(tmp_line, "=", &save);
        // This split ends at line ends only, so further "=" signs stay in the value: "opts=a=1"
        // gives "opts" and "a=1". A line such as "opts=" has no value and is a syntax error.
        char *opt_value = opt_key ? nx_strtok(nullptr, "\r\n", &save) : nullptr;
        if (!opt_key || !opt_value) {
            nx_log(nullptr, NX_LOG_FATAL, "%s: Invalid syntax: '%s'\n", path, line);
            ret = NXERROR(EINVAL);
            break;
        }
        nx_log(nullptr, NX_LOG_DEBUG, "krpreset[%s]: set '%s' = '%s'\n", path, opt_key, opt_value);

        if (!strcmp(opt_key, "acodec")) {
            option_parse_one(o, "codec:a", opt_value, korvid_options);
        } else if (!strcmp(opt_key, "vcodec")) {
            option_parse_one(o, "codec:v", opt_value, korvid_options);
        } else if (!strcmp(opt_key, "scodec")) {
            option_parse_one(o, "codec:s", opt_value, korvid_options);
        } else if (!strcmp(opt_key, "dcodec")) {
            option_parse_one(o, "codec:d", opt_value, korvid_options);
        } else if (apply_preset_option(o, opt_key, opt_value) < 0) {
            nx_log(nullptr, NX_LOG_FATAL,
                   "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n", path, line,
                   opt_key, opt_value);
            ret = NXERROR(EINVAL);
            break;
        }
    }
    // Errors inside the loop leave it by break, so they too pass here and the depth is restored.
    o->preset_depth--;
    fclose(f);
    return ret;
}
