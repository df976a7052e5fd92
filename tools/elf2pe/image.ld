/* Layout of a partition image before elf2pe: every output section starts on a 4 KiB page, so
   that each becomes one PE section with its own page protection, and the first page is left for
   the PE headers. Link position-independent (-shared -Bsymbolic) with this script.
   The linker's dynamic-linking tables keep output sections of their own: merged into .rodata
   the linker would write them over the program's constants. */
SECTIONS {
  . = 0x1000;
  .text : ALIGN(0x1000) { *(.text .text.*) }
  .rodata : ALIGN(0x1000) { *(.rodata .rodata.*) }
  .data : ALIGN(0x1000) {
    *(.data.rel.ro .data.rel.ro.*) *(.got) *(.got.plt) *(.data .data.*) *(.bss .bss.*) *(COMMON)
  }
  .rela : ALIGN(0x1000) { *(.rela.*) }
  .dynamic : ALIGN(0x1000) { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  /* The linker's merged GNU properties (on AArch64: BTI and return-address signing in every
     input), kept for the build's hardening check; elf2pe leaves notes out of the PE image. */
  .note.gnu.property : { *(.note.gnu.property) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) *(.gnu.version*) }
}
