// One small option-bearing test class with a field of every option type,
// a child object with options of its own, and RAII ownership for tests.
#pragma once

#include <cstdint>
#include <memory>

#include "libnxutil/opt.h"

struct OptChild {
    const NXClass *cls;
    int value;
    int cint;
};

struct OptObj {
    const NXClass *cls;
    int log_offset;
    uint32_t state;
    uint32_t flags;
    int i;
    int count;
    int64_t i64;
    double d;
    float f;
    char *str;
    NXRational q;
    uint8_t *bin;
    int bin_size;
    NXDictionary *dict;
    uint64_t u64;
    int w, h;
    int pix;
    int pix0;
    int smp;
    NXRational rate;
    int64_t dur;
    uint8_t color[4];
    int boolean;
    NXChannelLayout ch;
    unsigned u;
    int *ints;
    unsigned nb_ints;
    char **strs;
    unsigned nb_strs;
    int *max2;
    unsigned nb_max2;
    int *min2;
    unsigned nb_min2;
    NXChannelLayout *chs;
    unsigned nb_chs;
    uint8_t *key;
    int key_size;
    int ro;
    int dep;
    int rt;
    int prof;
    OptChild *child;
};

extern const NXClass opt_test_class;
extern const NXClass opt_child_class;

struct OptObjDeleter {
    void operator()(OptObj *obj) const;
};
using OptObjPtr = std::unique_ptr<OptObj, OptObjDeleter>;

// A zeroed object with its class set and, unless told otherwise, its
// defaults applied; with_child also attaches a child object.
OptObjPtr make_opt_obj(bool defaults = true, bool with_child = false);
