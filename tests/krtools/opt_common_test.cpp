/*
 * Tests the shared command-line options for logging, reports, the version banner and the build
 * configuration. The logger's level, flags and callback are shared by the whole process, so a
 * fixture restores the first two, and tests that capture printed output put the default callback
 * back themselves. Report tests run each scan in a child process inside a temporary folder, and
 * the parent then reads the files it left. Another test compares the configuration string with
 * what the codec, format, protocol and filter registries enumerate.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "krtools/opt_common.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxfilter/filters.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/version_info.h"
#include "libnxutil/log.h"
#include "tests/support/log_capture.h"

namespace {

// Restores the logger's level and flags after a test changes them.
struct LogState : ::testing::Test {
    // Member initialisers run before the test body, so these hold the values from before any
    // change; the destructor runs even when an ASSERT ends the body early.
    int level = nx_log_get_level();
    int flags = nx_log_get_flags();
    ~LogState() override
    {
        nx_log_set_level(level);
        nx_log_set_flags(flags);
    }
};

using LogLevel = LogState;

// A value is a list of flags with an optional level at its end. A first flag without a sign
// replaces the old flags, while a sign changes just that flag: from SKIP_REPEATED, "level+time"
// leaves PRINT_LEVEL and PRINT_TIME, but "+level" keeps SKIP_REPEATED as well. The "repeat" flag
// works inversely, so "-repeat" sets SKIP_REPEATED. A level alone, named or numeric, leaves the
// flags as they were.
TEST_F(LogLevel, FlagsAndLevels)
{
    struct Case {
        int flags_before;
        int level_before;
        const char *value;
        int flags_after;
        int level_after;
    } cases[] = {
        {NX_LOG_SKIP_REPEATED, NX_LOG_INFO, "repeat+level+verbose", NX_LOG_PRINT_LEVEL,
         NX_LOG_VERBOSE},
        {NX_LOG_SKIP_REPEATED, NX_LOG_DEBUG, "+info", NX_LOG_SKIP_REPEATED, NX_LOG_INFO},
        {NX_LOG_SKIP_REPEATED, NX_LOG_INFO, "quiet", NX_LOG_SKIP_REPEATED, NX_LOG_QUIET},
        {0, NX_LOG_INFO, "-repeat", NX_LOG_SKIP_REPEATED, NX_LOG_INFO},
        {NX_LOG_SKIP_REPEATED, NX_LOG_INFO, "99", NX_LOG_SKIP_REPEATED, 99},
        {NX_LOG_SKIP_REPEATED, NX_LOG_INFO, "level+time", NX_LOG_PRINT_LEVEL | NX_LOG_PRINT_TIME,
         NX_LOG_INFO},
        {NX_LOG_SKIP_REPEATED, NX_LOG_INFO, "+level", NX_LOG_SKIP_REPEATED | NX_LOG_PRINT_LEVEL,
         NX_LOG_INFO},
        {NX_LOG_SKIP_REPEATED | NX_LOG_PRINT_LEVEL, NX_LOG_INFO, "-level+datetime+trace",
         NX_LOG_SKIP_REPEATED | NX_LOG_PRINT_DATETIME, NX_LOG_TRACE},
    };
    for (const Case &c : cases) {
        nx_log_set_flags(c.flags_before);
        nx_log_set_level(c.level_before);
        ASSERT_EQ(0, option_loglevel(nullptr, "loglevel", c.value)) << c.value;
        EXPECT_EQ(c.flags_after, nx_log_get_flags()) << c.value;
        EXPECT_EQ(c.level_after, nx_log_get_level()) << c.value;
    }
}

TEST_F(LogLevel, UnknownLevelListsNamesAndChangesNothing)
{
    // Sets a known state, so the check at the end shows that the valid "level" in front of the bad
    // word was not applied either.
    nx_log_set_flags(NX_LOG_SKIP_REPEATED);
    {
        LogCapture log(NX_LOG_FATAL);
        EXPECT_EQ(NXERROR(EINVAL), option_loglevel(nullptr, "v", "level+loud"));
        EXPECT_EQ("Invalid loglevel \"loud\". Possible levels are numbers or:\n"
                  "\"quiet\"\n\"panic\"\n\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n"
                  "\"verbose\"\n\"debug\"\n\"trace\"\n"
                  "Possible flags are:\n\"repeat\"\n\"level\"\n\"time\"\n\"datetime\"\n",
                  log.text());
    }
    EXPECT_EQ(NX_LOG_SKIP_REPEATED, nx_log_get_flags());
}

TEST_F(LogLevel, LimitsRejectMalformedValues)
{
    LogCapture log(NX_LOG_FATAL);
    EXPECT_EQ(NXERROR(EINVAL), option_max_alloc(nullptr, "max_alloc", "12k"));
    EXPECT_EQ(NXERROR(EINVAL), option_max_alloc(nullptr, "max_alloc", "-1"));
    EXPECT_EQ("Invalid max_alloc \"12k\".\nInvalid max_alloc \"-1\".\n", log.text());
    EXPECT_LT(option_cpucount(nullptr, "cpucount", "-2"), 0);
    // Zero is accepted, unlike the negative count above.
    EXPECT_EQ(0, option_cpucount(nullptr, "cpucount", "0"));
}

// Returns the entry names in directory order, which is unspecified, or an empty list if the folder
// can't be opened. Names starting with a dot are skipped, which also drops "." and "..".
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

// True for prefix + "YYYYMMDD-HHMMSS.log".
bool is_timestamped_name(const std::string &name, const std::string &prefix)
{
    // Each 0 after the prefix stands for any digit, and the other characters must match exactly.
    // The size check comes first so that the loop can index both strings with the same i.
    const std::string shape = prefix + "00000000-000000.log";
    if (name.size() != shape.size() || name.compare(0, prefix.size(), prefix))
        return false;
    // Starts after the prefix so that a 0 within the prefix is not taken as a digit placeholder.
    for (size_t i = prefix.size(); i < shape.size(); i++) {
        bool digit = name[i] >= '0' && name[i] <= '9';
        if (shape[i] == '0' ? !digit : name[i] != shape[i])
            return false;
    }
    return true;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Report : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/krreport_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty folder, so the files go first. unlink removes a symbolic
        // link itself and not the file it points to.
        for (const std::string &f : files_in(dir))
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
    // Runs the early scan in a child process (the report stays open for
    // the rest of a process) inside the test's folder.
    void scan_in_child(const char *env, std::vector<std::string> args)
    {
        // The working directory, environment and log level change only in the child. A failed
        // chdir exits with 2 and so fails the expectation of 0. The argument count leaves out the
        // null pointer that ends argv. The two log lines let a test see which levels reach the
        // report.
        EXPECT_EXIT(
            {
                if (chdir(dir.c_str()))
                    _exit(2);
                setenv("KRREPORT", env, 1);
                std::vector<char *> argv;
                for (auto &a : args)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                nx_log_set_level(NX_LOG_DEBUG);
                early_options_scan(static_cast<int>(args.size()), argv.data(), scan_options);
                nx_log(nullptr, NX_LOG_DEBUG, "a debug line\n");
                nx_log(nullptr, NX_LOG_INFO, "an info line\n");
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    static const CmdOption scan_options[];
};

// The option table given to the early scan; the empty entry marks its end.
const CmdOption Report::scan_options[] = {
    {.name = "report", .type = OPT_TYPE_FUNC, .flags = CMDOPT_EXPERT,
     .u = {.func_arg = option_report}, .help = "generate a report", .argname = nullptr,
     .u1 = {.name_canon = nullptr}},
    {},
};

TEST_F(Report, FileNameTemplateLevelAndCommandLine)
{
    // The %t in the template becomes the date and time. The last two arguments need quoting in the
    // logged command line, one for its space and one for its dollar sign, which also gets a
    // backslash.
    scan_in_child("file=run-%t.log:level=32", {"korvid", "-i", "in file.mp4", "out$.mp4"});
    std::vector<std::string> files = files_in(dir);
    // Must stop the test on failure, since files[0] is read next.
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(is_timestamped_name(files[0], "run-")) << files[0];

    std::string text = read_file(dir + "/" + files[0]);
    // The opening lines name the program, the file and the level; the
    // command line follows at once.
    EXPECT_EQ(0u, text.find("korvid started on ")) << text;
    EXPECT_NE(std::string::npos,
              text.find("\nReport written to \"" + files[0] + "\"\nLog level: 32\n"
                        "Command line:\nkorvid -i \"in file.mp4\" \"out\\$.mp4\"\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("an info line\n"));
    // The report keeps its own level even though the console logs debug.
    EXPECT_EQ(std::string::npos, text.find("a debug line\n"));
}

TEST_F(Report, KeysAreRedactedOnTheCommandLine)
{
    // The value after the key option has to be replaced in the logged command line, and the second
    // check makes sure it appears nowhere else in the report.
    scan_in_child("file=k.log", {"korvid", "-decryption_key", "0badc0de", "-i", "in.mp4"});
    std::string text = read_file(dir + "/k.log");
    EXPECT_NE(std::string::npos,
              text.find("Command line:\nkorvid -decryption_key <redacted> -i in.mp4\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("0badc0de"));
}

TEST_F(Report, TemplateEscapes)
{
    // "%%" gives a single percent sign, so the p after it is plain text, and the unknown "%x" is
    // dropped: "%%p-%x.log" becomes "%p-.log".
    scan_in_child("file=%%p-%x.log", {"korvid"});
    EXPECT_EQ(std::vector<std::string>{"%p-.log"}, files_in(dir));
}

TEST_F(Report, DefaultNameFromEmptySpecification)
{
    // No file name is given here, so the report is named after the program, followed by a dash and
    // the timestamp.
    scan_in_child("", {"korvid"});
    std::vector<std::string> files = files_in(dir);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(is_timestamped_name(files[0], "korvid-")) << files[0];
}

TEST_F(Report, RefusesToFollowALinkAtItsName)
{
    std::string target = dir + "/target";
    {
        // The inner scope closes the stream, so the text is on disk before the child runs.
        std::ofstream f(target);
        f << "keep me";
    }
    ASSERT_EQ(0, symlink(target.c_str(), (dir + "/r.log").c_str()));
    // The child must still exit with 0: a report that can't be opened does not end the program.
    scan_in_child("file=r.log", {"korvid"});
    EXPECT_EQ("keep me", read_file(target));
}

struct Banner : LogState {};

TEST_F(Banner, LibraryLinesAndHiding)
{
    const CmdOption options[] = {
        {.name = "version", .type = OPT_TYPE_FUNC, .flags = CMDOPT_EXIT,
         .u = {.func_arg = option_version}, .help = "show version", .argname = nullptr,
         .u1 = {.name_canon = nullptr}},
        {},
    };
    std::string a0 = "korvid", a1 = "-version";
    char *argv[] = {a0.data(), a1.data(), nullptr};
    {
        LogCapture log(NX_LOG_INFO);
        // The count of 1 hides "-version" from this call. The second call passes 2, and the banner
        // then has to stay silent because the option prints the version itself.
        print_banner(1, argv, options);
        std::string text = log.text();
        EXPECT_EQ(0u, text.find("korvid version 8.1.1")) << text;
        EXPECT_NE(std::string::npos, text.find("\n  libnxutil      60. 26.101 / 60. 26.101\n"));
        EXPECT_NE(std::string::npos, text.find("\n  libpxresample   6.  3.101 /  6.  3.101\n"));
        EXPECT_EQ(std::string::npos, text.find("WARNING"));
    }
    {
        LogCapture log;
        print_banner(2, argv, options);
        EXPECT_EQ("", log.text());
    }
}

TEST_F(Banner, BuildConfigurationOnePerLine)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, option_buildconf(nullptr, "buildconf", nullptr));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The option redirects log output to standard output, so the default callback is put back for
    // later tests.
    nx_log_set_callback(nx_log_default_callback);
    EXPECT_EQ(0u, out.find("\n  configuration:\n    --prefix=/usr/local\n    enable-pthreads\n"))
        << out;
    const std::string last = "    pkg-config=pkg-config pkg-config-flags=--static\n";
    // Without this check, a shorter output would make the subtraction below wrap around.
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(last, out.substr(out.size() - last.size()));
}

// The configure line's component lists name exactly the registered
// components: nothing the build lacks, nothing it has left out.
TEST(BuildConfiguration, ListsMatchTheRegistries)
{
    const std::string conf = KORVID_CONFIGURATION;
    // Returns the names in one quoted list, so " --enable-muxer='a,b'" gives a and b. The key
    // includes the leading space and dashes, so asking for "muxer" can't match the "demuxer" list.
    // A missing option fails the test and gives an empty set.
    auto listed = [&](const char *option) {
        std::set<std::string> names;
        const std::string key = std::string(" --enable-") + option + "='";
        size_t at = conf.find(key);
        EXPECT_NE(std::string::npos, at) << option;
        if (at == std::string::npos)
            return names;
        at += key.size();
        std::stringstream list(conf.substr(at, conf.find('\'', at) - at));
        for (std::string n; std::getline(list, n, ',');)
            names.insert(n);
        return names;
    };
    std::set<std::string> decoders, encoders, muxers, demuxers, protocols, filters;
    // Each enumeration starts from a null cursor, so it is reset before every reuse.
    void *it = nullptr;
    while (const NXCodec *c = nx_codec_iterate(&it))
        (nx_codec_is_decoder(c) ? decoders : encoders).insert(c->name);
    it = nullptr;
    while (const NXOutputFormat *f = nx_muxer_iterate(&it))
        muxers.insert(f->name);
    it = nullptr;
    while (const NXInputFormat *f = nx_demuxer_iterate(&it)) // "matroska,webm": its first name
        demuxers.insert(std::string(f->name).substr(0, std::string(f->name).find(',')));
    it = nullptr;
    while (const char *p = nxio_enum_protocols(&it, 0))
        protocols.insert(p);
    unsigned cursor = 0;
    // These filters are registered but not named in the configure line, so they are left out
    // before the sets are compared.
    const std::set<std::string> always = {"buffer", "abuffer", "buffersink", "abuffersink",
                                          "trim", "atrim"};
    while (const NXFilterDescriptor *f = nx_filter_iterate(&cursor))
        if (!always.count(f->name))
            filters.insert(f->name);
    // Sets ignore order, so only a missing or an extra name makes a comparison fail.
    EXPECT_EQ(decoders, listed("decoder"));
    EXPECT_EQ(encoders, listed("encoder"));
    EXPECT_EQ(muxers, listed("muxer"));
    EXPECT_EQ(demuxers, listed("demuxer"));
    EXPECT_EQ(protocols, listed("protocol"));
    EXPECT_EQ(filters, listed("filter"));
    EXPECT_EQ(conf, nx_codec_configuration());
    EXPECT_EQ(conf, nxformat_configuration());
}

TEST_F(Banner, VersionGoesToStandardOutput)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, option_version(nullptr, "version", nullptr));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    nx_log_set_callback(nx_log_default_callback);
    EXPECT_EQ(0u, out.find("korvid version 8.1.1")) << out;
    // The library lines start at the margin here, while the banner indents them by two spaces.
    EXPECT_NE(std::string::npos, out.find("\nlibnxutil      60. 26.101 / 60. 26.101\n"));
}

} // namespace
