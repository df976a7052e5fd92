// Runs partition code on a thread of its own and turns its trapping supervisor calls into
// requests that the emulator's manager side answers. The partition thread stops at every call
// and waits; the manager side runs the partition until its next call, looks at the record,
// writes the answer into it and resumes the partition. A power cut or a fault abandons the
// partition thread wherever it stopped (image code has no destructors to run), so the same
// process can boot the partition again.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <semaphore.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "svc.h"

namespace platform {

class TrapEmulator {
 public:
  enum class StopReason {
    Call,      // the partition made a supervisor call; Args() is its record
    Returned,  // the entry function returned (the real core never does)
    Fault,     // the partition touched memory it may not (FaultAddress() tells where)
    // Not the trap's own: the emulator stopped the partition at a completion that left a page
    // writable and executable.
    WritableCode,
  };

  TrapEmulator();
  ~TrapEmulator();
  TrapEmulator(const TrapEmulator&) = delete;
  TrapEmulator& operator=(const TrapEmulator&) = delete;

  // Starts Entry(Argument) on a new partition thread whose stack is [StackBase, StackBase +
  // StackSize) (page aligned, owned by the caller), and runs it until its first stop.
  StopReason Start(void (*Entry)(void*), void* Argument, void* StackBase, size_t StackSize);

  // The record of the pending call (valid after a Call stop until Resume).
  SVC_ARGS* Args() const { return pendingArgs_; }
  uintptr_t FaultAddress() const { return faultAddress_; }
  bool Running() const { return running_; }

  // Resumes the partition after the pending call (with whatever was written into Args()) and
  // runs it until its next stop.
  StopReason Resume();

  // Abandons the partition thread at its pending call (a power cut) and joins it.
  void Kill();

 private:
  static void* ThreadMain(void* self);
  static void OnSignal(int signal, siginfo_t* info, void* context);
  static void InstallHandlers();
  StopReason WaitForStop();

  pthread_t thread_{};
  bool running_ = false;
  sem_t stopped_;   // posted by the partition thread at every stop
  sem_t resume_;    // posted by the manager side to let the partition go on
  volatile bool abandon_ = false;
  StopReason reason_ = StopReason::Returned;
  SVC_ARGS* pendingArgs_ = nullptr;
  uintptr_t faultAddress_ = 0;
  sigjmp_buf exit_;
  void (*entry_)(void*) = nullptr;
  void* argument_ = nullptr;
};

}  // namespace platform
