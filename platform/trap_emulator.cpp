/*
 * Runs partition code on a thread of its own and turns its trap instruction into a hand-over to
 * the host thread. Two semaphores make the sides take turns: the partition fills in the shared
 * fields and posts stopped_, and the host posts resume_ from Resume or Kill, so those fields need
 * no lock. Start and Resume return at the next stop, be it a call, a fault or the end of the entry
 * function. After the last two the thread is already joined.
 */
#include "trap_emulator.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {

// The emulator whose partition runs on this thread; null on every other thread.
thread_local TrapEmulator* tCurrent = nullptr;

#if defined(__x86_64__)
constexpr uint8_t kTrap[4] = {0x0F, 0x0B, 0x53, 0x50};  // ud2, then the marker "SP"
constexpr size_t kTrapLength = 4;

bool AtTrap(ucontext_t* uc) {
  const uint8_t* pc = reinterpret_cast<const uint8_t*>(uc->uc_mcontext.gregs[REG_RIP]);
  return std::memcmp(pc, kTrap, sizeof(kTrap)) == 0;
}
// The saved address is that of the trap itself. The marker is skipped with it, since its bytes
// would otherwise run as instructions.
void StepOverTrap(ucontext_t* uc) { uc->uc_mcontext.gregs[REG_RIP] += kTrapLength; }
SVC_ARGS* TrapRecord(ucontext_t* uc) { return reinterpret_cast<SVC_ARGS*>(uc->uc_mcontext.gregs[REG_RDI]); }
#elif defined(__aarch64__)
constexpr uint32_t kTrapInstruction = 0x00005350;  // udf #0x5350

bool AtTrap(ucontext_t* uc) {
  uint32_t instruction;
  std::memcpy(&instruction, reinterpret_cast<const void*>(uc->uc_mcontext.pc), 4);
  return instruction == kTrapInstruction;
}
void StepOverTrap(ucontext_t* uc) { uc->uc_mcontext.pc += 4; }
SVC_ARGS* TrapRecord(ucontext_t* uc) { return reinterpret_cast<SVC_ARGS*>(uc->uc_mcontext.regs[0]); }
#else
#error "the trap emulator supports x86_64 and aarch64 hosts"
#endif

struct sigaction gPreviousIll;
struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;

// A signal that is not the partition's goes to whoever handled it before the emulator.
void ChainToPrevious(int signal, siginfo_t* info, void* context) {
  struct sigaction* previous = signal == SIGILL ? &gPreviousIll : signal == SIGSEGV ? &gPreviousSegv : &gPreviousBus;
  if ((previous->sa_flags & SA_SIGINFO) && previous->sa_sigaction != nullptr) {
    previous->sa_sigaction(signal, info, context);
    return;
  }
  if (previous->sa_handler == SIG_IGN) return;
  if (previous->sa_handler != SIG_DFL && previous->sa_handler != nullptr) {
    previous->sa_handler(signal);
    return;
  }
  // Default action: reinstate it; the faulting instruction runs again and takes it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
}

}  // namespace

void TrapEmulator::InstallHandlers() {
  static std::once_flag once;
  // Once per process: a second installation would save OnSignal as the previous handler, and
  // chaining would then call itself without end.
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &TrapEmulator::OnSignal;
    // Without SA_ONSTACK the handler runs, and waits, on the partition's own stack, which needs
    // room for the signal frame.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGILL, &action, &gPreviousIll);
    sigaction(SIGSEGV, &action, &gPreviousSegv);
    sigaction(SIGBUS, &action, &gPreviousBus);
  });
}

// Runs on the partition thread. Only async-signal-safe calls: sem_post, sem_wait, siglongjmp.
void TrapEmulator::OnSignal(int signal, siginfo_t* info, void* context) {
  TrapEmulator* self = tCurrent;
  ucontext_t* uc = static_cast<ucontext_t*>(context);
  if (self == nullptr) {
    ChainToPrevious(signal, info, context);
    return;
  }
  // The signal is tested first, because after a jump to an unmapped address reading the bytes at
  // the program counter would fault again.
  if (signal != SIGILL || !AtTrap(uc)) {
    self->reason_ = StopReason::Fault;
    self->faultAddress_ = reinterpret_cast<uintptr_t>(info->si_addr);
    sem_post(&self->stopped_);
    siglongjmp(self->exit_, 1);
  }
  self->pendingArgs_ = TrapRecord(uc);
  self->reason_ = StopReason::Call;
  sem_post(&self->stopped_);
  while (sem_wait(&self->resume_) != 0) {
  }
  // Kill woke the thread: it leaves through ThreadMain, and the partition code after the trap does
  // not run.
  if (self->abandon_) siglongjmp(self->exit_, 1);
  StepOverTrap(uc);
}

TrapEmulator::TrapEmulator() {
  sem_init(&stopped_, 0, 0);
  sem_init(&resume_, 0, 0);
}

TrapEmulator::~TrapEmulator() {
  Kill();
  sem_destroy(&stopped_);
  sem_destroy(&resume_);
}

void* TrapEmulator::ThreadMain(void* raw) {
  TrapEmulator* self = static_cast<TrapEmulator*>(raw);
  tCurrent = self;
  // The 1 saves the signal mask. A jump out of the handler restores it, where otherwise the signal
  // would stay blocked. The second return skips the block, as the stop was posted already or Kill
  // is waiting in its join.
  if (sigsetjmp(self->exit_, 1) == 0) {
    self->entry_(self->argument_);
    self->reason_ = StopReason::Returned;
    sem_post(&self->stopped_);
  }
  tCurrent = nullptr;
  return nullptr;
}

TrapEmulator::StopReason TrapEmulator::WaitForStop() {
  while (sem_wait(&stopped_) != 0) {
  }
  // After a fault or a return the thread is on its way out, so it is joined here, which makes a
  // later Kill do nothing and allows a new Start.
  if (reason_ != StopReason::Call) {
    pthread_join(thread_, nullptr);
    running_ = false;
  }
  return reason_;
}

TrapEmulator::StopReason TrapEmulator::Start(void (*Entry)(void*), void* Argument, void* StackBase,
                                             size_t StackSize) {
  if (running_) throw std::logic_error("partition thread already running");
  InstallHandlers();
  entry_ = Entry;
  argument_ = Argument;
  // Reset before the thread exists, so that a run following a Kill does not abandon itself at its
  // first call.
  abandon_ = false;
  pendingArgs_ = nullptr;
  faultAddress_ = 0;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, StackBase, StackSize);
  int error = pthread_create(&thread_, &attributes, &TrapEmulator::ThreadMain, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start the partition thread");
  running_ = true;
  return WaitForStop();
}

TrapEmulator::StopReason TrapEmulator::Resume() {
  if (!running_) throw std::logic_error("no partition to resume");
  pendingArgs_ = nullptr;
  sem_post(&resume_);
  return WaitForStop();
}

void TrapEmulator::Kill() {
  if (!running_) return;
  // Set before the post, or the partition could wake, miss the flag and carry on past its trap.
  abandon_ = true;
  sem_post(&resume_);
  pthread_join(thread_, nullptr);
  running_ = false;
  pendingArgs_ = nullptr;
  // Drain a stop the partition may have posted.
  while (sem_trywait(&stopped_) == 0) {
  }
  // A leftover post would let the next run's first call continue before the host had answered it.
  while (sem_trywait(&resume_) == 0) {
  }
}

}  // namespace platform
