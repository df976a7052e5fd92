// Product variant of the supervisor call: the registers x0-x7 go to the partition manager with
// svc #0 and come back in the same record. The barriers make the manager's writes to shared
// memory visible before the partition reads them.
//
// What a manager may change: x0-x17 are argument and result registers of the calling convention
// that FF-A builds on (its newer calls answer in all of them), x18 is the platform register,
// which a trusted OS need not keep for its partitions, and the flags are not kept either. So
// x8-x18 and the flags are declared clobbered and nothing live stays in them across the call;
// x19-x30, SP and the FP/SIMD registers are the manager's to keep.
#include "svc.h"

namespace common {

void CallPartitionManager(SVC_ARGS* Args) {
  register UINT64 x0 asm("x0") = Args->Arg[0];
  register UINT64 x1 asm("x1") = Args->Arg[1];
  register UINT64 x2 asm("x2") = Args->Arg[2];
  register UINT64 x3 asm("x3") = Args->Arg[3];
  register UINT64 x4 asm("x4") = Args->Arg[4];
  register UINT64 x5 asm("x5") = Args->Arg[5];
  register UINT64 x6 asm("x6") = Args->Arg[6];
  register UINT64 x7 asm("x7") = Args->Arg[7];
  asm volatile("svc #0\n\tdsb nsh\n\tisb"
               : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5), "+r"(x6), "+r"(x7)
               :
               : "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "cc", "memory");
  Args->Arg[0] = x0;
  Args->Arg[1] = x1;
  Args->Arg[2] = x2;
  Args->Arg[3] = x3;
  Args->Arg[4] = x4;
  Args->Arg[5] = x5;
  Args->Arg[6] = x6;
  Args->Arg[7] = x7;
}

}  // namespace common
