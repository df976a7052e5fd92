/* A small MM driver for host tests, compiled with different macros into several drivers:
 *   DRIVER_ID      number the driver reports to the test's log protocol when it starts
 *   INSTALL_TAG    when defined, installs the test protocol of that tag on a new handle
 *   ENTRY_STATUS   what the entry point returns (default 0)
 * Every value the driver uses is reached through pointers in its data, so the driver only
 * works when the loader applied its base relocations. */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#ifdef __x86_64__
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

#ifndef DRIVER_ID
#define DRIVER_ID 0
#endif
#ifndef ENTRY_STATUS
#define ENTRY_STATUS 0
#endif

struct guid {
  u32 d1;
  u16 d2, d3;
  u8 d4[8];
};

struct log_protocol {
  void(EFIAPI* record)(u64 id);
};

typedef u64(EFIAPI* locate_protocol_fn)(const struct guid* protocol, void* registration, void** interface);
typedef u64(EFIAPI* install_protocol_fn)(void** handle, const struct guid* protocol, u32 type, void* interface);

/* Offsets of the services table slots used here. */
#define INSTALL_PROTOCOL_SLOT 0xA8
#define LOCATE_PROTOCOL_SLOT 0xD0

static const struct guid log_guid = {0x7E57106Bu, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
static const u64 driver_id = DRIVER_ID;

struct driver_data {
  const struct guid* log;
  const u64* id;
};
/* Visible to the linker, so the compiler cannot fold the pointers away. */
#define KEEP __attribute__((visibility("hidden")))
KEEP struct driver_data data = {&log_guid, &driver_id};

#ifdef INSTALL_TAG
static const struct guid install_guid = {0x7E57D000u + INSTALL_TAG, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
KEEP const struct guid* install = &install_guid;
KEEP u64 interface_cell = 0x1234;
#endif

u64 EFIAPI _ModuleEntryPoint(void* image_handle, void* system_table) {
  (void)image_handle;
  char* st = (char*)system_table;
  locate_protocol_fn locate = *(locate_protocol_fn*)(st + LOCATE_PROTOCOL_SLOT);
  struct log_protocol* log = 0;
  if (locate(data.log, 0, (void**)&log) == 0 && log != 0) log->record(*data.id);
#ifdef INSTALL_TAG
  install_protocol_fn installer = *(install_protocol_fn*)(st + INSTALL_PROTOCOL_SLOT);
  void* handle = 0;
  installer(&handle, install, 0, &interface_cell);
#endif
  return (u64)ENTRY_STATUS;
}
