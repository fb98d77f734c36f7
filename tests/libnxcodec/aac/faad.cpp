/*
 * Writes the ADTS frames back to back into a temporary .aac file, runs the faad command on it and
 * reads the resulting WAV into *out, then removes both files.
 */
#include "tests/libnxcodec/aac/faad.h"

#include <cstdlib>
#include <unistd.h>

#include "tests/support/command.h"

bool faad_decode_adts(const std::vector<std::vector<uint8_t>> &adts, WavAudio *out,
                      std::string *error)
{
    char path[] = "/tmp/aac_faad_XXXXXX.aac";
    // The 4 is the length of ".aac", which mkstemps keeps while it replaces the XXXXXX before it.
    const int fd = mkstemps(path, 4);
    if (fd < 0) {
        *error = "no temporary file";
        return false;
    }
    bool written = true;
    for (const auto &f : adts)
        written = written && write(fd, f.data(), f.size()) == (ssize_t)f.size();
    close(fd);
    const std::string wav = std::string(path) + ".wav";
    int status = -1;
    const std::string log = run_command("faad -q -o " + wav + " " + path + " 2>&1", &status);
    const bool ok = written && status == 0 && read_wav(wav, out, error);
    unlink(path);
    unlink(wav.c_str());
    if (!written)
        *error = "short write";
    else if (status != 0)
        *error = log;
    return ok;
}
