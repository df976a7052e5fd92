/* The test partition manager, loaded by qemu at 0x40080000 (its RAM starts at 0x40000000). */
ENTRY(_start)
SECTIONS {
  . = 0x40080000;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : ALIGN(16) { *(.rodata .rodata.*) }
  .data : ALIGN(16) { *(.data .data.*) }
  .bss (NOLOAD) : ALIGN(4096) { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  . = . + 0x10000;
  manager_stack_top = .;
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
