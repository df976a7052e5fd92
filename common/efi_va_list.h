// Variable argument lists of EFIAPI functions. On x86_64 the interfaces use the Microsoft ABI, whose
// variadic arguments are read with the ms_abi builtins; on aarch64 EFIAPI is the standard
// convention and the ordinary builtins apply.
#pragma once

#if defined(__x86_64__)
#define EFI_VA_LIST __builtin_ms_va_list
#define EFI_VA_START(list, last) __builtin_ms_va_start(list, last)
#define EFI_VA_END(list) __builtin_ms_va_end(list)
#else
#define EFI_VA_LIST __builtin_va_list
#define EFI_VA_START(list, last) __builtin_va_start(list, last)
#define EFI_VA_END(list) __builtin_va_end(list)
#endif
#define EFI_VA_ARG(list, type) __builtin_va_arg(list, type)
