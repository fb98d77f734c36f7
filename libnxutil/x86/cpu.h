// x86 feature detection over a replaceable CPUID/XGETBV source, so that the
// vendor and model rules can be checked with recorded register values.
#pragma once

typedef void (*KRCpuidFn)(int leaf, int *eax, int *ebx, int *ecx, int *edx);
typedef void (*KRXgetbvFn)(int op, int *eax, int *edx);

int kr_cpu_flags_x86_from(KRCpuidFn cpuid, KRXgetbvFn xgetbv);
